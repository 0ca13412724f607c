// The check values, each from tables built at compile time. The runs over
// many bytes take eight at a time (slicing by eight): table k holds the
// check value of a byte followed by k zero bytes, so eight lookups that do
// not wait on each other replace eight that do.
#include "crc.h"

#include <array>

namespace zm {
namespace {

constexpr int kSlices = 8;
constexpr int kByteValues = 256;
using Crc16Tables = std::array<std::array<uint16_t, kByteValues>, kSlices>;
using Crc32Tables = std::array<std::array<uint32_t, kByteValues>, kSlices>;

constexpr Crc16Tables MakeCrc16Tables() {
  Crc16Tables t{};
  for (unsigned i = 0; i < kByteValues; ++i) {
    unsigned c = i << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000u) != 0 ? (c << 1) ^ 0x1021u : c << 1;
    t[0][i] = static_cast<uint16_t>(c);
  }
  for (int k = 1; k < kSlices; ++k)
    for (unsigned i = 0; i < kByteValues; ++i) {
      const uint16_t c = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((c << 8) ^ t[0][c >> 8]);
    }
  return t;
}

constexpr Crc32Tables MakeCrc32Tables() {
  Crc32Tables t{};
  for (uint32_t i = 0; i < kByteValues; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < kSlices; ++k)
    for (uint32_t i = 0; i < kByteValues; ++i) {
      const uint32_t c = t[k - 1][i];
      t[k][i] = (c >> 8) ^ t[0][c & 0xFFu];
    }
  return t;
}

constexpr auto kCrc16 = MakeCrc16Tables();
constexpr auto kCrc32 = MakeCrc32Tables();

uint32_t Load32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint16_t Crc16Update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrc16[0][((crc >> 8) ^ byte) & 0xFFu]);
}

uint16_t Crc16(const uint8_t *data, size_t n, uint16_t crc) {
  for (; n >= kSlices; n -= kSlices, data += kSlices) {
    crc =
        static_cast<uint16_t>(kCrc16[7][data[0] ^ (crc >> 8)] ^ kCrc16[6][data[1] ^ (crc & 0xFFu)] ^
                              kCrc16[5][data[2]] ^ kCrc16[4][data[3]] ^ kCrc16[3][data[4]] ^
                              kCrc16[2][data[5]] ^ kCrc16[1][data[6]] ^ kCrc16[0][data[7]]);
  }
  for (size_t i = 0; i < n; ++i) crc = Crc16Update(crc, data[i]);
  return crc;
}

uint32_t Crc32Update(uint32_t crc, uint8_t byte) {
  return (crc >> 8) ^ kCrc32[0][(crc ^ byte) & 0xFFu];
}

uint32_t Crc32Run(const uint8_t *data, size_t n, uint32_t crc) {
  for (; n >= kSlices; n -= kSlices, data += kSlices) {
    const uint32_t lo = crc ^ Load32(data);
    const uint32_t hi = Load32(data + 4);
    crc = kCrc32[7][lo & 0xFFu] ^ kCrc32[6][(lo >> 8) & 0xFFu] ^ kCrc32[5][(lo >> 16) & 0xFFu] ^
          kCrc32[4][lo >> 24] ^ kCrc32[3][hi & 0xFFu] ^ kCrc32[2][(hi >> 8) & 0xFFu] ^
          kCrc32[1][(hi >> 16) & 0xFFu] ^ kCrc32[0][hi >> 24];
  }
  for (size_t i = 0; i < n; ++i) crc = Crc32Update(crc, data[i]);
  return crc;
}

}  // namespace zm
