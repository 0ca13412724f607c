// A tty named by its path: a serial port (/dev/ttyS0, /dev/ttyUSB0) or a
// pty slave (/dev/pts/4). Opened without becoming the controlling terminal
// and non-blocking; set to raw 8N1 at the asked rate unless the rate is 0;
// the settings found at open are put back at close. The line is locked in
// both ways terminal programs lock one (flock and a lock file) while open.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "line_backend.h"
#include "portsvc.h"
#include "posix_error.h"
#include "tty_lock.h"

namespace portsvc {

namespace {

struct RateName {
  int32_t rate;
  speed_t code;
};

// The rates that termios can name.
constexpr RateName kRates[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool rateCode(int32_t rate, speed_t &code) {
  for (const RateName &r : kRates) {
    if (r.rate == rate) {
      code = r.code;
      return true;
    }
  }
  return false;
}

// Raw 8N1: no line editing, echo, signals or output processing, no
// software flow control in the driver (the engines send XON/XOFF
// themselves when they want it), the modem lines ignored for opening.
void makeRaw(termios &t) {
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

class TtyLine final : public LineBackend {
 public:
  TtyLine(int fd, std::string path, const termios &saved, bool changed, std::string lockFile)
      : fd_(fd),
        path_(std::move(path)),
        saved_(saved),
        changed_(changed),
        lockFile_(std::move(lockFile)) {}
  ~TtyLine() override { close(); }

  int32_t readSome(uint8_t *buffer, int32_t max, LineError &error) override {
    if (gone_) return PORT_ERR_HARDWARE;
    if (max <= 0) return 0;
    ssize_t n = ::read(fd_, buffer, static_cast<size_t>(max));
    if (n > 0) return static_cast<int32_t>(n);
    if (n < 0 && wouldBlock(errno)) return 0;
    if (n < 0) {
      int16_t code = transferError("read " + path_, errno, error);
      if (code == PORT_ERR_HARDWARE) gone_ = true;
      return code;
    }
    // read() answers 0 both for a hung-up line and, with VMIN 0 settings
    // that baud 0 may have left in place, for "nothing there": ask poll.
    int revents = pollOne(fd_, POLLIN, 0);
    if (revents > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return lineGone(error);
    if (revents < 0) return systemError("poll " + path_, errno, error);
    return 0;
  }

  int32_t writeSome(const uint8_t *buffer, int32_t count, LineError &error) override {
    if (gone_) return PORT_ERR_HARDWARE;
    if (count <= 0) return 0;
    ssize_t n = ::write(fd_, buffer, static_cast<size_t>(count));
    if (n >= 0) return static_cast<int32_t>(n);
    if (wouldBlock(errno)) return 0;
    int16_t code = transferError("write " + path_, errno, error);
    if (code == PORT_ERR_HARDWARE) gone_ = true;
    return code;
  }

  bool sendReady() override {
    if (!hardwareFlow_ || gone_) return true;
    int lines = 0;
    // A line whose modem lines cannot be read any more lets the write
    // itself report what happened.
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) return true;
    return (lines & TIOCM_CTS) != 0;
  }

  int pollDescriptor() const override { return fd_; }

  bool shortReadMeansEmpty() const override { return true; }

  int16_t drain(int32_t timeoutMs, LineError &error) override {
    if (gone_ || fd_ < 0) return 0;
    int16_t code = waitOutputQueueEmpty(fd_, timeoutMs, path_, error);
    if (code != 0) return code;
#ifdef TIOCSERGETLSR
    // A UART may still hold bytes in its FIFO and shift register once the
    // driver's queue is empty; wait for the transmitter to be empty where
    // the driver can tell, briefly (a FIFO's worth of bytes).
    for (int i = 0; i < 50; ++i) {
      unsigned int lsr = 0;
      if (::ioctl(fd_, TIOCSERGETLSR, &lsr) != 0 || (lsr & TIOCSER_TEMT) != 0) break;
      ::poll(nullptr, 0, 2);
    }
#endif
    return 0;
  }

  int16_t setHardwareFlow(bool on, LineError &error) override {
    if (gone_) return PORT_ERR_HARDWARE;
    if (on) {
      int lines = 0;
      if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
        int err = errno;
        textError(PORT_ERR_RANGE, path_ + ": the device has no modem control lines (RTS/CTS)",
                  error);
        error.code = err;
        return PORT_ERR_RANGE;
      }
    }
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return systemError("tcgetattr " + path_, errno, error);
    if (on)
      t.c_cflag |= CRTSCTS;
    else
      t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    changed_ = true;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return systemError("tcsetattr " + path_, errno, error);
    termios check{};
    if (::tcgetattr(fd_, &check) != 0) return systemError("tcgetattr " + path_, errno, error);
    if (((check.c_cflag & CRTSCTS) != 0) != on)
      return textError(PORT_ERR_RANGE, path_ + ": the driver does not do RTS/CTS flow control",
                       error);
    hardwareFlow_ = on;
    return 0;
  }

  void close() override {
    if (fd_ < 0) return;
    // Put back what open found. TCSANOW: the drain has already waited for
    // the output, and TCSADRAIN could wait without bound on a stopped line.
    if (changed_) ::tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
    fd_ = -1;
    dropTtyLock(lockFile_);
  }

 private:
  int16_t lineGone(LineError &error) {
    gone_ = true;
    return textError(PORT_ERR_HARDWARE, path_ + ": the line was hung up", error);
  }

  int fd_;
  std::string path_;
  termios saved_;
  bool changed_;
  std::string lockFile_;  // the lock file made at open, or empty
  bool hardwareFlow_ = false;
  bool gone_ = false;
};

// Closes fd on every early return of openTty.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

std::unique_ptr<LineBackend> openTty(const std::string &path, int32_t baud, int16_t &code,
                                     LineError &error) {
  speed_t speed = B0;
  if (baud < 0 || (baud > 0 && !rateCode(baud, speed))) {
    code = textError(PORT_ERR_BAUD,
                     path + ": " + std::to_string(baud) +
                         " bits per second is not a rate this line can be set to",
                     error);
    return nullptr;
  }

  FdGuard fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) {
    code = systemError("open " + path, errno, error);
    return nullptr;
  }
  termios saved{};
  if (::tcgetattr(fd.fd, &saved) != 0) {
    int err = errno;
    code = err == ENOTTY ? textError(PORT_ERR_SYSTEM, path + ": not a terminal device", error)
                         : systemError("tcgetattr " + path, err, error);
    if (err == ENOTTY) error.code = err;
    return nullptr;
  }
  // Another program that has taken the line for itself (many terminal
  // programs lock it this way) keeps it.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
    code = textError(PORT_ERR_SYSTEM, path + ": the line is locked by another program", error);
    error.code = EWOULDBLOCK;
    return nullptr;
  }
  std::string lockFile;
  if ((code = takeTtyLock(path, lockFile, error)) != 0) return nullptr;
  // Dropped on every early return below; the line takes it over at the end.
  struct LockGuard {
    std::string &file;
    ~LockGuard() { dropTtyLock(file); }
  } lockGuard{lockFile};

