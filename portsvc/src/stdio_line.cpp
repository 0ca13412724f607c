// "-": the process's standard input (read) and standard output (write), as
// handed over by a terminal program that runs this one as its transfer
// program. The descriptors are shared with that program, so their flags
// are never changed (O_NONBLOCK would reach the terminal program too).
// What keeps a call from blocking, by kind:
//   - a tty on either descriptor is made raw for the transfer and put back
//     exactly as it was at close; it is also opened once more, by its name
//     and non-blocking (a flag of that new open alone), so that reads and
//     writes on it move as much as the line takes in one call, as on a tty
//     opened by its path;
//   - a socket is read and written with MSG_DONTWAIT, a flag of the call;
//   - a regular file never blocks;
//   - anything else (a pipe, a tty that cannot be opened again) is read and
//     written only after a poll said it will not block. The poll of
//     PortWait counts (pollAnswered): once it reported input, one read of
//     up to the buffer takes what is there without a poll of its own.
// Input that is known to be drained (the last read was short or found
// nothing, or PortWait's poll reported none) is not read again until
// PortWait's poll reports input, or for kDrainedTrustUs at most: a host
// that never waits in PortWait still sees bytes that came since.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "clock.h"
#include "line_backend.h"
#include "portsvc.h"
#include "posix_error.h"

namespace portsvc {

namespace {

// The process has one pair of standard streams; one port at a time uses it.
bool stdioInUse = false;

// How long input found drained is trusted to stay so without a poll: far
// longer than a driver's steps between two waits, far shorter than any
// timer of a protocol.
constexpr uint64_t kDrainedTrustUs = 1000;

enum class Kind { kTty, kPipe, kSocket, kOther };

Kind kindOf(int fd, struct stat &st) {
  if (::isatty(fd)) return Kind::kTty;
  if (S_ISFIFO(st.st_mode)) return Kind::kPipe;
  if (S_ISSOCK(st.st_mode)) return Kind::kSocket;
  return Kind::kOther;
}

// A tty that the transfer made raw, with what to put back.
struct SavedTty {
  int fd = -1;
  termios settings{};
};

// Raw for a binary transfer, keeping what the terminal program chose for
// the line itself (rate, modem control, hardware flow control).
void makeRawKeepingLine(termios &t) {
  tcflag_t line = t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB);
  cfmakeraw(&t);
  t.c_cflag = line | CS8;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

// write() to a pipe with SIGPIPE held back, so that a reader that went
// away makes an EPIPE answer instead of ending the process.
ssize_t writeWithoutSigpipe(int fd, const uint8_t *buffer, size_t count) {
  sigset_t pipeSet;
  sigset_t old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, buffer, count);
  int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    timespec zero{};
    ::sigtimedwait(&pipeSet, nullptr, &zero);  // take away the SIGPIPE this write raised
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// A tty opened once more by its name, without blocking and without
// becoming the controlling terminal, so that writes of any size never block
// and reads need no poll first; -1 when that cannot be done (the name is
// unknown or refused, or names another device by now).
int reopenTty(int fd, const struct stat &st) {
  // A pty master has no name of its own: opening its multiplexer again
  // would make a new pty.
  unsigned int ptyNumber = 0;
  if (::ioctl(fd, TIOCGPTN, &ptyNumber) == 0) return -1;
  const char *name = ::ttyname(fd);
  if (name == nullptr) return -1;
  const int again = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (again < 0) return -1;
  struct stat now {};
  if (::fstat(again, &now) != 0 || !S_ISCHR(now.st_mode) || now.st_rdev != st.st_rdev) {
    ::close(again);
    return -1;
  }
  return again;
}

class StdioLine final : public LineBackend {
 public:
  StdioLine(Kind in, Kind out, bool inRegular, bool outTcp, SavedTty a, SavedTty b, int inTty,
            int outTty)
      : in_(in),
        out_(out),
        inRegular_(inRegular),
        outTcp_(outTcp),
        saved_{a, b},
        inTty_(inTty),
        outTty_(outTty) {}
  ~StdioLine() override { close(); }

