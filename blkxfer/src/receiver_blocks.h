// Pure parts of the receiver: reading a header block and judging a block's
// number against where the receive stands. No I/O, no port state.
#ifndef BLKXFER_RECEIVER_BLOCKS_H
#define BLKXFER_RECEIVER_BLOCKS_H

#include <cstdint>

#include "port_control.h"

namespace blk {

// What a header block announces.
struct HeaderFields {
  // The name: the bytes up to the first NUL, or all the block's data bytes
  // when it holds no NUL; always NUL-terminated here.
  char name[kBufferSize + 1];
  // True when decimal digits follow the name's NUL directly and their value
  // fits a signed 32-bit count; size then holds it.
  bool sizeKnown;
  int32_t size;
};

// Reads the header block held in the first dataSize bytes of data.
HeaderFields ReadHeaderBlock(const uint8_t *data, int32_t dataSize);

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
