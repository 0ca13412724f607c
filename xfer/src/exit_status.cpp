/*
 * Prints an error and answers kExitUsage, so callers can return it directly.
 */
#include "exit_status.h"

#include <cstdio>

namespace xfer {

int UsageError(const std::string &text) {
  std::fprintf(stderr, "xfer: %s\n", text.c_str());
  return kExitUsage;
}

}  // namespace xfer
