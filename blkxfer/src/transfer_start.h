// The reset that both start calls (BLKSTARTTX, BLKSTARTRX) begin a transfer
// with.
#ifndef BLKXFER_TRANSFER_START_H
#define BLKXFER_TRANSFER_START_H

#include <cstdint>

#include "port_control.h"

namespace blk {

// Begins a transfer on port in state first: closes a file the block still
// holds, points FileName and NextName at the start of NameList, takes
// FlowWait from PortSendReady, empties Pending, zeroes the counts of queries
// 9 to 11 and 15, the sleep, the deadline and ResumeState, clears the
// receiver's additions and the sender's end of batch, and empties the
// event queue. It leaves LastCode, EndState, TracedState and the
// log alone, so the queries answer about the last transfer until this one
// changes them. The caller then copies its names and flags in.
void BeginTransfer(int16_t port, PortControl &pc, State first, bool sending);

}  // namespace blk

#endif
