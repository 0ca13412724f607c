// The event queue: the transfer's file began and ended, for PLNGETEVENT.
#ifndef PLNXFER_EVENTS_H
#define PLNXFER_EVENTS_H

#include <cstdint>

namespace pln {

// Empties the queue for a new transfer.
void ClearEvents();

// The record's file was opened (send, with its size) or created (capture,
// size below 0).
void FileBegan(int64_t size);

// The file ended as the record says (LastCode, EndReason, the counts).
// Does nothing when no file began or it has ended already, so every path
// that ends a transfer may call it.
void FileEnded();

}  // namespace pln

#endif
