// The two check values of the ZMODEM wire: the CRC-16 of headers and
// subpackets (polynomial 0x1021, start 0, sent high byte first) and the
// CRC-32 (the common 0xEDB88320 reflected one, start all ones, sent
// complemented, low byte first). Pure code.
#ifndef ZMXFER_CRC_H
#define ZMXFER_CRC_H

#include <cstddef>
#include <cstdint>

namespace zm {

uint16_t Crc16Update(uint16_t crc, uint8_t byte);
uint16_t Crc16(const uint8_t *data, size_t n, uint16_t crc = 0);

// The running value starts at kCrc32Start; the value sent is its complement.
inline constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;
uint32_t Crc32Update(uint32_t crc, uint8_t byte);
uint32_t Crc32Run(const uint8_t *data, size_t n, uint32_t crc = kCrc32Start);
// The finished CRC-32 of data (as a ZCRC answer carries it).
inline uint32_t Crc32(const uint8_t *data, size_t n) { return ~Crc32Run(data, n); }

}  // namespace zm

#endif
