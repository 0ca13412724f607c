// Waiting on the real clock for something another process or thread does:
// the condition is asked again every few milliseconds, for a bounded time.
// (Timing rules of the engines are tested on the simulated clock instead.)
#ifndef XFER_TESTS_SUPPORT_WAIT_UNTIL_H
#define XFER_TESTS_SUPPORT_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace xfer_test {

// True as soon as done() is; false when it still is not after limit.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace xfer_test

#endif
