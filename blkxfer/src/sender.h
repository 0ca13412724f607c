// The sender's steps, states 201 to 215.
#ifndef BLKXFER_SENDER_H
#define BLKXFER_SENDER_H

#include <cstdint>

namespace blk {

// Runs one sender step for port, whose State is 201..215.
void SenderStep(int16_t port);

}  // namespace blk

#endif
