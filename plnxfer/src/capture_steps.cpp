// Capturing text into a file: what arrives is gathered in Buffer, up to 512
// bytes per step, and written to the file; the sender is held back with
// XON/XOFF when flow control is on; the end byte, CAN or silence end the
// capture.
#include "events.h"
#include "fail_transfer.h"
#include "file_io.h"
#include "message_queue.h"
#include "portsvc.h"
#include "send_options.h"
#include "steps.h"
#include "text_control.h"
#include "ticks.h"

namespace pln {
namespace {

// XON once the receive queue has drained to LowMark or below. An XON that
// the port refuses is no failure, but the sender stays held until one goes
// out, so the flow state changes only once the port has taken it (the next
// check tries again).
void XonCheck() {
  TextControl &t = g_text;
  if (t.FlowState == kXoff && PortRxCount(t.Port) <= t.LowMark && PortPutByte(t.Port, kXon) >= 0) {
    t.FlowState = kXon;
  }
}

// XOFF once the receive queue holds HighMark bytes or more; likewise only
// once the port has taken it.
void XoffCheck() {
  TextControl &t = g_text;
  if (t.FlowState == kXon && PortRxCount(t.Port) >= t.HighMark && PortPutByte(t.Port, kXoff) >= 0) {
    t.FlowState = kXoff;
  }
}

bool WriteBuffer() {
  TextControl &t = g_text;
  if (FileWrite(t.FileHandle, t.Buffer, t.BufPos) != t.BufPos) return false;
  t.FileBytes += t.BufPos;
  return true;
}

}  // namespace

int16_t RecvClear() {
  TextControl &t = g_text;
  if (t.NameTooLong != 0) {  // a name that did not fit is refused at once
    FailTransfer(kErrCannotOpen);
    return kEnded;
  }
  (void)PortRxClear(t.Port);
  t.ByteCount = 0;
  t.State = kStateRecvCreate;
  return kRunning;
}

int16_t RecvCreate() {
  TextControl &t = g_text;
  t.FileHandle = t.NameTooLong != 0 ? int16_t{-1} : FileCreate(t.FileName);
  if (!HasFile()) {
    t.FileHandle = -1;
    FailTransfer(kErrCannotOpen);
    return kEnded;
  }
  t.MarkTime = PortTickCount();
  t.BufPos = 0;
  FileBegan(-1);
  t.State = kStateRecvWaitFirst;
  return kRunning;
}

int16_t RecvWaitFirst() {
  TextControl &t = g_text;
  const int16_t waiting = PortRxCount(t.Port);
  if (waiting > 0) {
    t.MarkTime = PortTickCount();
    t.State = kStateRecvCapture;
    return kRunning;
  }
  if (waiting < 0 && waiting != kNoData) {
    // A port that fails (a line gone, a port not open) is a failure, not a
    // silent line that would end as a successful empty capture.
    FailTransfer(waiting);
    return kEnded;
  }
  if (LimitPassed(t.MarkTime, t.FirstLimit, PortTickCount())) {
    t.EndReason = PLN_END_NO_DATA;
    t.State = kStateRecvEnd;
  }
  return kRunning;
}

int16_t RecvCapture() {
  TextControl &t = g_text;
  if (t.FlowControl != 0) {
    XonCheck();
    XoffCheck();
  }
  bool ended = false;   // the end byte or CAN came
  bool silent = false;  // nothing waiting and the idle wait is over
  bool stored = false;
  while (t.BufPos < kBufferSize) {
    const int16_t c = PortGetByte(t.Port);
    if (c == kNoData) {
      if (LimitPassed(t.MarkTime, t.IdleLimit, PortTickCount())) silent = true;
      if (t.FlowControl != 0) XonCheck();
      break;
    }
    if (c < 0) {
      // What was taken from the line already goes to the file; the port's
      // code stays the one reported.
      if (t.BufPos > 0) (void)WriteBuffer();
      t.BufPos = 0;
      FailTransfer(c);
      return kEnded;
    }
    if (g_options.CaptureEnd != 0 && c == t.EndChar) {  // also a NUL when EndChar is 0
      t.EndReason = PLN_END_END_BYTE;
      ended = true;
      break;
    }
    if (c == kCan) {
      QueueLine("Cancelled by sender");
      t.EndReason = PLN_END_CAN;
      ended = true;
      break;
    }
    t.Buffer[t.BufPos] = static_cast<uint8_t>(c);
    ++t.BufPos;
    CountByte(t.ByteCount);
    stored = true;
    if (t.Echo != 0) EchoChar(static_cast<uint8_t>(c));
  }
  if (stored) t.MarkTime = PortTickCount();
  if (ended) {
    t.State = kStateRecvEnd;  // 305 writes what Buffer still holds
  } else if (t.BufPos > 0) {
    t.State = kStateRecvWrite;
  } else if (silent) {
    t.EndReason = PLN_END_SILENCE;
    t.State = kStateRecvEnd;
  } else {
    t.State = kStateRecvCapture;
  }
  if (t.FlowControl != 0) {
    XoffCheck();
    XonCheck();
  }
  return kRunning;
}

int16_t RecvWrite() {
  TextControl &t = g_text;
  if (!WriteBuffer()) {
    FailTransfer(kErrDiskIo);
    return kEnded;
  }
  t.BufPos = 0;
  t.MarkTime = PortTickCount();
  t.State = kStateRecvCapture;
  return kRunning;
}

int16_t RecvEnd() {
  TextControl &t = g_text;
  if (t.BufPos > 0) {
    // A last piece that cannot be written is a lost tail: reported, not
    // passed over as a complete capture.
    if (!WriteBuffer()) {
      FailTransfer(kErrDiskIo);
      return kEnded;
    }
    t.BufPos = 0;
  }
  QueueFormatted("*** %ld bytes received", static_cast<long>(t.ByteCount));
  if (t.Echo != 0) EchoChar(kLf);
  CloseHeldFile();
  t.State = kStateIdle;
  FileEnded();
  return kRunning;
}

}  // namespace pln
