// Sending a text file: pieces of 512 bytes read from the file, handed to the
// port in bursts of Burst bytes with a pause after each burst that does not
// end a piece, XON/XOFF from the peer obeyed when flow control is on, and
// the optional end byte after the text.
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

int16_t SendOpen() {
  TextControl &t = g_text;
  t.ByteCount = 0;
  t.FileHandle = t.NameTooLong != 0 ? int16_t{-1} : FileOpenRead(t.FileName);
  if (!HasFile()) {
    t.FileHandle = -1;
    FailTransfer(kErrCannotOpen);
    return kEnded;
  }
  // A size that cannot be read is refused like a file that cannot be
  // opened: the seeks it takes may have left the file elsewhere.
  const int64_t size = FileLength(t.FileHandle);
  if (size < 0) {
    FailTransfer(kErrCannotOpen);
    return kEnded;
  }
  (void)PortRxClear(t.Port);
  FileBegan(size);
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
    return CancelSend();  // the peer stops the held send
  }
  return kRunning;  // any other byte is dropped
}

int16_t SendBurst() {
  TextControl &t = g_text;
  // A full transmit queue takes nothing more until the line drains it.
  if (PortTxCount(t.Port) > PLN_TX_HIGH_WATER) return kRunning;
  const int16_t map = g_options.SendMap;
  int burst = t.ChunkLen - t.BufPos;
  if (burst > t.Burst) burst = t.Burst;
  bool lineEnded = false;  // a line end went out and a line delay is asked for
  for (int i = 0; i < burst && !lineEnded; ++i) {
    const uint8_t byte = t.Buffer[t.BufPos];
    ++t.BufPos;
    uint8_t out[2];
    const int n = MapByte(byte, map, out);
    for (int k = 0; k < n; ++k) {
      const int16_t r = PortPutByte(t.Port, out[k]);
      if (r < 0) {
        FailTransfer(r);
        return kEnded;
      }
      CountByte(t.ByteCount);
    }
    if (t.Echo != 0) EchoChar(byte);
    CountByte(t.FileBytes);
    lineEnded = g_options.LineDelay > 0 && EndsLine(byte, map);
  }
  TextState next = kStateSendRead;  // the piece is out: no pause before the next read
  if (t.BufPos < t.ChunkLen || lineEnded) {
    int32_t pause = static_cast<int32_t>(t.PaceDelay);
    if (lineEnded && g_options.LineDelay > pause) pause = g_options.LineDelay;
    t.PaceUntil = PortTickCount() + static_cast<uint32_t>(pause);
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
    // Any other byte is dropped; a single CAN too, but five in a row stop
    // the send as a CAN stops a held one.
    if (c >= 0) t.CanRun = c == kCan ? static_cast<uint8_t>(t.CanRun + 1) : 0;
    if (t.CanRun >= kCanRunLimit) return CancelSend();
  }
  t.State = next;
  return kRunning;
}

int16_t SendPause() {
  TextControl &t = g_text;
  if (PointReached(t.PaceUntil, PortTickCount())) {
    // A line delay may end the pause of a burst that finished its piece.
    if (t.BufPos >= t.ChunkLen) {
      t.State = kStateSendRead;
    } else {
      t.State = t.FlowControl != 0 ? kStateSendWaitXon : kStateSendBurst;
    }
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
  t.EndReason = PLN_END_FILE;
  t.State = kStateIdle;
  FileEnded();
  return kRunning;
}

}  // namespace pln