  int32_t readSome(uint8_t *buffer, int32_t max, LineError &error) override {
    if (gone_) return PORT_ERR_HARDWARE;
    if (max <= 0 || closed_) return 0;
    // Known to find nothing: no call (see the top).
    if (drainedUntilUs_ != 0) {
      if (microsNow() < drainedUntilUs_) return 0;
      drainedUntilUs_ = 0;
    }
    ssize_t n = 0;
    if (inTty_ >= 0) {
      n = ::read(inTty_, buffer, static_cast<size_t>(max));
    } else if (in_ == Kind::kSocket) {
      n = ::recv(kIn, buffer, static_cast<size_t>(max), MSG_DONTWAIT);
    } else {
      if (!inRegular_) {
        // A poll that reported input (PortWait's, or this one) allows
        // exactly one read that does not block; the read takes what is
        // there, up to the buffer.
        int revents = inAnswer_;
        inAnswer_ = 0;
        if (revents == 0) revents = pollOne(kIn, POLLIN, 0);
        if (revents < 0) return systemError("poll standard input", errno, error);
        if ((revents & POLLNVAL) != 0) return gone("standard input is not open", error);
        if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return drained();
      }
      n = ::read(kIn, buffer, static_cast<size_t>(max));
    }
    if (n > 0) {
      if (n < max && !inRegular_) drained();
      return static_cast<int32_t>(n);
    }
    if (n == 0) return gone("end of standard input", error);
    if (wouldBlock(errno)) return drained();
    return failed("read standard input", errno, error);
  }

  int32_t writeSome(const uint8_t *buffer, int32_t count, LineError &error) override {
    if (gone_) return PORT_ERR_HARDWARE;
    if (count <= 0 || closed_) return 0;
    if (outTty_ >= 0) {
      ssize_t n = ::write(outTty_, buffer, static_cast<size_t>(count));
      if (n >= 0) return static_cast<int32_t>(n);
      if (wouldBlock(errno)) return 0;
      return failed("write standard output", errno, error);
    }
    if (out_ == Kind::kSocket) {
      ssize_t n = ::send(kOut, buffer, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<int32_t>(n);
      if (wouldBlock(errno)) return 0;
      return failed("write standard output", errno, error);
    }
    if (out_ == Kind::kOther) {  // a file or a device that does not hold writes back
      ssize_t n = ::write(kOut, buffer, static_cast<size_t>(count));
      if (n >= 0) return static_cast<int32_t>(n);
      if (wouldBlock(errno)) return 0;
      return failed("write standard output", errno, error);
    }
    // A pipe takes PIPE_BUF bytes without blocking once poll says it can
    // take any; a tty promises only one byte.
    const int32_t piece = out_ == Kind::kPipe ? PIPE_BUF : 1;
    int32_t written = 0;
    while (written < count) {
      // PortWait's poll, when it just reported room, allows the first piece.
      int revents = written == 0 ? outAnswer_ : 0;
      outAnswer_ = 0;
      if (revents == 0) revents = pollOne(kOut, POLLOUT, 0);
      if (revents < 0) return systemError("poll standard output", errno, error);
      if ((revents & POLLNVAL) != 0) return gone("standard output is not open", error);
      if ((revents & (POLLERR | POLLHUP)) != 0 && (revents & POLLOUT) == 0)
        return written > 0 ? written : gone("standard output was hung up", error);
      if ((revents & POLLOUT) == 0) break;
      int32_t chunk = count - written < piece ? count - written : piece;
      ssize_t n = out_ == Kind::kPipe
                      ? writeWithoutSigpipe(kOut, buffer + written, static_cast<size_t>(chunk))
                      : ::write(kOut, buffer + written, static_cast<size_t>(chunk));
      if (n < 0) {
        if (wouldBlock(errno)) break;
        if (written > 0) break;  // report the failure on the next call
        return failed("write standard output", errno, error);
      }
      written += static_cast<int32_t>(n);
      if (n < chunk) break;
    }
    return written;
  }

  bool sendReady() override { return true; }

  // Kept for the next read or write of a descriptor that is polled first
  // (PortWait moves the line right after). Only a sharer of the line that
  // reads or writes it in between could make the answer stale, as with a
  // poll of our own just before the call.
  void pollAnswered(int fd, short events, short revents) override {
    if (fd == pollDescriptor() && (events & POLLIN) != 0) {
      const int input = revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL);
      if (input == 0) {
        drained();  // a wait that reported no input
      } else {
        drainedUntilUs_ = 0;
        if (inTty_ < 0) inAnswer_ = input;
      }
    }
    if (fd == kOut && outTty_ < 0) outAnswer_ = revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL);
  }

  int pollDescriptor() const override { return inTty_ >= 0 ? inTty_ : kIn; }

  int writeDescriptor() const override { return outTty_ >= 0 ? outTty_ : kOut; }

