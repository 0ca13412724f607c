// Judging block numbers and the names a peer gives, for the receiver.
#include "receiver_rules.h"

#include <cstring>

#include "block_format.h"

namespace blk {

// Sorts a block number by the first rule that matches and screens names a peer gives, keeping no
// state.
BlockKind JudgeBlockNumber(bool batch, int64_t packet, uint8_t number) {
  if (batch && packet == 0) return number == 0 ? BlockKind::kHeader : BlockKind::kOutOfSync;
  if (number == BlockNumberByte(packet)) return BlockKind::kData;
  if (batch && packet == 1 && number == 0) return BlockKind::kRepeatedHeader;
  // Packet 1 has no earlier data block, so the test starts at 2.
  if (packet >= 2 && number == BlockNumberByte(packet - 1)) return BlockKind::kRepeatedData;
  return BlockKind::kOutOfSync;
}

bool IsSafeBaseName(const char *name) {
  if (name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // A colon is refused too, so "C:x" fails.
  return std::strpbrk(name, "/\\:") == nullptr;
}

}  // namespace blk
