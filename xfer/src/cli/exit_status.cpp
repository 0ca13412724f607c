#include "cli/exit_status.h"

#include "display/progress.h"

namespace xfer {

namespace {
std::string g_lastUsageError;
}  // namespace

int UsageError(const std::string &text) {
  PrintError("xfer: " + text + "\n");
  g_lastUsageError = text;
  return kExitUsage;
}

void UsageLine(const std::string &text) {
  PrintError(text + "\n");
  g_lastUsageError = text;
}

const std::string &LastUsageError() { return g_lastUsageError; }

}  // namespace xfer
