// How many descriptors the process holds open, to show that a transfer
// leaves none behind: count before, run, count after.
#ifndef XFER_TESTS_SUPPORT_OPEN_DESCRIPTORS_H
#define XFER_TESTS_SUPPORT_OPEN_DESCRIPTORS_H

#include <filesystem>
#include <system_error>

namespace xfer_test {

// The descriptors open now (the one that reads the count included, the same
// on every call).
inline int OpenDescriptorCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace xfer_test

#endif
