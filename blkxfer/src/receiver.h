// The receiver's steps, states 300 to 313.
#ifndef BLKXFER_RECEIVER_H
#define BLKXFER_RECEIVER_H

#include <cstdint>

namespace blk {

// Runs one receiver step for port, whose State is 300..313.
void ReceiverStep(int16_t port);

// With recovery on (BLK_SET_RECOVERY): answers the silence that ended
// port's deadline (a block that broke off, no lead byte where one was
// due) and answers true when the receive goes on, or has ended by its own
// limit. False: the deadline ends the receive.
bool ReceiverAnswerSilence(int16_t port);

}  // namespace blk

#endif
