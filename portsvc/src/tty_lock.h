// The lock-file convention that terminal programs share for a tty: a file
// LCK..NAME in the lock folder (/run/lock unless told otherwise)
// holding the holder's process id as ten ASCII columns and a newline.
#ifndef PORTSVC_TTY_LOCK_H
#define PORTSVC_TTY_LOCK_H

#include <cstdint>
#include <string>

#include "line_backend.h"

namespace portsvc {

// Sets the folder where lock files are looked for and made; null or empty
// puts back the default: XFER_LOCK_DIR from the environment, else
// /run/lock.
void setLockFolder(const char *folder);

// Takes the lock file of the tty at path for this process. A lock held by a
// running process refuses the line (PORT_ERR_SYSTEM, its process id in the
// text); one whose process is gone is removed and taken. Answers 0 with
// made set to the file made, or empty when the folder cannot hold one
// (missing, not writable): the line is then opened without, as other
// programs do.
int16_t takeTtyLock(const std::string &path, std::string &made, LineError &error);

// Removes a lock file that takeTtyLock made (nothing for an empty name).
void dropTtyLock(const std::string &made);

}  // namespace portsvc

#endif
