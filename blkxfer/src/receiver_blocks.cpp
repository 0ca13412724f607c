// Reading header blocks and judging block numbers for the receiver.
#include "receiver_blocks.h"

#include <cstring>

namespace blk {

namespace {
// Turns a header block into a terminated name and an optional size, and sorts block numbers
// against the expected packet. Results depend on the arguments alone, so calls need no order.
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
}  // namespace

HeaderFields ReadHeaderBlock(const uint8_t *data, int32_t dataSize) {
  HeaderFields h{};
  if (dataSize < 0) dataSize = 0;
  if (dataSize > kBufferSize) dataSize = kBufferSize;
  // Without a NUL the name takes all dataSize bytes, at most kBufferSize, and its terminator lands
  // in the array's extra byte.
  const void *nul = std::memchr(data, 0, static_cast<size_t>(dataSize));
  int32_t nameLength =
      nul != nullptr ? static_cast<int32_t>(static_cast<const uint8_t *>(nul) - data) : dataSize;
  std::memcpy(h.name, data, static_cast<size_t>(nameLength));
  h.name[nameLength] = '\0';
  if (nul == nullptr) return h;  // name and size are not delimited: no size

  int32_t at = nameLength + 1;
  if (at >= dataSize || !IsDigit(data[at])) return h;
  int64_t value = 0;
  for (; at < dataSize && IsDigit(data[at]); ++at) {
    value = value * 10 + (data[at] - '0');
    // Testing after each digit keeps value far inside 64 bits; 2147483648 returns with sizeKnown
    // still false.
    if (value > INT32_MAX) return h;  // too large for the count: no size
  }
  h.sizeKnown = true;
  h.size = static_cast<int32_t>(value);
  return h;
}

BlockKind JudgeBlockNumber(bool batch, int64_t packet, uint8_t number) {
  if (batch && packet == 0) return number == 0 ? BlockKind::kHeader : BlockKind::kOutOfSync;
  if (number == static_cast<uint8_t>(packet & 0xFF)) return BlockKind::kData;
  if (batch && packet == 1 && number == 0) return BlockKind::kRepeatedHeader;
  // Numbers wrap at 256: for packet 256, 0 is new data and 255 a repeat.
  if (packet >= 2 && number == static_cast<uint8_t>((packet - 1) & 0xFF)) {
    return BlockKind::kRepeatedData;
  }
  return BlockKind::kOutOfSync;
}

bool IsSafeBaseName(const char *name) {
  if (name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\:") == nullptr;
}

}  // namespace blk
