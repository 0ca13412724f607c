// BLKDRIVER: one bounded step of a port's transfer per call.
#include "blkxfer.h"
#include "byte_link.h"
#include "completion.h"
#include "message_log.h"
#include "port_control.h"
#include "portsvc.h"
#include "receiver.h"
#include "sender.h"

using namespace blk;

extern "C" int16_t BLKDRIVER(int16_t port) {
  if (!PortAcquired(port)) return kErrPortRange;
  PortControl &pc = Control(port);
  ++pc.DriverCalls;
  const uint32_t now = PortTickCount();

  // The entry guard, only while a transfer runs: the sleep first, so no
  // deadline fires while the port pauses.
  if (pc.State != kIdle) {
    if (pc.SleepUntil.armed && TimeHasPassed(pc.SleepUntil, now)) return kSleeping;
    if (pc.Deadline.armed && TimeHasPassed(now, pc.Deadline)) {
      FinishTransfer(port, kErrTimedOut);
      pc.Deadline = 0;
      return kErrTimedOut;
    }
  }

  if (g_settings.DebugLevel >= 2 && pc.State != pc.TracedState) {
    LogLine(port, 2, "%ld COM%d: blkDriver: State = %d", PortTickCount(), port + 1, pc.State);
    pc.TracedState = pc.State;
  }

  if (pc.State == kIdle) return kIdle;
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
  return pc.State;
}
