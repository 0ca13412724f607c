#include "exit_status.h"

#include <cstdio>

namespace xfer {

namespace {
std::string g_lastUsageError;
}  // namespace

int UsageError(const std::string &text) {
  std::fprintf(stderr, "xfer: %s\n", text.c_str());
  g_lastUsageError = text;
  return kExitUsage;
}

void UsageLine(const std::string &text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  g_lastUsageError = text;
}

const std::string &LastUsageError() { return g_lastUsageError; }

}  // namespace xfer
