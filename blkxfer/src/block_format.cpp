// The wire format of blocks and their check values. Pure: no I/O.
#include "block_format.h"

#include <cstdio>
#include <cstring>

#include "port_control.h"

namespace blk {

uint16_t CrcTable[256];

void BuildCrcTable() {
  for (int i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    uint16_t crc = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (((crc ^ v) & 0x8000) != 0) {
        crc = static_cast<uint16_t>((crc << 1) ^ 0x1021);
      } else {
        crc = static_cast<uint16_t>(crc << 1);
      }
      v = static_cast<uint16_t>(v << 1);
    }
    CrcTable[i] = crc;
  }
}

uint16_t CrcUpdate(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ CrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

uint16_t FoldCheck(uint16_t check, uint8_t ncg, const uint8_t *data, int32_t count) {
  if (ncg == NAK) {
    for (int32_t i = 0; i < count; ++i) check = static_cast<uint16_t>((check + data[i]) & 0xFF);
  } else {
    for (int32_t i = 0; i < count; ++i) check = CrcUpdate(check, data[i]);
  }
  return check;
}

int16_t CopyBaseName(char *dest, const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
  }
  int16_t n = 0;
  while (n < kBaseNameMax && base[n] != '\0') {
    dest[n] = base[n];
    ++n;
  }
  dest[n] = '\0';
  return n;
}

void BuildHeaderBlock(uint8_t *data, const char *path, int32_t size, char *sizeText) {
  std::memset(data, 0, kHeaderBlockSize);
  const int16_t n = CopyBaseName(reinterpret_cast<char *>(data), path);
  data[n] = 0x00;
  std::snprintf(sizeText, kSizeTextSize, "%ld", static_cast<long>(size));
  std::memcpy(data + n + 1, sizeText, std::strlen(sizeText));  // at most 64 + 1 + 11 bytes in all
}

void BuildEndOfBatchBlock(uint8_t *data) { std::memset(data, 0, kHeaderBlockSize); }

void PadBlock(uint8_t *data, int32_t count, int32_t blockSize, uint8_t pad) {
  if (count < 0) count = 0;
  if (count < blockSize) std::memset(data + count, pad, static_cast<size_t>(blockSize - count));
}

int32_t BlockSizeForLead(uint8_t lead) {
  if (lead == SOH) return kHeaderBlockSize;
  if (lead == STX) return kLargeBlockSize;
  return 0;
}

int CheckLength(uint8_t ncg) { return ncg == NAK ? 1 : 2; }

bool CheckMatches(uint8_t ncg, uint16_t computed, uint16_t received) {
  if (ncg == NAK) return (computed & 0xFF) == (received & 0xFF);
  return computed == received;
}

int32_t BuildWireBlock(uint8_t *out, int64_t packet, const uint8_t *data, int32_t size,
                       uint8_t ncg) {
  const uint8_t number = static_cast<uint8_t>(packet & 0xFF);
  out[0] = size == kLargeBlockSize ? STX : SOH;
  out[1] = number;
  out[2] = static_cast<uint8_t>(255 - number);
  std::memcpy(out + 3, data, static_cast<size_t>(size));
  const uint16_t check = FoldCheck(0, ncg, data, size);
  int32_t length = 3 + size;
  if (ncg == NAK) {
    out[length++] = static_cast<uint8_t>(check & 0xFF);
  } else {
    out[length++] = static_cast<uint8_t>(check >> 8);
    out[length++] = static_cast<uint8_t>(check & 0xFF);
  }
  return length;
}

}  // namespace blk
