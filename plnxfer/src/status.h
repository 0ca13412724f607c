// Status codes of the plain-text engine, named after the public PLN_ERR_*
// macros, with one table (status.cpp) of their texts and of the failure
// lines that FailTransfer queues. The port service's codes pass through
// unchanged; their texts come from the same table.
#ifndef PLNXFER_STATUS_H
#define PLNXFER_STATUS_H

#include <cstdint>

#include "plnxfer.h"
#include "portsvc.h"

namespace pln {

constexpr int16_t kOk = PLN_OK;
constexpr int16_t kErrNotInitialised = PLN_ERR_NOT_INITIALISED;
constexpr int16_t kErrCannotOpen = PLN_ERR_CANNOT_OPEN;
constexpr int16_t kErrDiskIo = PLN_ERR_DISK_IO;
constexpr int16_t kErrBadState = PLN_ERR_BAD_STATE;
constexpr int16_t kErrCancelled = PLN_ERR_CANCELLED;
// What PortGetByte answers when nothing is waiting: no failure.
constexpr int16_t kNoData = PORT_NO_DATA;

// PLNGETPARAMETER's answer for a type it does not know.
constexpr int16_t kUnknownQuery = -1;
// PLNSETOPTION's answer for a value out of range: the port service's code.
constexpr int16_t kErrRange = PORT_ERR_RANGE;

// The text of a status code (the engine's own or the port service's), or
// nullptr when the code has none.
const char *StatusText(int16_t code);

// The failure line FailTransfer queues for code when the code has a line
// of its own ("plnDriver: Cannot open file"), or nullptr: then the line is
// "plnDriver: Error=%d (State=%d)" with the code and the traced state.
const char *FailureLine(int16_t code);

}  // namespace pln

#endif
