// The input language of the ZMODEM fuzz targets: a fuzz input read as
// operations of the far end, so that the fuzzer reaches frames with good
// check values as easily as damaged ones. Each operation is one byte of
// kind, then its arguments from the following bytes (missing ones read
// as 0):
//   raw N          N+1 (1..64) bytes as they stand
//   hex T P        a hex header of type T % 20, position P (4 bytes)
//   bin T P        a binary header, CRC-32 (T's top bit: CRC-16)
//   data E N       a subpacket of N+1 (1..256) bytes from the input, end E % 4
//   file N         a ZFILE header and subpacket: a name of N % 24 bytes
//                  from the input, then "size" from the next 2 bytes
//   silence M      the line quiet for (M + 1) * 50 ms of the simulated clock
//   cancel         five CANs
//   oo             "OO"
#ifndef XFER_FUZZ_ZM_SCRIPT_H
#define XFER_FUZZ_ZM_SCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

#include "frames.h"
#include "wire.h"
#include "zdle.h"

namespace zmfuzz {

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  bool Done() const { return at >= size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
};

// One step of the far end: the bytes to put on the line and the
// milliseconds of silence after them.
struct Step {
  std::vector<uint8_t> bytes;
  uint32_t silenceMs = 0;
};

inline Step Next(Reader &in, zm::Escaper &escaper) {
  Step s;
  const uint8_t kind = in.Byte() % 8;
  switch (kind) {
    case 0: {
      const int n = in.Byte() % 64 + 1;
      for (int i = 0; i < n; ++i) s.bytes.push_back(in.Byte());
      break;
    }
    case 1: {
      const auto t = static_cast<zm::Frame>(in.Byte() % zm::kFrameTypes);
      zm::AppendHexHeader(s.bytes, zm::Header::At(t, in.Word()));
      break;
    }
    case 2: {
      const uint8_t t = in.Byte();
      const auto type = static_cast<zm::Frame>((t & 0x7F) % zm::kFrameTypes);
      zm::AppendBinaryHeader(s.bytes, zm::Header::At(type, in.Word()), (t & 0x80) == 0, escaper);
      break;
    }
    case 3: {
      const auto end = static_cast<zm::SubEnd>('h' + in.Byte() % 4);
      const int n = in.Byte() + 1;
      std::vector<uint8_t> d;
      for (int i = 0; i < n; ++i) d.push_back(in.Byte());
      zm::AppendSubpacket(s.bytes, d.data(), n, end, true, escaper);
      break;
    }
    case 4: {
      std::string name;
      const int n = in.Byte() % 24;
      for (int i = 0; i < n; ++i) name.push_back(static_cast<char>(in.Byte() % 95 + 32));
      const int64_t size = in.Byte() | in.Byte() << 8;
      zm::AppendBinaryHeader(s.bytes, zm::Header::Flags(zm::Frame::kFile, zm::kConvBinary), true,
                             escaper);
      uint8_t info[128];
      const int32_t len =
          zm::FormatFileInfo(info, sizeof info, name.c_str(), size, 0, 0644, 1, size);
      zm::AppendSubpacket(s.bytes, info, len, zm::SubEnd::kCrcw, true, escaper);
      break;
    }
    case 5:
      s.silenceMs = (in.Byte() + 1u) * 50u;
      break;
    case 6:
      s.bytes.assign(5, zm::kZdle);
      break;
    default:
      s.bytes = {'O', 'O'};
      break;
  }
  return s;
}

}  // namespace zmfuzz

#endif
