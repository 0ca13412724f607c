// CRC-32 as boot loaders' verify commands compute it (the reflected
// polynomial 0xEDB88320, start and final XOR 0xFFFFFFFF: zlib's and
// Ethernet's). Pure: no I/O.
#ifndef LDRXFER_CRC32_H
#define LDRXFER_CRC32_H

#include <cstddef>
#include <cstdint>

namespace ldr {

// The CRC-32 of the bytes seen so far, fed in pieces: Crc32 c; c.add(...);
// c.value().
class Crc32 {
 public:
  void add(const uint8_t *data, size_t count);
  uint32_t value() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

}  // namespace ldr

#endif
