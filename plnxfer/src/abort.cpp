// PLNABORT: ends whatever runs, in any state.
#include "events.h"
#include "file_io.h"
#include "message_queue.h"
#include "plnxfer.h"
#include "portsvc.h"
#include "text_control.h"

using namespace pln;

extern "C" int16_t PLNABORT(void) {
  TextControl &t = g_text;
  // A capture stopped between taking bytes and writing them (304, or 305
  // after the end byte) still holds them in Buffer: they go to the file, so
  // that nothing received is lost.
  if ((t.State == kStateRecvWrite || t.State == kStateRecvEnd) && t.BufPos > 0 && HasFile()) {
    if (FileWrite(t.FileHandle, t.Buffer, t.BufPos) == t.BufPos) t.FileBytes += t.BufPos;
    t.BufPos = 0;
  }
  CloseHeldFile();
  QueueLine("Aborting...");
  if (t.State != kStateIdle) t.EndReason = PLN_END_ABORTED;
  t.State = kStateIdle;
  t.LastCode = 0;
  t.ErrorState = 0;
  FileEnded();
  // Before PLNINIT the library is bound to no port: port 0 may carry
  // another transfer, so nothing goes on any line then.
  if (t.Initialised != 0) {
    // The burst stops at the first PORT_ERR_BAD_PORT (-1): a port that
    // does not exist takes no more bytes either. Other failures are passed
    // over, as the port may still take the next byte.
    for (int i = 0; i < kCancelBytes; ++i) {
      if (PortPutByte(t.Port, kCan) == PORT_ERR_BAD_PORT) break;
    }
    (void)PortRxClear(t.Port);
  }
  return kOk;
}
