// Status codes and their texts: the library's own codes, named after the
// public BLK_ERR_* macros, and the port service's (PORT_* in portsvc.h). One
// table of code families (status.cpp) gives both the text of each code and
// the failure line that the completion routine writes for it.
#ifndef BLKXFER_STATUS_H
#define BLKXFER_STATUS_H

#include <cstdint>

#include "blkxfer.h"
#include "portsvc.h"

namespace blk {

enum Status : int16_t {
  kOk = BLK_OK,
  kErrCannotOpen = BLK_ERR_CANNOT_OPEN,
  kErrFileShort = BLK_ERR_FILE_SHORT,
  kErrNoStartChar = BLK_ERR_NO_START_CHAR,
  kErrDiskRead = BLK_ERR_DISK_READ,
  kErrEotNotAcked = BLK_ERR_EOT_NOT_ACKED,
  kErrInternal = BLK_ERR_INTERNAL,
  kErrCancelled = BLK_ERR_CANCELLED,
  kErrOutOfSync = BLK_ERR_OUT_OF_SYNC,
  kErrRetryLimit = BLK_ERR_RETRY_LIMIT,
  kErrBadPacketNumber = BLK_ERR_BAD_PACKET_NUMBER,
  kErrTimedOut = BLK_ERR_TIMED_OUT,
  kErrPortNotActive = BLK_ERR_PORT_NOT_ACTIVE,
  kErrPortRange = BLK_ERR_PORT_RANGE,
  kErrDiskWrite = BLK_ERR_DISK_WRITE,
  kErrAborted = BLK_ERR_ABORTED,
  kErrNoMemory = BLK_ERR_NO_MEMORY,
  kErrShortPacket = BLK_ERR_SHORT_PACKET,
  // The port service's codes that the library answers itself.
  kErrRange = PORT_ERR_RANGE,  // a setting's value out of range
  kNoData = PORT_NO_DATA,      // nothing waiting: no failure
};

// The answer of BLKGETPARAMETER and BLKSETPARAMETER for a type outside
// their tables.
constexpr int32_t kUnknownType = -1;

// The text of a status code, or nullptr when the code has none.
const char *StatusText(int16_t code);

// The format of the last failure line that completion writes for code
// ("!COM%d: Error %d (%s) @ State=%d" and its kin, filled with the port
// number, the code, its text and the traced state), or nullptr when the
// code's family has none.
const char *FailureLineFormat(int16_t code);

}  // namespace blk

#endif
