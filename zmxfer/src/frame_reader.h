// Reading the wire one byte at a time: headers in any of their three forms,
// data subpackets after a header that has them, and the five-CAN abort.
// Pure code: it is fed bytes and says what they completed.
#ifndef ZMXFER_FRAME_READER_H
#define ZMXFER_FRAME_READER_H

#include <cstdint>

#include "frames.h"
#include "wire.h"

namespace zm {

// What the byte just fed completed.
enum class Got : uint8_t {
  kNothing,
  kHeader,        // header() holds a header with a good check value
  kBadHeader,     // a header whose check value or digits were wrong
  kSubpacket,     // data()/length()/end() hold a subpacket with a good check value
  kBadSubpacket,  // a damaged subpacket (check value, escape or length); the reader hunts again
  kCancel,        // five CANs in a row: the far end aborts
};

class FrameReader {
 public:
  // After a header that carries subpackets (ZFILE, ZDATA, ZSINIT,
  // ZCOMMAND), reads subpackets with the check value the header's form
  // announced, until one ends the frame (ZCRCE, ZCRCW) or is damaged.
  void ExpectData() {
    mode_ = Mode::kData;
    length_ = 0;
    crcBytes_ = 0;
    afterZdle_ = false;
    complete_ = false;
  }
  // Back to looking for a header, dropping any part read.
  void Hunt() {
    mode_ = Mode::kHunt;
    hunt_ = HuntStep::kIdle;
  }
  bool InData() const { return mode_ == Mode::kData; }

  Got Feed(uint8_t c);
  // In a subpacket's data, takes the plain bytes at the front of p (up to
  // n; none a ZDLE or flow control) in one go, as Feed would one by one,
  // for they complete nothing. Answers how many it took: 0 when the next
  // byte needs Feed.
  int32_t TakePlain(const uint8_t *p, int32_t n);

  const Header &header() const { return header_; }
  // True when the last header came as binary with CRC-32: its subpackets
  // carry CRC-32 too.
  bool headerCrc32() const { return crc32_; }
  HeaderKind headerKind() const { return kind_; }
  const uint8_t *data() const { return data_; }
  int32_t length() const { return length_; }
  SubEnd end() const { return end_; }
  // For a good CRC-16 subpacket: where a frame end and its own CRC-16 end
  // inside its data (the running check value is 0 just after them), or -1. That is the mark of two
  // subpackets run together by a lost ZDLE: the CRC-16 of data followed by its own CRC is 0, so the
  // merged pair checks as one. File data may hold the mark too.
  int32_t innerEnd() const { return innerEnd_; }

 private:
  enum class Mode : uint8_t { kHunt, kData };
  enum class HuntStep : uint8_t { kIdle, kPad, kPadZdle, kHex, kBinary };

  Got FeedHunt(uint8_t c);
  Got FeedData(uint8_t c);
  Got FinishHex();
  Got FinishBinary();
  Got FinishSubpacket();

  Mode mode_ = Mode::kHunt;
  HuntStep hunt_ = HuntStep::kIdle;
  int cans_ = 0;
  bool afterZdle_ = false;
  HeaderKind kind_ = HeaderKind::kHex;
  bool crc32_ = false;
  uint8_t raw_[14] = {};  // a header's bytes (hex: digits), check value included
  int rawLength_ = 0;
  Header header_;
  uint8_t data_[kMaxSubpacket] = {};
  int32_t length_ = 0;
  SubEnd end_ = SubEnd::kCrce;
  uint8_t crc_[4] = {};
  int crcBytes_ = 0;
  int32_t innerEnd_ = -1;
  bool complete_ = false;
  int hexTail_ = 0;  // CR and LF after a hex header still to be skipped
};

}  // namespace zm

#endif
