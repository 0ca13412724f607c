// BLKDRIVER: one bounded step of a port's transfer per call.
#include "blkxfer.h"
#include "byte_link.h"
#include "finish.h"
#include "message_log.h"
#include "port_control.h"
#include "portsvc.h"
#include "receiver.h"
#include "sender.h"

using namespace blk;

namespace {

// Ends the transfer because its deadline passed.
int16_t TimeOut(int16_t port, PortControl &pc) {
  FinishTransfer(port, kErrTimedOut);
  pc.Deadline = 0;
  return kErrTimedOut;
}

// Whether bytes wait that the step can take: one put back, the whole data
// of the block where the receiver waits for it, any byte elsewhere.
bool InputWaiting(int16_t port, const PortControl &pc) {
  // The verdict and the store of a judged block wait only for the line to
  // take their reply (a receiver not ready): bytes behind the block are
  // nothing they could take.
  if (pc.State == kRxVerdict || pc.State == kRxStore) return false;
  if (pc.Pending > 0) return true;
  const int16_t waiting = PortRxCount(port);
  return pc.State == kRxData ? waiting >= pc.PacketSize : waiting > 0;
}

// A host that calls late, past a deadline it last saw ahead, may find what
// the step waits for already waiting: it may have come in time. Once per
// armed deadline the time the host was away then does not count: the wait
// goes on with what was left of it at the previous call, and at least one
// time unit, so that the step takes what waits (and the steps after it
// that wait for nothing). Answers true when it moved the deadline.
bool ForgiveLateHost(int16_t port, PortControl &pc, uint32_t previous, uint32_t now) {
  if (pc.DeadlineShifted != 0 || TimeHasPassed(previous, pc.Deadline)) return false;
  if (!InputWaiting(port, pc)) return false;
  uint32_t left = pc.Deadline - previous;
  const auto unit = static_cast<uint32_t>(g_settings.TimeUnit);
  if (left < unit) left = unit;
  pc.Deadline.Arm(now + left);
  pc.DeadlineShifted = 1;
  return true;
}

// With recovery on, a deadline that passed is silence the port's end
// answers (a block sent again, a NAK); true when it did.
bool AnswerSilence(int16_t port, const PortControl &pc) {
  if (g_settings.Recovery == 0) return false;
  if (IsSenderState(pc.State)) return SenderAnswerSilence(port);
  if (IsReceiverState(pc.State)) return ReceiverAnswerSilence(port);
  return false;
}

// The trace and one step of the state the port is in.
void RunStep(int16_t port, PortControl &pc) {
  if (g_settings.DebugLevel >= 2 && pc.State != pc.TracedState) {
    LogLine(port, 2, "%ld COM%d: blkDriver: State = %d", PortTickCount(), port + 1, pc.State);
    pc.TracedState = pc.State;
  }
  if (pc.State == kIdle) return;
  // What one step queues (lead bytes, a check value, a cancel burst) goes
  // onto the line in one write when the step ends.
  const bool held = PortHoldWrites(port) > 0;
  if (IsSenderState(pc.State)) {
    SenderStep(port);
  } else if (IsReceiverState(pc.State)) {
    ReceiverStep(port);
  } else {
    LogLine(port, 0, "!COM%d: INTERNAL ERROR: Bad state = %d", port + 1, pc.State);
    FinishTransfer(port, kErrInternal);
  }
  if (held) PortReleaseWrites(port);
}

}  // namespace

extern "C" int16_t BLKDRIVER(int16_t port) {
  if (!PortAcquired(port)) return kErrPortRange;
  PortControl &pc = Control(port);
  ++pc.DriverCalls;
  const uint32_t now = PortTickCount();

  // The entry guard, only while a transfer runs: the sleep first, so no
  // deadline fires while the port pauses. An EOT that waits for a quiet
  // line after it is no silence: that wait ends by itself.
  if (pc.State != kIdle) {
    const uint32_t previous = pc.LastCallAt;
    pc.LastCallAt = now;
    if (pc.SleepUntil.armed && TimeHasPassed(pc.SleepUntil, now)) return kSleeping;
    if (pc.Deadline.armed && TimeHasPassed(now, pc.Deadline) && pc.EotHeard == 0 &&
        !ForgiveLateHost(port, pc, previous, now)) {
      if (!AnswerSilence(port, pc)) return TimeOut(port, pc);
      // The answer may have reached the limit of silent answers.
      if (pc.State == kIdle && pc.LastCode == kErrTimedOut) return kErrTimedOut;
      return pc.State;
    }
  }
  RunStep(port, pc);
  return pc.State;
}
