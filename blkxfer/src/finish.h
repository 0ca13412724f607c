// The end of a transfer: its code, its failure lines, the cancel burst.
#ifndef BLKXFER_FINISH_H
#define BLKXFER_FINISH_H

#include <cstdint>

#include "status.h"

namespace blk {

// Ends port's transfer with code: records it in LastCode, sets State to 0
// and, for a failure, writes the failure lines, sends the cancel burst where
// due and closes the file. Answers code.
int16_t FinishTransfer(int16_t port, int16_t code);

}  // namespace blk

#endif
