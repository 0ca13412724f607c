// ZDLE encoding and decoding.
#include "zdle.h"

#include "wire.h"

namespace zm {

void Escaper::SetEscCtl(bool escCtl) {
  escCtl_ = escCtl;
  for (int c = 0; c < 256; ++c) {
    const int low = c & 0x7F;
    escape_[c] = low == kZdle || low == kXon || low == kXoff || (escCtl && low < 0x20);
  }
}

Escaped Unescape(uint8_t afterZdle, uint8_t &value) {
  switch (afterZdle) {
    case static_cast<uint8_t>(SubEnd::kCrce):
    case static_cast<uint8_t>(SubEnd::kCrcg):
    case static_cast<uint8_t>(SubEnd::kCrcq):
    case static_cast<uint8_t>(SubEnd::kCrcw):
      value = afterZdle;
      return Escaped::kEnd;
    case kZrub0:
      value = 0x7F;
      return Escaped::kByte;
    case kZrub1:
      value = 0xFF;
      return Escaped::kByte;
    default:
      break;
  }
  if ((afterZdle & 0x60) != 0x40) return Escaped::kInvalid;
  value = afterZdle ^ 0x40;
  return Escaped::kByte;
}

}  // namespace zm
