// What hosts need beyond the classic entry points: the folder receives
// create their files in and the progress queries 14 and 15.
#ifndef BLKXFER_HOST_ADDITIONS_H
#define BLKXFER_HOST_ADDITIONS_H

#include <cstdint>

#include "port_control.h"

namespace blk {

// The folder descriptor receives create their files in, or -1 for the
// current folder.
int ReceiveFolder(const PortControl &pc);

// Closes the port's folder descriptor (when its block is given back).
void ReleaseReceiveFolder(PortControl &pc);

// Called by both start calls: a new transfer has finished no file yet.
void NoteTransferStart(PortControl &pc, bool sending);

// Called where a file of the transfer has been completed (its EOT handled).
void CountFinishedFile(PortControl &pc);

// Answers the queries above 13; false for a type it does not serve.
bool HostQuery(const PortControl &pc, int16_t type, int32_t &value);

}  // namespace blk

#endif
