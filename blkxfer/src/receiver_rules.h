// Pure rules of the receiver: what a block's number means where the
// receive stands, and which names a peer may give a file. No I/O, no port
// state.
#ifndef BLKXFER_RECEIVER_RULES_H
#define BLKXFER_RECEIVER_RULES_H

#include <cstdint>

namespace blk {

// How a block with a good check value fits the receive.
enum class BlockKind {
  kHeader,          // block 0 where a file's header block is awaited
  kData,            // the data block expected next
  kRepeatedData,    // the data block stored last, sent again
  kRepeatedHeader,  // block 0 again while the file's first data block is awaited
  kOutOfSync,       // any other number
};

// Judges number (the block-number byte) when packet is the block expected
// next: 0 is a file's header block in batch mode, data blocks count from 1.
BlockKind JudgeBlockNumber(bool batch, int64_t packet, uint8_t number);

// True for a name a peer may give a file to create: not empty, not "." or
// "..", and without a directory separator.
bool IsSafeBaseName(const char *name);

}  // namespace blk

#endif
