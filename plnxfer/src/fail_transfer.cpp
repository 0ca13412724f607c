#include "fail_transfer.h"

#include <cstdio>

#include "events.h"
#include "message_queue.h"
#include "portsvc.h"
#include "status.h"
#include "text_control.h"

namespace pln {

namespace {

int16_t EndWith(int16_t code, int16_t reason) {
  TextControl &t = g_text;
  t.ErrorState = t.State;
  t.State = kStateIdle;
  t.LastCode = code;
  t.EndReason = reason;
  if (t.Initialised != 0) {
    for (int i = 0; i < kCancelBytes; ++i) (void)PortPutByte(t.Port, kCan);
    (void)PortRxClear(t.Port);
  }
  if (const char *line = FailureLine(code)) {
    QueueLine(line);
  } else {
    std::snprintf(t.ErrText, sizeof t.ErrText, "plnDriver: Error=%d (State=%d)",
                  static_cast<int>(code), static_cast<int>(t.TracedState));
    QueueLine(t.ErrText);
  }
  FileEnded();
  return code;
}

}  // namespace

int16_t FailTransfer(int16_t code) { return EndWith(code, PLN_END_FAILED); }

int16_t CancelSend() {
  TextControl &t = g_text;
  // What still waits for the port never reached the peer: it is dropped,
  // so that the cancel's CANs follow what the line took, and not counted.
  const int16_t queued = t.Initialised != 0 ? PortTxCount(t.Port) : int16_t{0};
  if (queued > 0) {
    t.ByteCount =
        static_cast<int32_t>(static_cast<uint32_t>(t.ByteCount) - static_cast<uint32_t>(queued));
    (void)PortTxClear(t.Port);
  }
  t.CanRun = 0;
  EndWith(kErrCancelled, PLN_END_CAN);
  return kEnded;
}

bool PeerCancels() {
  TextControl &t = g_text;
  for (int16_t c; (c = PortGetByte(t.Port)) >= 0;) {
    t.CanRun = c == kCan ? static_cast<uint8_t>(t.CanRun + 1) : 0;
    if (t.CanRun >= kCanRunLimit) return true;
  }
  return false;
}

}  // namespace pln
