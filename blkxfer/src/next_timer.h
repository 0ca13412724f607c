// When a port's next timer falls due: what query 17 answers, so that a host
// can sleep until then unless bytes arrive.
#ifndef BLKXFER_NEXT_TIMER_H
#define BLKXFER_NEXT_TIMER_H

#include <cstdint>

#include "port_control.h"

namespace blk {

// Milliseconds from now until the earliest timer of pc falls due: the sleep
// between bursts (due at SleepUntil), the deadline (due once it has passed,
// one tick after it), and the measured wait of the state the port is in
// (start character, answer to an EOT or to the end-of-batch block, the
// interval between start characters). 0 when the port's step can run now
// (it waits for nothing, or a timer is due); -1 when it waits only for
// bytes, or is idle.
int32_t MsUntilNextTimer(const PortControl &pc, uint32_t now);

}  // namespace blk

#endif
