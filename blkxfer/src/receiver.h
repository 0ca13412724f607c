// The receiver's steps, states 300 to 313.
#ifndef BLKXFER_RECEIVER_H
#define BLKXFER_RECEIVER_H

#include <cstdint>

namespace blk {

// Runs one receiver step for port, whose State is 300..313.
void ReceiverStep(int16_t port);

}  // namespace blk

#endif
