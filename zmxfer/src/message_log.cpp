// The message log, the event queue and the entry points that drain them.
#include "message_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "status_texts.h"
#include "wire.h"

namespace zm {

int g_debugLevel = 0;

void Log(PortRecord &r, int level, const char *format, ...) {
  if (level > g_debugLevel) return;
  char *line = r.log[r.logWrite];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, kLogLineSize, format, args);
  va_end(args);
  r.logWrite = (r.logWrite + 1) % kLogLines;
  if (r.logWrite == r.logRead) r.logRead = (r.logRead + 1) % kLogLines;
}

void PushEvent(PortRecord &r, int16_t kind, int16_t code, int64_t offset) {
  if (r.eventCount == ZM_EVENT_QUEUE) {
    r.eventRead = (r.eventRead + 1) % ZM_EVENT_QUEUE;
    --r.eventCount;
    ++r.eventsLost;
  }
  ZMEvent &e = r.events[(r.eventRead + r.eventCount) % ZM_EVENT_QUEUE];
  ++r.eventCount;
  e = ZMEvent{};
  e.kind = kind;
  e.code = code;
  e.mode = r.fileMode;
  e.size = r.fileSize;
  e.mtime = r.fileMtime;
  e.offset = offset;
  common::CopyText(r.fileName.c_str(), e.name, static_cast<int16_t>(sizeof e.name));
}

const char *FrameName(uint8_t type) {
  static constexpr const char *kNames[kFrameTypes] = {
      "ZRQINIT",    "ZRINIT", "ZSINIT", "ZACK",     "ZFILE",    "ZSKIP",  "ZNAK",
      "ZABORT",     "ZFIN",   "ZRPOS",  "ZDATA",    "ZEOF",     "ZFERR",  "ZCRC",
      "ZCHALLENGE", "ZCOMPL", "ZCAN",   "ZFREECNT", "ZCOMMAND", "ZSTDERR"};
  return type < kFrameTypes ? kNames[type] : "?";
}

}  // namespace zm

using namespace zm;

extern "C" int16_t ZMGETMESSAGE(int16_t port, char *buffer, int16_t size) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  if (r->logRead == r->logWrite) return 0;
  common::CopyText(r->log[r->logRead], buffer, size);
  r->logRead = (r->logRead + 1) % kLogLines;
  return 1;
}

extern "C" int16_t ZMGETEVENT(int16_t port, ZMEvent *event) {
  PortRecord *r = Record(port);
  if (r == nullptr) return ZM_ERR_PORT_RANGE;
  if (event == nullptr || r->eventCount == 0) return 0;
  *event = r->events[r->eventRead];
  r->eventRead = (r->eventRead + 1) % ZM_EVENT_QUEUE;
  --r->eventCount;
  return 1;
}
