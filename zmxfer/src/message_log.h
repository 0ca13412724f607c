// The per-port message log (a ring of kLogLines lines of at most 80
// characters) and the per-port event queue.
#ifndef ZMXFER_MESSAGE_LOG_H
#define ZMXFER_MESSAGE_LOG_H

#include <cstdint>

#include "port_record.h"

namespace zm {

// Writes one printf-style line into r's log when the debug level is at
// least level (level 0 lines always). A full log drops its oldest unread
// line. Lines begin "COM%d: " by convention of the callers.
void Log(PortRecord &r, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Queues an event about the current file (its name, size, time and mode
// from the record). A full queue drops its oldest event and counts it.
void PushEvent(PortRecord &r, int16_t kind, int16_t code, int64_t offset);

// The frame type's name for log lines ("ZRPOS").
const char *FrameName(uint8_t type);

}  // namespace zm

#endif
