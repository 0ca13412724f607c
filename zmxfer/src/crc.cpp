// The check values, each from a table built at compile time.
#include "crc.h"

#include <array>

namespace zm {
namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000u) != 0 ? (c << 1) ^ 0x1021u : c << 1;
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Table = MakeCrc32Table();

}  // namespace

uint16_t Crc16Update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xFFu]);
}

uint16_t Crc16(const uint8_t *data, size_t n, uint16_t crc) {
  for (size_t i = 0; i < n; ++i) crc = Crc16Update(crc, data[i]);
  return crc;
}

uint32_t Crc32Update(uint32_t crc, uint8_t byte) {
  return (crc >> 8) ^ kCrc32Table[(crc ^ byte) & 0xFFu];
}

uint32_t Crc32Run(const uint8_t *data, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) crc = Crc32Update(crc, data[i]);
  return crc;
}

}  // namespace zm