  int16_t drain(int32_t timeoutMs, LineError &error) override {
    if (gone_ || closed_) return 0;
    // Bytes in a pipe or a local socket stay there for the reader after we
    // let go; a tty or a TCP connection still has to send them.
    if (out_ == Kind::kTty || outTcp_)
      return waitOutputQueueEmpty(writeDescriptor(), timeoutMs, "standard output", error);
    return 0;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // The descriptors belong to the process: put the ttys back, keep them
    // open; only the second opens of the ttys are closed.
    for (SavedTty &s : saved_) {
      if (s.fd >= 0) ::tcsetattr(s.fd, TCSANOW, &s.settings);
      s.fd = -1;
    }
    if (outTty_ >= 0 && outTty_ != inTty_) ::close(outTty_);
    if (inTty_ >= 0) ::close(inTty_);
    inTty_ = outTty_ = -1;
    stdioInUse = false;
  }

 private:
  static constexpr int kIn = STDIN_FILENO;
  static constexpr int kOut = STDOUT_FILENO;

  // Input is known to be drained for now; answers 0, the bytes read.
  int32_t drained() {
    drainedUntilUs_ = microsNow() + kDrainedTrustUs;
    return 0;
  }

  int16_t gone(const char *why, LineError &error) {
    gone_ = true;
    return textError(PORT_ERR_HARDWARE, why, error);
  }

  int32_t failed(const char *what, int err, LineError &error) {
    int16_t code = transferError(what, err, error);
    if (code == PORT_ERR_HARDWARE) gone_ = true;
    return code;
  }

  Kind in_;
  Kind out_;
  bool inRegular_;
  bool outTcp_;
  SavedTty saved_[2];
  int inTty_;   // the tty on standard input opened again, or -1
  int outTty_;  // the tty on standard output opened again (may be inTty_), or -1
  bool gone_ = false;
  bool closed_ = false;
  int inAnswer_ = 0;             // what PortWait's poll reported on standard input, not yet used
  int outAnswer_ = 0;            // the same for standard output
  uint64_t drainedUntilUs_ = 0;  // input known drained until then (steadyMicros), or 0
};

// Makes the tty on fd raw, keeping what was there in saved.
int16_t makeTtyRaw(int fd, const char *name, SavedTty &saved, LineError &error) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return systemError(std::string("tcgetattr ") + name, errno, error);
  saved.fd = fd;
  saved.settings = t;
  makeRawKeepingLine(t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno;
    saved.fd = -1;
    return systemError(std::string("tcsetattr ") + name, err, error);
  }
  return 0;
}

}  // namespace

std::unique_ptr<LineBackend> openStdio(int16_t &code, LineError &error) {
  if (stdioInUse) {
    code = textError(PORT_ERR_ALREADY_OPEN,
                     "standard input and output are already open on another port", error);
    return nullptr;
  }
  struct stat inStat {};
  struct stat outStat {};
  if (::fstat(STDIN_FILENO, &inStat) != 0) {
    code = systemError("standard input", errno, error);
    return nullptr;
  }
  if (::fstat(STDOUT_FILENO, &outStat) != 0) {
    code = systemError("standard output", errno, error);
    return nullptr;
  }
  Kind in = kindOf(STDIN_FILENO, inStat);
  Kind out = kindOf(STDOUT_FILENO, outStat);

  bool outTcp = false;
  if (out == Kind::kSocket) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0)
      outTcp = domain == AF_INET || domain == AF_INET6;
  }

  SavedTty inTty;
  SavedTty outTty;
  if (in == Kind::kTty) {
    code = makeTtyRaw(STDIN_FILENO, "standard input", inTty, error);
    if (code != 0) return nullptr;
  }
  bool sameTty = in == Kind::kTty && out == Kind::kTty && inStat.st_rdev == outStat.st_rdev;
  if (out == Kind::kTty && !sameTty) {
    code = makeTtyRaw(STDOUT_FILENO, "standard output", outTty, error);
    if (code != 0) {
      if (inTty.fd >= 0) ::tcsetattr(inTty.fd, TCSANOW, &inTty.settings);
      return nullptr;
    }
  }
  const int inAgain = in == Kind::kTty ? reopenTty(STDIN_FILENO, inStat) : -1;
  const int outAgain =
      out != Kind::kTty ? -1
                        : (sameTty && inAgain >= 0 ? inAgain : reopenTty(STDOUT_FILENO, outStat));
  stdioInUse = true;
  code = 0;
  error = LineError{};
  return std::make_unique<StdioLine>(in, out, S_ISREG(inStat.st_mode), outTcp, inTty, outTty,
                                     inAgain, outAgain);
}

}  // namespace portsvc
