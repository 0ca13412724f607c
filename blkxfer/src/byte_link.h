// The byte link between the steps and the port service, and the time rule.
#ifndef BLKXFER_BYTE_LINK_H
#define BLKXFER_BYTE_LINK_H

#include <cstdint>

#include "line_bytes.h"

namespace blk {

// Queues one byte; counts it and keeps it as LastTx. A negative answer
// means the transfer has already been ended with that code.
int16_t SendByte(int16_t port, uint8_t byte);

// common::kCanRunLimit CAN bytes in a row from the line end any transfer in
// any state with -309. Block data taken in one read is data, and never
// counts.
using common::kCanRunLimit;

// With recovery on (BLK_SET_RECOVERY), CAN bytes in a row that cancel
// where a reply or a lead byte is due: fewer are noise.
constexpr uint8_t kCanPair = 2;

// Takes one byte (the put-back Pending byte first). Answers 0..255, -100
// when nothing waits, or another negative code after which the transfer
// has already been ended with it (the fifth CAN in a row from the line
// ends it with -309).
int16_t ReceiveByte(int16_t port);

// Deadline = now + k x TimeUnit (modulo 2^32). The deadline counts as set
// even when the sum falls on tick 0.
void ArmDeadline(int16_t port, int32_t k);

// Deadline = now + ms (modulo 2^32), set even when the sum falls on tick 0.
void ArmDeadlineMs(int16_t port, uint32_t ms);

// Whether the CAN just taken (where a reply or a lead byte is due) ends
// the transfer: always with recovery off, only as the second of a pair
// with it on.
bool CancelHeard(int16_t port);

// SleepUntil = now + ms (modulo 2^32), set even when the sum falls on
// tick 0. Assigning SleepUntil = 0 ends the sleep.
void ArmSleep(int16_t port, uint32_t ms);

// The time rule: true when now is strictly later than point. Compared by
// the difference modulo 2^32, so it holds across the wrap of the tick count.
bool TimeHasPassed(uint32_t now, uint32_t point);

}  // namespace blk

#endif
