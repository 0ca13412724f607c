#include "posix_error.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "clock.h"
#include "portsvc.h"

namespace portsvc {

namespace {

std::string errnoText(int err) { return std::system_category().message(err); }

// Milliseconds left until deadline (on realMilliseconds), never negative.
int32_t msLeft(uint64_t deadline) {
  const uint64_t now = realMilliseconds();
  return now < deadline ? static_cast<int32_t>(deadline - now) : 0;
}

}  // namespace

int16_t systemError(const std::string &context, int err, LineError &error) {
  error.code = err;
  error.text = context + ": " + errnoText(err);
  return PORT_ERR_SYSTEM;
}

int16_t transferError(const std::string &context, int err, LineError &error) {
  error.code = err;
  error.text = context + ": " + errnoText(err);
  switch (err) {
    case EIO:    // a tty that was hung up, a pty whose other side closed
    case ENXIO:  // a device that was unplugged
    case ENODEV:
    case EPIPE:       // nobody reads the far end any more
    case ECONNRESET:  // the peer reset the connection
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:  // keep-alive or retransmission gave up on the peer
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ESHUTDOWN:
      return PORT_ERR_HARDWARE;
    default:
      return PORT_ERR_SYSTEM;
  }
}

int16_t textError(int16_t code, const std::string &text, LineError &error) {
  error.code = 0;
  error.text = text;
  return code;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int pollOne(int fd, short events, int32_t timeoutMs) {
  const uint64_t deadline =
      realMilliseconds() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  int32_t wait = timeoutMs;
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait);
    if (n >= 0) return n == 0 ? 0 : p.revents;
    if (errno != EINTR) return -1;
    wait = timeoutMs < 0 ? -1 : msLeft(deadline);
  }
}

int16_t waitOutputQueueEmpty(int fd, int32_t timeoutMs, const std::string &what, LineError &error) {
  // Real time on purpose: this waits for the hardware or the network, so it
  // must stay bounded even while the tick count is simulated.
  const uint64_t deadline =
      realMilliseconds() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
      int err = errno;
      if (err == ENOTTY || err == EINVAL || err == EOPNOTSUPP) return 0;  // cannot tell
      if (err == EINTR) continue;
      return transferError("output queue of " + what, err, error);
    }
    if (queued <= 0) return 0;
    int32_t left = msLeft(deadline);
    if (left <= 0) {
      error.code = ETIMEDOUT;
      error.text = what + ": " + std::to_string(queued) + " bytes still unsent after " +
                   std::to_string(timeoutMs) + " ms";
      return PORT_ERR_SYSTEM;
    }
    // The kernel offers no wake-up for "output queue empty"; look again
    // after a short real wait.
    ::poll(nullptr, 0, left < 2 ? left : 2);
  }
}

}  // namespace portsvc
