// PortWait: how a host sleeps between driver calls without spinning.
//
// It wakes for what is new since the previous PortWait: bytes received, or
// a line that went away. Bytes that wait in a receive queue because no
// driver step takes them yet (part of a block) do not wake it again, so a
// host loop of "driver step, PortWait" sleeps until the rest arrives.
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "clock.h"
#include "port_table.h"
#include "portsvc.h"

namespace portsvc {
namespace {

void pumpAll() {
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) {
    PortSlot &slot = slotAt(port);
    if (slot.line) pump(port, slot);
  }
}

// Counts the ports that received bytes or lost their line since the last
// report, and marks it all reported.
int16_t reportNews() {
  int16_t news = 0;
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) {
    PortSlot &slot = slotAt(port);
    if (!slot.line) continue;
    if (slot.received != slot.receivedAtWait || slot.gone != slot.goneAtWait) ++news;
    slot.receivedAtWait = slot.received;
    slot.goneAtWait = slot.gone;
  }
  return news;
}

}  // namespace
}  // namespace portsvc

using namespace portsvc;

extern "C" int16_t PortWait(int32_t timeout_ms) {
  if (timeout_ms < 0) return PORT_ERR_RANGE;
  pumpAll();
  const int16_t news = reportNews();
  if (news > 0 || timeout_ms == 0) return news;

  // Wait no longer than the next scheduled event of a line without a
  // descriptor (the simulated cable).
  const uint32_t now = tickNow();
  uint32_t wait = static_cast<uint32_t>(timeout_ms);
  pollfd fds[2 * PORTSVC_MAX_PORTS];
  nfds_t count = 0;
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) {
    PortSlot &slot = slotAt(port);
    if (!slot.line || slot.gone) continue;
    wait = std::min(wait, slot.line->msUntilEvent(now));
    const int fd = slot.line->pollDescriptor();
    const int out = slot.line->writeDescriptor();
    const bool sending = !slot.tx.empty();
    // A full receive queue takes nothing more: do not wake for its line.
    const bool receiving = slot.rx.room() > 0;
    const short events =
        static_cast<short>((receiving ? POLLIN : 0) | (sending && out == fd ? POLLOUT : 0));
    if (fd >= 0 && events != 0) fds[count++] = pollfd{fd, events, 0};
    if (sending && out >= 0 && out != fd) fds[count++] = pollfd{out, POLLOUT, 0};
  }

  if (clockIsSimulated()) {
    // Never sleep: move the clock to the event or the timeout.
    clockAdvance(wait);
  } else if (poll(count ? fds : nullptr, count, static_cast<int>(wait)) < 0 && errno != EINTR) {
    return PORT_ERR_SYSTEM;
  }
  pumpAll();
  return reportNews();
}
