// The per-port event queue and BLKGETEVENT.
#include "events.h"

#include <cstring>

#include "port_control.h"
#include "status.h"

namespace blk {

namespace {

BLKEvent &At(EventQueue &q, int i) { return q.items[(q.read + i) % BLK_EVENT_QUEUE]; }

// Drops the event at position i of the queue, the ones after it moving up.
void DropAt(EventQueue &q, int i) {
  for (int k = i; k + 1 < q.count; ++k) At(q, k) = At(q, k + 1);
  --q.count;
  if (q.lost < INT32_MAX) ++q.lost;
}

// Makes room in a full queue: the oldest begin event goes first, since its
// end event repeats what it says; only a queue of end events loses one.
void MakeRoom(EventQueue &q) {
  for (int i = 0; i < q.count; ++i) {
    if (At(q, i).kind == BLK_EVENT_FILE_BEGAN) {
      DropAt(q, i);
      return;
    }
  }
  DropAt(q, 0);
}

void Push(EventQueue &q, const BLKEvent &e) {
  if (q.count >= BLK_EVENT_QUEUE) MakeRoom(q);
  At(q, q.count) = e;
  ++q.count;
}

// Query 14's bytes: acknowledged (kept to the size) or written.
int64_t FileBytes(const PortControl &pc) {
  if (pc.Sending == 0) return pc.BytesWritten;
  const uint32_t acked = static_cast<uint32_t>(pc.BytesAcked);
  const uint32_t size = static_cast<uint32_t>(pc.FileSize);
  return acked < size ? acked : size;
}

}  // namespace

void ClearEvents(PortControl &pc) {
  EventQueue &q = pc.Events;
  q.read = 0;
  q.count = 0;
  q.lost = 0;
  q.begun = 0;
  q.fileOpen = 0;
  q.openName[0] = '\0';
  q.openSize = -1;
}

void FileBegan(PortControl &pc, const char *name, int64_t size) {
  EventQueue &q = pc.Events;
  BLKEvent e{};
  e.kind = BLK_EVENT_FILE_BEGAN;
  e.file = q.begun;
  e.size = size < 0 ? -1 : size;
  std::strncpy(e.name, name, BLK_EVENT_NAME_MAX);
  e.name[BLK_EVENT_NAME_MAX] = '\0';
  std::memcpy(q.openName, e.name, sizeof q.openName);
  q.openSize = e.size;
  if (q.begun < INT32_MAX) ++q.begun;
  q.fileOpen = 1;
  Push(q, e);
}

void FileEnded(PortControl &pc, int16_t code) {
  EventQueue &q = pc.Events;
  if (q.fileOpen == 0) return;
  q.fileOpen = 0;
  BLKEvent e{};
  e.kind = BLK_EVENT_FILE_ENDED;
  e.code = code;
  e.file = q.begun - 1;
  e.size = q.openSize;
  e.bytes = FileBytes(pc);
  std::memcpy(e.name, q.openName, sizeof e.name);
  Push(q, e);
}

void BatchEnded(PortControl &pc) {
  BLKEvent e{};
  e.kind = BLK_EVENT_BATCH_ENDED;
  e.file = pc.Events.begun;
  e.size = -1;
  Push(pc.Events, e);
}

}  // namespace blk

using namespace blk;

extern "C" int16_t BLKGETEVENT(int16_t port, BLKEvent *event) {
  if (!PortAcquired(port)) return kErrPortRange;
  EventQueue &q = Control(port).Events;
  if (event == nullptr || q.count == 0) return 0;
  *event = q.items[q.read];
  q.read = (q.read + 1) % BLK_EVENT_QUEUE;
  --q.count;
  return 1;
}
