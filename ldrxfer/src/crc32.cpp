#include "crc32.h"

#include <array>

namespace ldr {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr int kBitsPerByte = 8;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < table.size(); ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < kBitsPerByte; ++bit)
      c = (c & 1u) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

void Crc32::add(const uint8_t *data, size_t count) {
  uint32_t c = state_;
  for (size_t i = 0; i < count; ++i) c = kTable[(c ^ data[i]) & 0xFFu] ^ (c >> kBitsPerByte);
  state_ = c;
}

}  // namespace ldr
