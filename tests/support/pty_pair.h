// A pseudo-terminal pair for tests: the master stands for the far end of a
// serial line, the slave path is what the code under test opens.
#ifndef TESTS_SUPPORT_PTY_PAIR_H
#define TESTS_SUPPORT_PTY_PAIR_H

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

// kAsOpened leaves the slave as the system makes it (cooked, echoing);
// kRaw makes it raw at 115200 bits per second, the programs' default rate,
// so that two programs setting the line up at once agree on every setting.
enum class PtyMode { kAsOpened, kRaw };

class PtyPair {
 public:
  // Opens a master and its slave. The test keeps a slave descriptor of its
  // own (to look at the slave's settings, and so that the line never reads
  // as hung up between the opens of the code under test) unless it closes
  // it.
  explicit PtyPair(PtyMode mode = PtyMode::kAsOpened) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (mode == PtyMode::kRaw && slave_ >= 0 && ::tcgetattr(slave_, &t) == 0) {
      ::cfmakeraw(&t);
      ::cfsetspeed(&t, B115200);
      ::tcsetattr(slave_, TCSANOW, &t);
    }
  }
  ~PtyPair() {
    closeMaster();
    closeSlave();
  }
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string &path() const { return path_; }

  // The slave's settings, as the code under test sees them.
  termios slaveSettings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

  void closeMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void closeSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Every field of two termios records, speeds included.
inline bool sameTermios(const termios &a, const termios &b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag || cfgetispeed(&a) != cfgetispeed(&b) ||
      cfgetospeed(&a) != cfgetospeed(&b))
    return false;
  for (unsigned i = 0; i < NCCS; ++i)
    if (a.c_cc[i] != b.c_cc[i]) return false;
  return true;
}

#endif
