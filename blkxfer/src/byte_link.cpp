// The byte link between the steps and the port service, and the time rule.
#include "byte_link.h"

#include "block_format.h"
#include "finish.h"
#include "port_control.h"
#include "portsvc.h"

namespace blk {

int16_t SendByte(int16_t port, uint8_t byte) {
  const int16_t r = PortPutByte(port, byte);
  if (r < 0) return FinishTransfer(port, r);
  PortControl &pc = Control(port);
  pc.LastTx = static_cast<uint8_t>(r);
  ++pc.TxTotal;
  return r;
}

int16_t ReceiveByte(int16_t port) {
  PortControl &pc = Control(port);
  int16_t r;
  if (pc.Pending > 0) {
    r = pc.Pending;
    pc.Pending = -1;
  } else {
    r = PortGetByte(port);
    // A person at a terminal ends a transfer with a run of Ctrl-X, in any
    // state, also where a single CAN would be taken as noise. A byte put
    // back in Pending was counted when it came.
    if (r >= 0) pc.CanRun = r == CAN ? static_cast<uint8_t>(pc.CanRun + 1) : 0;
    if (pc.CanRun >= kCanRunLimit) {
      pc.LastRx = CAN;
      ++pc.RxTotal;
      return FinishTransfer(port, kErrCancelled);
    }
  }
  if (r >= 0) {
    pc.LastRx = static_cast<uint8_t>(r);
    ++pc.RxTotal;
    return r;
  }
  if (r == kNoData) return kNoData;
  return FinishTransfer(port, r);
}

void ArmDeadline(int16_t port, int32_t k) {
  const uint32_t span = static_cast<uint32_t>(k) * static_cast<uint32_t>(g_settings.TimeUnit);
  PortControl &pc = Control(port);
  pc.Deadline.Arm(PortTickCount() + span);
  pc.DeadlineShifted = 0;
}

void ArmDeadlineMs(int16_t port, uint32_t ms) {
  PortControl &pc = Control(port);
  pc.Deadline.Arm(PortTickCount() + ms);
  pc.DeadlineShifted = 0;
}

bool CancelHeard(int16_t port) { return !Recovering() || Control(port).CanRun >= kCanPair; }

void ArmSleep(int16_t port, uint32_t ms) { Control(port).SleepUntil.Arm(PortTickCount() + ms); }

bool TimeHasPassed(uint32_t now, uint32_t point) {
  // The difference modulo 2^32, read as signed: positive when now lies
  // after point within half the clock's range, also across the wrap.
  return static_cast<int32_t>(now - point) > 0;
}

}  // namespace blk
