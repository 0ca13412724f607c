#include "fail_transfer.h"

#include <cstdio>

#include "message_queue.h"
#include "portsvc.h"
#include "text_control.h"

namespace pln {

int16_t FailTransfer(int16_t code) {
  TextControl &t = g_text;
  t.ErrorState = t.State;
  t.State = kStateIdle;
  t.LastCode = code;
  if (t.Initialised != 0) {
    for (int i = 0; i < 6; ++i) (void)PortPutByte(t.Port, kCan);
    (void)PortRxClear(t.Port);
  }
  if (code == kErrDiskIo) {
    QueueLine("plnDriver: Disk I/O error");
  } else if (code == kErrCannotOpen) {
    QueueLine("plnDriver: Cannot open file");
  } else {
    std::snprintf(t.ErrText, sizeof t.ErrText, "plnDriver: Error=%d (State=%d)",
                  static_cast<int>(code), static_cast<int>(t.TracedState));
    QueueLine(t.ErrText);
  }
  return code;
}

}  // namespace pln
