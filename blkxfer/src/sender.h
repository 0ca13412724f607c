// The sender's steps, states 201 to 215.
#ifndef BLKXFER_SENDER_H
#define BLKXFER_SENDER_H

#include <cstdint>

namespace blk {

// Runs one sender step for port, whose State is 201..215.
void SenderStep(int16_t port);

// With recovery on (BLK_SET_RECOVERY): the reply wait of port's block has
// passed; sends the block again and answers true (also when the limit
// ended the transfer with -311). False: the deadline ends the transfer.
bool SenderAnswerSilence(int16_t port);

}  // namespace blk

#endif
