// PLNDRIVER: one bounded step of the current transfer per call.
#include "fail_transfer.h"
#include "message_queue.h"
#include "plnxfer.h"
#include "steps.h"
#include "text_control.h"

using namespace pln;

extern "C" int16_t PLNDRIVER(void) {
  TextControl &t = g_text;
  if (t.Initialised == 0) {
    FailTransfer(kErrNotInitialised);
    return kEnded;
  }
  t.TracedState = t.State;
  const bool watched =
      t.State == kStateSendRead || t.State == kStateSendBurst || t.State == kStateSendPause;
  if (watched && t.FlowControl == 0 && PeerCancels()) return CancelSend();
  switch (static_cast<TextState>(t.State)) {
    case kStateIdle:
      return kEnded;  // nothing runs; stays idle

    // Sending: 200 -> 202 -> (203 ->) 204 -> 205 -> ... -> 202 -> 206 -> 100.
    case kStateSendOpen:
      return SendOpen();  // -> 202
    case kStateSendRead:
      return SendRead();  // -> 203 / 204, 206 at the end
    case kStateSendWaitXon:
      return SendWaitXon();  // -> 204 on XON, 100 on CAN
    case kStateSendBurst:
      return SendBurst();  // -> 205, 202 when the piece is out
    case kStateSendPause:
      return SendPause();  // -> 203 / 204 when over
    case kStateSendEnd:
      return SendEnd();  // -> 100

    // Capturing: 300 -> 301 -> 302 -> 303 <-> 304, then 305 -> 100.
    case kStateRecvClear:
      return RecvClear();  // -> 301
    case kStateRecvCreate:
      return RecvCreate();  // -> 302
    case kStateRecvWaitFirst:
      return RecvWaitFirst();  // -> 303, 305 on no first byte
    case kStateRecvCapture:
      return RecvCapture();  // -> 304, 305 or 303
    case kStateRecvWrite:
      return RecvWrite();  // -> 303
    case kStateRecvEnd:
      return RecvEnd();  // -> 100
  }
  QueueFormatted("INTERNAL ERROR: Bad state = %d\n", static_cast<int>(t.State));
  FailTransfer(kErrBadState);
  return kEnded;
}
