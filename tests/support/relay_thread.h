// The thread of a test relay that copies bytes between descriptors, and the
// pipe that wakes it to stop. The relay's loop polls WakeFd() beside its
// own descriptors and hands that entry to Woken(); Stop() wakes the loop
// and waits for it to end. A stopped relay may go on for kGraceMs to pass
// on what it holds (Ended(idle)).
#ifndef XFER_TESTS_SUPPORT_RELAY_THREAD_H
#define XFER_TESTS_SUPPORT_RELAY_THREAD_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

namespace xfer_test {

class RelayThread {
 public:
  static constexpr int kGraceMs = 200;

  RelayThread() = default;
  ~RelayThread() { Stop(); }
  RelayThread(const RelayThread &) = delete;
  RelayThread &operator=(const RelayThread &) = delete;

  // Makes fds and the wake pipe non-blocking and runs run() on the thread.
  // False when no pipe can be had.
  bool Start(std::initializer_list<int> fds, std::function<void()> run) {
    if (::pipe(wake_) != 0) return false;
    for (int fd : fds) NonBlocking(fd);
    for (int fd : wake_) NonBlocking(fd);
    stopping_ = false;
    thread_ = std::thread(std::move(run));
    return true;
  }

  // Wakes the loop to stop, waits for it to end and closes the pipe.
  void Stop() {
    if (thread_.joinable()) {
      const char c = 'x';
      (void)!::write(wake_[1], &c, 1);
      thread_.join();
    }
    for (int &fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  int WakeFd() const { return wake_[0]; }

  // The loop's polled entry for WakeFd(): true when it asks the relay to
  // stop (its byte taken), and the grace begins.
  bool Woken(const pollfd &wake) {
    if (!(wake.revents & POLLIN)) return false;
    char c;
    while (::read(wake_[0], &c, 1) > 0) {
    }
    stopping_ = true;
    stopAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMs);
    return true;
  }

  // Whether the loop ends: it was asked to stop, and it holds nothing more
  // (idle) or its grace has passed.
  bool Ended(bool idle) const {
    return stopping_ && (idle || std::chrono::steady_clock::now() > stopAt_);
  }

  // A master whose slave nobody holds polls as hung up: rather than spin,
  // the loop waits a millisecond (or for the stop).
  void PauseOnHangup() const {
    pollfd stop{wake_[0], POLLIN, 0};
    ::poll(&stop, 1, 1);
  }

 private:
  static void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

  int wake_[2] = {-1, -1};
  std::thread thread_;
  bool stopping_ = false;  // the thread's own
  std::chrono::steady_clock::time_point stopAt_;
};

}  // namespace xfer_test

#endif
