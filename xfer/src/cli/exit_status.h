// The program's exit statuses and the one way a command reports a usage
// error.
#ifndef XFER_EXIT_STATUS_H
#define XFER_EXIT_STATUS_H

#include <string>

namespace xfer {

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,  // a transfer failed
  kExitUsage = 2,   // something was wrong before any transfer started
};
// A run ended by a signal exits with 128 + the signal's number
// (ExitStatusForSignal in engine.h): 130, 143 or 129.

// Prints "xfer: TEXT" on standard error and answers kExitUsage. The text
// is kept for the report (LastUsageError).
int UsageError(const std::string &text);

// Prints TEXT, a line that names its own subject ("DEV: cannot open: ..."),
// on standard error and keeps it as UsageError does.
void UsageLine(const std::string &text);

// The text of the last usage error, "" when there was none.
const std::string &LastUsageError();

}  // namespace xfer

#endif
