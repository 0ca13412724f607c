// Sending a text file: pieces of 512 bytes read from the file, handed to the
// port in bursts of Burst bytes with a pause after each burst that does not
// end a piece, XON/XOFF from the peer obeyed when flow control is on, and
// the optional end byte after the text.
#include "fail_transfer.h"
#include "file_io.h"
#include "message_queue.h"
#include "portsvc.h"
#include "steps.h"
#include "text_control.h"
#include "ticks.h"

namespace pln {

int16_t SendOpen() {
  TextControl &t = g_text;
  t.ByteCount = 0;
  t.FileHandle = t.NameTooLong != 0 ? int16_t{-1} : FileOpenRead(t.FileName);
  if (!HasFile()) {
    t.FileHandle = -1;
    FailTransfer(kErrCannotOpen);
    return kEnded;
  }
  (void)PortRxClear(t.Port);
  t.State = kStateSendRead;
  return kRunning;
}

int16_t SendRead() {
  TextControl &t = g_text;
  const int32_t got = FileRead(t.FileHandle, t.Buffer, kBufferSize);
  if (got < 0) {
    FailTransfer(kErrDiskIo);
    return kEnded;
  }
  if (got == 0) {
    if (t.Echo != 0) EchoChar(kLf);  // the last echo line comes out before the count
    t.State = kStateSendEnd;
    return kRunning;
  }
  t.ChunkLen = static_cast<int16_t>(got);
  t.BufPos = 0;
  t.State = t.FlowControl != 0 ? kStateSendWaitXon : kStateSendBurst;
  return kRunning;
}

int16_t SendWaitXon() {
  TextControl &t = g_text;
  if (t.FlowState != kXoff) {
    t.State = kStateSendBurst;
    return kRunning;
  }
  const int16_t c = PortGetByte(t.Port);
  if (c == kNoData) return kRunning;  // still held off
  if (c < 0) {
    FailTransfer(c);
    return kEnded;
  }
  if (c == kXon) {
    t.FlowState = kXon;
    t.State = kStateSendBurst;
  } else if (c == kCan) {
    // The peer stops the send: no failure, no line; the file is closed by
    // PLNABORT or the next start call.
    t.State = kStateIdle;
  }
  return kRunning;  // any other byte is dropped
}

int16_t SendBurst() {
  TextControl &t = g_text;
  int burst = t.ChunkLen - t.BufPos;
  if (burst > t.Burst) burst = t.Burst;
  for (int i = 0; i < burst; ++i) {
    const uint8_t byte = t.Buffer[t.BufPos];
    ++t.BufPos;
    const int16_t r = PortPutByte(t.Port, byte);
    if (r < 0) {
      FailTransfer(r);
      return kEnded;
    }
    if (t.Echo != 0) EchoChar(byte);
    CountByte(t.ByteCount);
  }
  TextState next = kStateSendRead;  // the piece is out: no pause before the next read
  if (t.BufPos < t.ChunkLen) {
    t.PaceUntil = PortTickCount() + static_cast<uint32_t>(static_cast<int32_t>(t.PaceDelay));
    next = kStateSendPause;
  }
  if (t.FlowControl != 0) {
    // One byte from the peer per burst. A failure here is the burst's own,
    // so it is recorded with state 204.
    const int16_t c = PortGetByte(t.Port);
    if (c != kNoData && c < 0) {
      FailTransfer(c);
      return kEnded;
    }
    if (c == kXon) t.FlowState = kXon;
    if (c == kXoff) t.FlowState = kXoff;
    // any other byte, CAN included, is dropped
  }
  t.State = next;
  return kRunning;
}

int16_t SendPause() {
  TextControl &t = g_text;
  if (PointReached(t.PaceUntil, PortTickCount())) {
    t.State = t.FlowControl != 0 ? kStateSendWaitXon : kStateSendBurst;
  }
  return kRunning;
}

int16_t SendEnd() {
  TextControl &t = g_text;
  if (t.EndChar != 0) {
    // An end byte that the port refuses never reaches the far end, which
    // then cannot see the text complete: the send has failed.
    const int16_t r = PortPutByte(t.Port, t.EndChar);
    if (r < 0) {
      FailTransfer(r);
      return kEnded;
    }
  }
  CloseHeldFile();
  QueueFormatted("*** %ld bytes transmitted", static_cast<long>(t.ByteCount));
  t.State = kStateIdle;
  return kRunning;
}

}  // namespace pln
