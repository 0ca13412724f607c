// PortWait: how a host sleeps between driver calls without spinning.
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "clock.h"
#include "port_table.h"
#include "portsvc.h"

namespace portsvc {
namespace {

// Pumps every open port; answers how many have received bytes waiting.
int16_t pumpAll() {
  int16_t ready = 0;
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) {
    PortSlot &slot = slotAt(port);
    if (!slot.line) continue;
    pump(port, slot);
    if (!slot.rx.empty()) ++ready;
  }
  return ready;
}

}  // namespace
}  // namespace portsvc

using namespace portsvc;

extern "C" int16_t PortWait(int32_t timeout_ms) {
  if (timeout_ms < 0) return PORT_ERR_RANGE;
  const int16_t ready = pumpAll();
  if (ready > 0 || timeout_ms == 0) return ready;

  // Nothing to wait beyond the next scheduled event of a line without a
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
    if (fd >= 0) {
      const short events = static_cast<short>(POLLIN | (sending && out == fd ? POLLOUT : 0));
      fds[count++] = pollfd{fd, events, 0};
    }
    if (sending && out >= 0 && out != fd) fds[count++] = pollfd{out, POLLOUT, 0};
  }

  if (clockIsSimulated()) {
    // Never sleep: move the clock to the event or the timeout.
    clockAdvance(wait);
    return pumpAll();
  }
  if (poll(count ? fds : nullptr, count, static_cast<int>(wait)) < 0 && errno != EINTR) {
    return PORT_ERR_SYSTEM;
  }
  return pumpAll();
}
