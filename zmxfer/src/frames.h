// Building what goes on the wire: headers in their three forms and data
// subpackets. Pure code; the reading side is frame_reader.h.
#ifndef ZMXFER_FRAMES_H
#define ZMXFER_FRAMES_H

#include <cstdint>
#include <vector>

#include "wire.h"
#include "zdle.h"

namespace zm {

// A header: its type and its four bytes (a position, little-endian, or the
// flags ZF3..ZF0 in p[0..3]).
struct Header {
  Frame type = Frame::kRqinit;
  uint8_t p[4] = {};

  uint32_t Position() const {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  static Header At(Frame type, uint32_t position) {
    Header h;
    h.type = type;
    for (int i = 0; i < 4; ++i) h.p[i] = static_cast<uint8_t>(position >> (8 * i));
    return h;
  }
  static Header Flags(Frame type, uint8_t zf0, uint8_t zf1 = 0) {
    Header h;
    h.type = type;
    h.p[kZf0] = zf0;
    h.p[kZf1] = zf1;
    return h;
  }
};

// "**" ZDLE 'B', type, the four bytes and the CRC-16 in lower-case hex, CR
// LF (the LF with its parity bit, as is usual), and an XON unless the frame
// is ZACK or ZFIN. Nothing in it needs escaping.
void AppendHexHeader(std::vector<uint8_t> &out, const Header &h);

// '*' ZDLE 'A' (CRC-16) or 'C' (CRC-32), then the type, the four bytes
// and the check value, ZDLE-encoded by escaper.
void AppendBinaryHeader(std::vector<uint8_t> &out, const Header &h, bool crc32, Escaper &escaper);

// A data subpacket: the data ZDLE-encoded, ZDLE and end, and the check
// value over the data and end (CRC-16 high byte first; CRC-32 complemented,
// low byte first), encoded too. A ZCRCW subpacket is followed by an XON.
void AppendSubpacket(std::vector<uint8_t> &out, const uint8_t *data, int32_t n, SubEnd end,
                     bool crc32, Escaper &escaper);

// The ZFILE subpacket's text: the name, a NUL, then "size mtime mode 0
// filesLeft bytesLeft" (size and the counts in decimal, mtime and mode in
// octal) and a NUL. Answers its length.
int32_t FormatFileInfo(uint8_t *out, int32_t room, const char *name, int64_t size, int64_t mtime,
                       uint32_t mode, int32_t filesLeft, int64_t bytesLeft);

// What a ZFILE subpacket says. Fields absent or malformed stay unknown
// (size -1, mtime 0, mode 0). False when the name has no NUL in the data or
// is longer than nameRoom - 1.
struct FileInfo {
  char name[256] = {};
  int64_t size = -1;
  int64_t mtime = 0;
  uint32_t mode = 0;
};
bool ParseFileInfo(const uint8_t *data, int32_t n, FileInfo &info);

}  // namespace zm

#endif
