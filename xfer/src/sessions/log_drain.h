// The engines' message lines for one port, moved to the display: the
// block and ZMODEM sessions drain their engine's log the same way.
#ifndef XFER_SESSIONS_LOG_DRAIN_H
#define XFER_SESSIONS_LOG_DRAIN_H

#include <cstdint>
#include <string>

#include "display/progress.h"

namespace xfer {

// An engine's message call (BLKGETMESSAGE, ZMGETMESSAGE): 1 while it hands
// out a line of port's log.
using MessageCall = int16_t (*)(int16_t port, char *buffer, int16_t size);

// Takes every line waiting in port's log. With verbose each goes to the
// display as "label: line" (its line end cut, its control bytes escaped);
// without, they are dropped, so the log never fills.
void DrainLog(MessageCall next, int16_t port, const std::string &label, bool verbose,
              Progress &progress);

}  // namespace xfer

#endif
