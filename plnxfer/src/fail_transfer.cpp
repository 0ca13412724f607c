/*
 * Gives PLNDRIVER and its steps one shared way out of a failure, leaving the code, the state and a
 * queued line for the host to read.
 */
#include "fail_transfer.h"

#include <cstdio>

#include "message_queue.h"
#include "portsvc.h"
#include "status.h"
#include "text_control.h"

namespace pln {

int16_t FailTransfer(int16_t code) {
  TextControl &t = g_text;
  t.ErrorState = t.State;
  t.State = kStateIdle;
  t.LastCode = code;
  t.EndReason = PLN_END_FAILED;
  if (t.Initialised != 0) {
    for (int i = 0; i < kCancelBytes; ++i) (void)PortPutByte(t.Port, kCan);
    (void)PortRxClear(t.Port);
  }
  if (const char *line = FailureLine(code)) {
    QueueLine(line);
  } else {
    // State already reads idle here, so the line shows TracedState, which PLNDRIVER saves before
    // it runs a step.
    std::snprintf(t.ErrText, sizeof t.ErrText, "plnDriver: Error=%d (State=%d)",
                  static_cast<int>(code), static_cast<int>(t.TracedState));
    QueueLine(t.ErrText);
  }
  return code;
}

}  // namespace pln
