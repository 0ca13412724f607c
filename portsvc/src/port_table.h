// The port table shared by the operations, PortWait and the cable controls:
// one slot per port number, each holding its line and its two queues.
#ifndef PORTSVC_PORT_TABLE_H
#define PORTSVC_PORT_TABLE_H

#include <cstdint>
#include <memory>

#include "line_backend.h"
#include "port_queues.h"

namespace portsvc {

struct PortSlot {
  std::unique_ptr<LineBackend> line;  // null while the port is closed
  RxRing rx;
  TxQueue tx;
  bool gone = false;  // the line went away; only the receive queue is left
  // What PortWait has reported: bytes received in all, and whether the line
  // has gone. PortWait wakes for what is new since then.
  uint64_t received = 0;
  uint64_t receivedAtWait = 0;
  bool goneAtWait = false;
  // PortHoldWrites depth: while above 0, queued bytes stay in the queue.
  uint8_t holds = 0;
  // The line's last read came up short (a line whose short reads mean
  // "empty") at dryAtUs (microsLastRead), and no wait has reported input
  // since: reads answer from the queue alone, dryAnswers times so far,
  // until a wait reports input, a wait runs out (a timer is due), the clock
  // as its callers last read it has moved kDryTrustUs on, or
  // kDryTrustAnswers answers have been given, whichever comes first. No
  // clock is read for it: the engines read the tick count at every step.
  bool dry = false;
  uint8_t dryAnswers = 0;
  uint64_t dryAtUs = 0;
};

// How far a short read is trusted by a host that does not sleep in
// PortWait (it drives its steps on a timer of its own, or spins): a byte
// that comes meanwhile is read at most this much later, or this many
// operations later. A host that waits in PortWait meets neither bound: a
// block costs it two or three answers from the queue between waits.
constexpr uint64_t kDryTrustUs = 1000;
constexpr uint8_t kDryTrustAnswers = 8;

// The slot of port, or null with code set to PORT_ERR_BAD_PORT (outside
// 0..31) or PORT_ERR_NOT_OPEN.
PortSlot *openSlot(int16_t port, int16_t &code);

// The slot of port whether open or not; port must be in range.
PortSlot &slotAt(int16_t port);

// The last system error kept for port (in range).
LineError &errorOf(int16_t port);

// What a pump moves.
enum PumpWhat : unsigned {
  kPumpReceive = 1,   // from the line into the receive queue
  kPumpTransmit = 2,  // from the transmit queue onto the line, unless held
  kPumpBoth = kPumpReceive | kPumpTransmit,
  kPumpForced = 4,  // with kPumpTransmit: also what a hold keeps back
  kPumpFresh = 8,   // with kPumpReceive: read even where a short read said "empty"
};

// Moves bytes between port's line and its queues. A line with a descriptor
// is moved only as asked, so that no system call is made that the caller
// does not need (a read when the receive queue already holds what is
// wanted, a write when nothing is queued). A line on the tick clock (the
// simulated cable) costs no system call: it is always moved both ways, and
// with it the transmit side of every other such line, so a cable delivers
// on time whichever of its ends the host calls. A line that answers
// PORT_ERR_HARDWARE is marked gone. Answers 0, or the negative code of a
// failing system call.
int16_t pump(int16_t port, PortSlot &slot, unsigned what = kPumpBoth);

}  // namespace portsvc

#endif
