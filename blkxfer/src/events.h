// The per-port event queue: what happened to each file of a transfer, for
// the host to drain with BLKGETEVENT.
#ifndef BLKXFER_EVENTS_H
#define BLKXFER_EVENTS_H

#include <cstdint>

#include "blkxfer.h"

namespace blk {

struct PortControl;

// A ring of BLK_EVENT_QUEUE events, and what the queue knows of the file
// in hand.
struct EventQueue {
  BLKEvent items[BLK_EVENT_QUEUE];
  int read;          // index of the oldest event
  int count;         // events waiting
  int32_t lost;      // events dropped from a full queue in this transfer. Query 20
  int32_t begun;     // files begun in this transfer: the next one's place
  uint8_t fileOpen;  // a file began and has not ended yet
  // The name and size of the file in hand, for its end event: its begin
  // event may have been taken or dropped by then.
  char openName[BLK_EVENT_NAME_MAX + 1];
  int64_t openSize;
};

// Empties the queue for a new transfer.
void ClearEvents(PortControl &pc);

// A file began: name and size (below 0: unknown) as the event gives them.
void FileBegan(PortControl &pc, const char *name, int64_t size);

// The file in hand ended with code (0 complete), with query 14's bytes.
// Does nothing when no file is in hand, so every path that closes a file
// may call it.
void FileEnded(PortControl &pc, int16_t code);

// The batch's end-of-batch block went out or came.
void BatchEnded(PortControl &pc);

}  // namespace blk

#endif
