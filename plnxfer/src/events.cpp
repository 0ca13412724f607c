// The event queue and PLNGETEVENT. A transfer has at most two events and a
// start call empties the queue, so it never overflows.
#include "events.h"

#include <cstring>

#include "plnxfer.h"
#include "text_control.h"

namespace pln {
namespace {

struct EventQueue {
  PLNEvent items[PLN_EVENT_QUEUE];
  int read;
  int count;
  bool fileOpen;    // a file began and has not ended
  int64_t size;     // its size, for the end event
  int16_t sending;  // and whether it is sent
};

EventQueue g_events;

void Push(const PLNEvent &e) {
  if (g_events.count >= PLN_EVENT_QUEUE) return;  // cannot happen: two a transfer
  g_events.items[(g_events.read + g_events.count) % PLN_EVENT_QUEUE] = e;
  ++g_events.count;
}

PLNEvent Event(int16_t kind) {
  const TextControl &t = g_text;
  PLNEvent e{};
  e.kind = kind;
  e.sending = g_events.sending;
  e.size = g_events.size;
  static_assert(sizeof e.name == sizeof t.FileName, "an event holds the whole name");
  std::memcpy(e.name, t.FileName, sizeof e.name);
  return e;
}

}  // namespace

void ClearEvents() { g_events = EventQueue{}; }

void FileBegan(int64_t size) {
  const int16_t state = g_text.State;
  g_events.sending = state >= kStateSendOpen && state <= kStateSendEnd ? 1 : 0;
  g_events.size = size < 0 ? -1 : size;
  g_events.fileOpen = true;
  Push(Event(PLN_EVENT_FILE_BEGAN));
}

void FileEnded() {
  if (!g_events.fileOpen) return;
  g_events.fileOpen = false;
  const TextControl &t = g_text;
  PLNEvent e = Event(PLN_EVENT_FILE_ENDED);
  e.code = t.LastCode;
  e.reason = t.EndReason;
  e.bytes = t.FileBytes;
  e.lineBytes = t.ByteCount;
  Push(e);
}

}  // namespace pln

extern "C" int16_t PLNGETEVENT(PLNEvent *event) {
  using namespace pln;
  if (event == nullptr || g_events.count == 0) return 0;
  *event = g_events.items[g_events.read];
  g_events.read = (g_events.read + 1) % PLN_EVENT_QUEUE;
  --g_events.count;
  return 1;
}
