// PLNSETOPTION and the line-end map of a send.
#include "send_options.h"

#include "plnxfer.h"
#include "text_control.h"

namespace pln {

Options g_options{};

namespace {
constexpr int16_t kLfBits = PLN_MAP_LF_TO_CRLF | PLN_MAP_LF_TO_CR | PLN_MAP_DROP_LF;
constexpr int16_t kCrBits = PLN_MAP_CR_TO_LF | PLN_MAP_CR_TO_CRLF | PLN_MAP_DROP_CR;

// Each turn clears the lowest set bit, so n counts the set bits: 6 becomes 4, then 0, and n is 2.
int Bits(int v) {
  int n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}
}  // namespace

bool MapIsValid(int16_t map) {
  return (map & ~(kLfBits | kCrBits)) == 0 && Bits(map & kLfBits) <= 1 && Bits(map & kCrBits) <= 1;
}

// Each byte is mapped on its own, with no memory of the one before. With PLN_MAP_DROP_CR and
// PLN_MAP_LF_TO_CRLF both set, a CR LF pair in the file goes out as one CR LF: nothing for the CR,
// two bytes for the LF.
int MapByte(uint8_t byte, int16_t map, uint8_t out[2]) {
  if (byte == kLf) {
    if ((map & PLN_MAP_DROP_LF) != 0) return 0;
    if ((map & PLN_MAP_LF_TO_CR) != 0) {
      out[0] = kCr;
      return 1;
    }
    if ((map & PLN_MAP_LF_TO_CRLF) != 0) {
      out[0] = kCr;
      out[1] = kLf;
      return 2;
    }
  } else if (byte == kCr) {
    if ((map & PLN_MAP_DROP_CR) != 0) return 0;
    if ((map & PLN_MAP_CR_TO_LF) != 0) {
      out[0] = kLf;
      return 1;
    }
    if ((map & PLN_MAP_CR_TO_CRLF) != 0) {
      out[0] = kCr;
      out[1] = kLf;
      return 2;
    }
  }
  out[0] = byte;
  return 1;
}

// A CR sent unchanged does not count, so SendBurst applies the line delay once per CR LF pair,
// after the LF.
bool EndsLine(uint8_t byte, int16_t map) {
  if (byte == kLf) return (map & PLN_MAP_DROP_LF) == 0;
  if (byte == kCr) return (map & (PLN_MAP_CR_TO_LF | PLN_MAP_CR_TO_CRLF)) != 0;
  return false;
}

}  // namespace pln

using namespace pln;

// A refused value leaves the option as it was. SendBurst and RecvCapture read g_options afresh on
// each call, so a change also reaches a transfer already running.
extern "C" int16_t PLNSETOPTION(int16_t type, int16_t value) {
  switch (type) {
    case PLN_OPT_CAPTURE_END:
      if (value != 0 && value != 1) return kErrRange;
      g_options.CaptureEnd = static_cast<uint8_t>(value);
      return value;
    case PLN_OPT_LINE_DELAY:
      if (value < 0) return kErrRange;
      g_options.LineDelay = value;
      return value;
    case PLN_OPT_SEND_MAP:
      if (!MapIsValid(value)) return kErrRange;
      g_options.SendMap = value;
      return value;
    default:
      return kUnknownQuery;
  }
}
