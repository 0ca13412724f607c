// The byte-at-a-time reader of headers and subpackets.
#include "frame_reader.h"

#include <array>
#include <cstring>

#include "crc.h"
#include "zdle.h"

namespace zm {
namespace {

// XON and XOFF, with or without parity, are flow control wherever they
// arrive unescaped: never part of a frame.
bool IsFlowControl(uint8_t c) { return (c & 0x7F) == kXon || (c & 0x7F) == kXoff; }

// The bytes that end a run of plain data: ZDLE and flow control.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  t[kZdle] = true;
  for (const uint8_t c : {kXon, kXoff}) t[c] = t[c | 0x80u] = true;
  return t;
}
constexpr auto kSpecial = MakeSpecial();

int HexValue(uint8_t c) {
  c &= 0x7F;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The index past the first frame end in data whose next two bytes are the
// CRC-16 of all before them, or -1.
int32_t InnerEnd(const uint8_t *data, int32_t n) {
  uint16_t crc = 0;
  for (int32_t i = 0; i < n; ++i) {
    crc = Crc16Update(crc, data[i]);
    if (crc == 0 && i >= 2 && data[i - 2] >= static_cast<uint8_t>(SubEnd::kCrce) &&
        data[i - 2] <= static_cast<uint8_t>(SubEnd::kCrcw))
      return i + 1;
  }
  return -1;
}

}  // namespace

Got FrameReader::Feed(uint8_t c) {
  if (c == kZdle) {
    if (++cans_ >= kCancelRun) {
      cans_ = 0;
      Hunt();
      return Got::kCancel;
    }
  } else {
    cans_ = 0;
  }
  if (IsFlowControl(c)) return Got::kNothing;
  if (hexTail_ > 0) {
    // The CR and LF that end a hex header are no part of what follows it
    // (the subpacket of a ZSINIT or ZFILE sent with a hex header).
    --hexTail_;
    if ((c & 0x7F) == kCr || (c & 0x7F) == kLf) return Got::kNothing;
    hexTail_ = 0;
  }
  return mode_ == Mode::kData ? FeedData(c) : FeedHunt(c);
}

int32_t FrameReader::TakePlain(const uint8_t *p, int32_t n) {
  if (mode_ != Mode::kData || afterZdle_ || crcBytes_ > 0 || hexTail_ > 0) return 0;
  if (complete_) {
    complete_ = false;
    length_ = 0;
  }
  const int32_t limit = n < kMaxSubpacket - length_ ? n : kMaxSubpacket - length_;
  int32_t i = 0;
  while (i < limit && !kSpecial[p[i]]) ++i;
  if (i == 0) return 0;
  std::memcpy(data_ + length_, p, static_cast<size_t>(i));
  length_ += i;
  cans_ = 0;
  return i;
}

Got FrameReader::FeedHunt(uint8_t c) {
  switch (hunt_) {
    case HuntStep::kIdle:
      if ((c & 0x7F) == kZpad) hunt_ = HuntStep::kPad;
      return Got::kNothing;
    case HuntStep::kPad:
      if (c == kZdle)
        hunt_ = HuntStep::kPadZdle;
      else if ((c & 0x7F) != kZpad)
        hunt_ = HuntStep::kIdle;
      return Got::kNothing;
    case HuntStep::kPadZdle:
      rawLength_ = 0;
      afterZdle_ = false;
      switch (c & 0x7F) {
        case static_cast<uint8_t>(HeaderKind::kHex):
          kind_ = HeaderKind::kHex;
          hunt_ = HuntStep::kHex;
          break;
        case static_cast<uint8_t>(HeaderKind::kBin16):
          kind_ = HeaderKind::kBin16;
          hunt_ = HuntStep::kBinary;
          break;
        case static_cast<uint8_t>(HeaderKind::kBin32):
          kind_ = HeaderKind::kBin32;
          hunt_ = HuntStep::kBinary;
          break;
        default:
          hunt_ = (c & 0x7F) == kZpad ? HuntStep::kPad : HuntStep::kIdle;
          break;
      }
      return Got::kNothing;
    case HuntStep::kHex: {
      const int v = HexValue(c);
      if (v < 0) {
        hunt_ = HuntStep::kIdle;
        return Got::kBadHeader;
      }
      raw_[rawLength_++] = static_cast<uint8_t>(v);
      return rawLength_ == 14 ? FinishHex() : Got::kNothing;
    }
    case HuntStep::kBinary: {
      if (!afterZdle_ && c == kZdle) {
        afterZdle_ = true;
        return Got::kNothing;
      }
      uint8_t v = c;
      if (afterZdle_) {
        afterZdle_ = false;
        if (Unescape(c, v) != Escaped::kByte) {
          hunt_ = HuntStep::kIdle;
          return Got::kBadHeader;
        }
      }
      raw_[rawLength_++] = v;
      const int want = kind_ == HeaderKind::kBin32 ? 9 : 7;
      return rawLength_ == want ? FinishBinary() : Got::kNothing;
    }
  }
  return Got::kNothing;
}

Got FrameReader::FinishHex() {
  hunt_ = HuntStep::kIdle;
  uint8_t bytes[7];
  for (int i = 0; i < 7; ++i) bytes[i] = static_cast<uint8_t>(raw_[2 * i] << 4 | raw_[2 * i + 1]);
  const uint16_t sent = static_cast<uint16_t>(bytes[5] << 8 | bytes[6]);
  if (Crc16(bytes, 5) != sent || bytes[0] >= kFrameTypes) return Got::kBadHeader;
  header_.type = static_cast<Frame>(bytes[0]);
  for (int i = 0; i < 4; ++i) header_.p[i] = bytes[1 + i];
  crc32_ = false;
  hexTail_ = 2;
  return Got::kHeader;
}

Got FrameReader::FinishBinary() {
  hunt_ = HuntStep::kIdle;
  bool good;
  if (kind_ == HeaderKind::kBin32) {
    const uint32_t sent = static_cast<uint32_t>(raw_[5]) | static_cast<uint32_t>(raw_[6]) << 8 |
                          static_cast<uint32_t>(raw_[7]) << 16 |
                          static_cast<uint32_t>(raw_[8]) << 24;
    good = Crc32(raw_, 5) == sent;
  } else {
    good = Crc16(raw_, 5) == static_cast<uint16_t>(raw_[5] << 8 | raw_[6]);
  }
  if (!good || raw_[0] >= kFrameTypes) return Got::kBadHeader;
  header_.type = static_cast<Frame>(raw_[0]);
  for (int i = 0; i < 4; ++i) header_.p[i] = raw_[1 + i];
  crc32_ = kind_ == HeaderKind::kBin32;
  return Got::kHeader;
}

Got FrameReader::FeedData(uint8_t c) {
  if (complete_) {  // the subpacket before was handed out: a new one begins
    complete_ = false;
    length_ = 0;
  }
  if (!afterZdle_ && c == kZdle) {
    afterZdle_ = true;
    return Got::kNothing;
  }
  uint8_t v = c;
  if (afterZdle_) {
    afterZdle_ = false;
    const Escaped e = Unescape(c, v);
    if (e == Escaped::kInvalid || (e == Escaped::kEnd && crcBytes_ > 0)) {
      Hunt();
      return Got::kBadSubpacket;
    }
    if (e == Escaped::kEnd) {
      end_ = static_cast<SubEnd>(v);
      crcBytes_ = 1;  // from now on the bytes are the check value
      return Got::kNothing;
    }
  }
  if (crcBytes_ > 0) {
    crc_[crcBytes_ - 1] = v;
    if (++crcBytes_ > (crc32_ ? 4 : 2)) return FinishSubpacket();
    return Got::kNothing;
  }
  if (length_ >= kMaxSubpacket) {
    Hunt();
    return Got::kBadSubpacket;
  }
  data_[length_++] = v;
  return Got::kNothing;
}

Got FrameReader::FinishSubpacket() {
  const auto e = static_cast<uint8_t>(end_);
  bool good;
  innerEnd_ = -1;
  if (crc32_) {
    const uint32_t sent = static_cast<uint32_t>(crc_[0]) | static_cast<uint32_t>(crc_[1]) << 8 |
                          static_cast<uint32_t>(crc_[2]) << 16 |
                          static_cast<uint32_t>(crc_[3]) << 24;
    good = ~Crc32Update(Crc32Run(data_, static_cast<size_t>(length_)), e) == sent;
  } else {
    good = Crc16Update(Crc16(data_, static_cast<size_t>(length_)), e) ==
           static_cast<uint16_t>(crc_[0] << 8 | crc_[1]);
    innerEnd_ = good ? InnerEnd(data_, length_) : -1;
  }
  crcBytes_ = 0;
  if (!good) {
    Hunt();
    return Got::kBadSubpacket;
  }
  complete_ = true;
  if (end_ == SubEnd::kCrce || end_ == SubEnd::kCrcw) {
    mode_ = Mode::kHunt;
    hunt_ = HuntStep::kIdle;
  }
  return Got::kSubpacket;
}

}  // namespace zm
