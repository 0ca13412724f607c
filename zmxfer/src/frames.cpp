// Headers, subpackets and the ZFILE text.
#include "frames.h"

#include <cstdio>
#include <cstring>

#include "crc.h"

namespace zm {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void PutHex(std::vector<uint8_t> &out, uint8_t b) {
  out.push_back(static_cast<uint8_t>(kHexDigits[b >> 4]));
  out.push_back(static_cast<uint8_t>(kHexDigits[b & 0x0F]));
}

void PutCrc32(std::vector<uint8_t> &out, uint32_t crc, Escaper &escaper) {
  for (int i = 0; i < 4; ++i) escaper.Put(out, static_cast<uint8_t>(crc >> (8 * i)));
}

void PutCrc16(std::vector<uint8_t> &out, uint16_t crc, Escaper &escaper) {
  escaper.Put(out, static_cast<uint8_t>(crc >> 8));
  escaper.Put(out, static_cast<uint8_t>(crc));
}

// Reads a decimal (base 10) or octal (base 8) field at *p, skipping blanks
// before it. False when no digit stands there.
bool ReadField(const char *&p, const char *end, int base, int64_t &value) {
  while (p < end && *p == ' ') ++p;
  int64_t v = 0;
  const char *start = p;
  while (p < end && *p >= '0' && *p < '0' + base) {
    if (v > (INT64_MAX - 9) / base) return false;
    v = v * base + (*p - '0');
    ++p;
  }
  if (p == start || (p < end && *p != ' ' && *p != '\0')) return false;
  value = v;
  return true;
}

}  // namespace

void AppendHexHeader(std::vector<uint8_t> &out, const Header &h) {
  out.push_back(kZpad);
  out.push_back(kZpad);
  out.push_back(kZdle);
  out.push_back(static_cast<uint8_t>(HeaderKind::kHex));
  uint8_t raw[5] = {static_cast<uint8_t>(h.type), h.p[0], h.p[1], h.p[2], h.p[3]};
  for (uint8_t b : raw) PutHex(out, b);
  const uint16_t crc = Crc16(raw, sizeof raw);
  PutHex(out, static_cast<uint8_t>(crc >> 8));
  PutHex(out, static_cast<uint8_t>(crc));
  out.push_back(kCr);
  out.push_back(kLf | kParity);
  if (h.type != Frame::kAck && h.type != Frame::kFin) out.push_back(kXon);
}

void AppendBinaryHeader(std::vector<uint8_t> &out, const Header &h, bool crc32, Escaper &escaper) {
  out.push_back(kZpad);
  out.push_back(kZdle);
  out.push_back(static_cast<uint8_t>(crc32 ? HeaderKind::kBin32 : HeaderKind::kBin16));
  uint8_t raw[5] = {static_cast<uint8_t>(h.type), h.p[0], h.p[1], h.p[2], h.p[3]};
  escaper.Put(out, raw, 5);
  if (crc32)
    PutCrc32(out, Crc32(raw, sizeof raw), escaper);
  else
    PutCrc16(out, Crc16(raw, sizeof raw), escaper);
}

void AppendSubpacket(std::vector<uint8_t> &out, const uint8_t *data, int32_t n, SubEnd end,
                     bool crc32, Escaper &escaper) {
  escaper.Put(out, data, n);
  const auto e = static_cast<uint8_t>(end);
  escaper.PutRaw(out, kZdle);
  escaper.PutRaw(out, e);
  if (crc32) {
    const uint32_t crc = ~Crc32Update(Crc32Run(data, static_cast<size_t>(n)), e);
    PutCrc32(out, crc, escaper);
  } else {
    const uint16_t crc = Crc16Update(Crc16(data, static_cast<size_t>(n)), e);
    PutCrc16(out, crc, escaper);
  }
  if (end == SubEnd::kCrcw) out.push_back(kXon);
}

int32_t FormatFileInfo(uint8_t *out, int32_t room, const char *name, int64_t size, int64_t mtime,
                       uint32_t mode, int32_t filesLeft, int64_t bytesLeft) {
  const size_t nameLength = std::strlen(name);
  if (room <= 0 || nameLength + 2 > static_cast<size_t>(room)) return 0;
  std::memcpy(out, name, nameLength + 1);
  char *rest = reinterpret_cast<char *>(out) + nameLength + 1;
  const size_t restRoom = static_cast<size_t>(room) - nameLength - 1;
  const int n =
      std::snprintf(rest, restRoom, "%lld %llo %o 0 %d %lld", static_cast<long long>(size),
                    static_cast<unsigned long long>(mtime > 0 ? mtime : 0), mode, filesLeft,
                    static_cast<long long>(bytesLeft));
  if (n < 0 || static_cast<size_t>(n) >= restRoom) return 0;
  return static_cast<int32_t>(nameLength + 1 + static_cast<size_t>(n) + 1);
}

bool ParseFileInfo(const uint8_t *data, int32_t n, FileInfo &info) {
  info = FileInfo{};
  const char *text = reinterpret_cast<const char *>(data);
  const void *nul = std::memchr(text, '\0', static_cast<size_t>(n));
  if (nul == nullptr) return false;
  const size_t nameLength = static_cast<size_t>(static_cast<const char *>(nul) - text);
  if (nameLength >= sizeof info.name) return false;
  std::memcpy(info.name, text, nameLength + 1);
  const char *p = text + nameLength + 1;
  const char *end = text + n;
  const void *stop = std::memchr(p, '\0', static_cast<size_t>(end - p));
  if (stop != nullptr) end = static_cast<const char *>(stop);
  int64_t v = 0;
  if (!ReadField(p, end, 10, v)) return true;
  info.size = v;
  if (!ReadField(p, end, 8, v)) return true;
  info.mtime = v;
  if (!ReadField(p, end, 8, v) || v > 0xFFFFFFFF) return true;
  info.mode = static_cast<uint32_t>(v);
  return true;
}

}  // namespace zm
