// PLNINIT and the two start calls: they set up the record; the files are
// opened by the driver's next steps.
#include <cstring>

#include "events.h"
#include "plnxfer.h"
#include "text_control.h"

namespace pln {
namespace {

// Copies the host's name in whole. A name that does not fit is never cut
// (a cut name would open or truncate another file): the name is left empty
// and the next driver step ends the transfer with -701.
void TakeFileName(const char *name) {
  TextControl &t = g_text;
  std::memset(t.FileName, 0, sizeof t.FileName);
  t.NameTooLong = 0;
  if (name == nullptr) return;
  const size_t length = ::strnlen(name, kNameChars + 1);
  if (length > static_cast<size_t>(kNameChars)) {
    t.NameTooLong = 1;
    return;
  }
  std::memcpy(t.FileName, name, length);
}

// What both start calls share. A file that an ended transfer still holds
// (after a failure or a stop on CAN) is closed first, so that no
// descriptor is leaked.
void BeginTransfer(const char *name, int16_t endChar, int16_t echo, int16_t state) {
  TextControl &t = g_text;
  CloseHeldFile();
  t.LastCode = 0;
  t.ErrorState = 0;
  TakeFileName(name);
  t.State = state;
  t.EndChar = static_cast<uint8_t>(endChar & 0xFF);
  t.Echo = echo;
  t.FlowState = kXon;
  t.ByteCount = 0;
  t.FileBytes = 0;
  t.EndReason = PLN_END_NONE;
  t.CanRun = 0;
  ClearEvents();
}

}  // namespace
}  // namespace pln

using namespace pln;

extern "C" int16_t PLNINIT(int16_t port, int16_t rxQueueSize, int16_t flowControl) {
  TextControl &t = g_text;
  CloseHeldFile();  // a file left by a failed transfer is not leaked
  t.Initialised = 1;
  t.Port = port;
  t.Burst = kBurst;
  t.LowMark = kLowMark;
  t.HighMark = static_cast<int16_t>(rxQueueSize - kMarkMargin);
  t.State = kStateIdle;
  std::memset(t.FileName, 0, sizeof t.FileName);
  t.NameTooLong = 0;
  t.LastCode = 0;
  t.IdleLimit = kDefaultIdleLimit;
  t.FlowControl = flowControl;
  return kOk;
}

extern "C" int16_t PLNSTARTTX(const char *fileName, int16_t charDelay, int16_t endChar,
                              int16_t echo) {
  TextControl &t = g_text;
  BeginTransfer(fileName, endChar, echo, kStateSendOpen);
  // Kept to 16 bits, as the pause is a 16-bit value.
  t.PaceDelay =
      static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(charDelay) * t.Burst));
  return kOk;
}

extern "C" int16_t PLNSTARTRX(const char *fileName, int16_t endChar, int16_t firstWait,
                              int16_t idleWait, int16_t echo) {
  TextControl &t = g_text;
  BeginTransfer(fileName, endChar, echo, kStateRecvClear);
  t.FirstLimit = static_cast<int32_t>(firstWait) * 1000;
  t.IdleLimit = static_cast<int32_t>(idleWait) * 1000;
  return kOk;
}