  if (baud > 0) {
    termios raw = saved;
    makeRaw(raw);
    if (::cfsetispeed(&raw, speed) != 0 || ::cfsetospeed(&raw, speed) != 0) {
      code = textError(PORT_ERR_BAUD,
                       path + ": " + std::to_string(baud) +
                           " bits per second is not a rate this line can be set to",
                       error);
      return nullptr;
    }
    if (::tcsetattr(fd.fd, TCSANOW, &raw) != 0) {
      int err = errno;
      ::tcsetattr(fd.fd, TCSANOW, &saved);
      code = err == EINVAL ? PORT_ERR_BAUD : PORT_ERR_SYSTEM;
      systemError("tcsetattr " + path, err, error);
      return nullptr;
    }
    // tcsetattr succeeds when any part of the change was taken: check that
    // the driver kept the rate and the frame.
    termios now{};
    if (::tcgetattr(fd.fd, &now) != 0 || ::cfgetospeed(&now) != speed ||
        (now.c_cflag & CSIZE) != CS8 || (now.c_cflag & PARENB) != 0) {
      ::tcsetattr(fd.fd, TCSANOW, &saved);
      code = textError(PORT_ERR_BAUD,
                       path + ": the device refused " + std::to_string(baud) +
                           " bits per second, 8 data bits, no parity",
                       error);
      return nullptr;
    }
  }
  code = 0;
  error = LineError{};
  auto line = std::make_unique<TtyLine>(fd.release(), path, saved, baud > 0, lockFile);
  lockFile.clear();
  return line;
}

}  // namespace portsvc
