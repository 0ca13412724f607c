// PortWait: how a host sleeps between driver calls without spinning.
//
// It wakes for what is new since the previous PortWait: bytes received, or
// a line that went away. Bytes that wait in a receive queue because no
// driver step takes them yet (part of a block) do not wake it again, so a
// host loop of "driver step, PortWait" sleeps until the rest arrives.
//
// Lines with a descriptor are read only when poll says they have something
// (bytes, an end, an error) and written when they have bytes queued: a wait
// costs one poll, and one read or write per line that moved. A line whose
// last read came up short is not read again by the operations until a wait
// reports input on it or runs out (port_table.h, PortSlot::dry). Lines on the
// tick clock (the simulated cable) are moved before and after, and bound
// the wait by their next event, to the microsecond.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "clock.h"
#include "port_table.h"
#include "portsvc.h"

namespace portsvc {
namespace {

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

// What goes out before a wait: every queued byte, held or not, and the
// lines on the tick clock moved up to now. True when a line with a
// descriptor took all that was queued for it: a caller held back by that
// queue may send more now. (A queue the line took only part of is waited
// on below, until the line has room again: no wake-up for every few bytes
// a slow line frees.)
bool sendQueued() {
  bool emptied = false;
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) {
    PortSlot &slot = slotAt(port);
    if (!slot.line || slot.gone) continue;
    if (slot.line->onTickClock()) {
      pump(port, slot, kPumpBoth | kPumpForced);
    } else if (!slot.tx.empty()) {
      pump(port, slot, kPumpTransmit | kPumpForced);
      if (slot.tx.empty()) emptied = true;
    }
  }
  return emptied;
}

void moveTickClockLines() {
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) {
    PortSlot &slot = slotAt(port);
    if (slot.line && !slot.gone && slot.line->onTickClock())
      pump(port, slot, kPumpBoth | kPumpForced);
  }
}

void forgetShortReads() {
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) slotAt(port).dry = false;
}

timespec fromMicros(uint64_t us) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(us / 1000000u);
  ts.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
  return ts;
}

}  // namespace
}  // namespace portsvc

using namespace portsvc;

extern "C" int16_t PortWait(int32_t timeout_ms) {
  if (timeout_ms < 0) return PORT_ERR_RANGE;
  // A line that has just taken its whole queue ends the wait at once: with
  // the queue empty nothing below would wake for the line's room, and a
  // sender that waited for that room would sleep the whole timeout.
  const bool emptied = sendQueued();
  const int16_t news = reportNews();
  if (news > 0 || emptied) return news;

  // Wait no longer than the next scheduled event of a line on the tick
  // clock.
  const uint64_t now = microsNow();
  uint64_t wait = uint64_t{static_cast<uint32_t>(timeout_ms)} * 1000u;
  pollfd fds[2 * PORTSVC_MAX_PORTS];
  int16_t fdPort[2 * PORTSVC_MAX_PORTS];
  nfds_t count = 0;
  for (int16_t port = 0; port < PORTSVC_MAX_PORTS; ++port) {
    PortSlot &slot = slotAt(port);
    if (!slot.line || slot.gone) continue;
    if (slot.line->onTickClock()) {
      wait = std::min(wait, slot.line->usUntilEvent(now));
      continue;
    }
    const int fd = slot.line->pollDescriptor();
    const int out = slot.line->writeDescriptor();
    const bool sending = !slot.tx.empty();
    // A full receive queue takes nothing more: do not wake for its line.
    const bool receiving = slot.rx.room() > 0;
    const short events =
        static_cast<short>((receiving ? POLLIN : 0) | (sending && out == fd ? POLLOUT : 0));
    if (fd >= 0 && events != 0) {
      fdPort[count] = port;
      fds[count++] = pollfd{fd, events, 0};
    }
    if (sending && out >= 0 && out != fd) {
      fdPort[count] = port;
      fds[count++] = pollfd{out, POLLOUT, 0};
    }
  }

  // With the simulated clock the wait never sleeps: the lines are only
  // looked at, and the clock moves to the event or the timeout.
  const bool simulated = clockIsSimulated();
  const timespec span = fromMicros(simulated ? 0 : wait);
  const int ready = ppoll(count ? fds : nullptr, count, &span, nullptr);
  if (ready < 0) {
    if (errno != EINTR) return PORT_ERR_SYSTEM;
    count = 0;  // a signal: nothing was polled
  }
  if (simulated) {
    clockAdvanceMicros(wait);
  } else {
    (void)microsNow();  // the time after the sleep dates the short reads below
  }
  // A wait that ran out is a timer that is due, and a signal may be one:
  // what a short read said before is forgotten, so the step that the timer
  // wakes reads the line afresh and sees a byte that has just come.
  if (ready <= 0) forgetShortReads();

  for (nfds_t i = 0; i < count; ++i) {
    slotAt(fdPort[i]).line->pollAnswered(fds[i].fd, fds[i].events, fds[i].revents);
    if (fds[i].revents == 0) continue;
    const int16_t port = fdPort[i];
    PortSlot &slot = slotAt(port);
    unsigned what = 0;
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
      what |= kPumpReceive | kPumpFresh;
    if ((fds[i].revents & POLLOUT) != 0) what |= kPumpTransmit | kPumpForced;
    if ((fds[i].revents & (POLLHUP | POLLERR)) != 0 && fds[i].events == POLLOUT)
      what |= kPumpReceive | kPumpFresh;  // an output that failed: let the read find out why
    pump(port, slot, what);
  }
  moveTickClockLines();
  return reportNews();
}
