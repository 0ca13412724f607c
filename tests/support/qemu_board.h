// Test fixture: one board running Debian's U-Boot under QEMU, its serial
// port on a pty, for the tests of loads through a boot loader's prompt.
//
//   QemuBoard board;
//   ASSERT_TRUE(board.Start()) << board.Screen();
//   ... xfer load -p board.Device() ...
//   EXPECT_TRUE(board.Alive()) << board.Screen();   // "echo alive" answered
//
// Start launches qemu-system-aarch64 (-machine virt, the qemu_arm64 U-Boot
// as its firmware, -serial pty, no monitor, display or network), opens the
// pty QEMU names, presses Ctrl-C until the prompt "=> " stands (which
// also stops the autoboot), and keeps the pty open so that QEMU never sees
// it hung up while the program under test opens and closes it. The fixture
// reads the pty only in its own calls, never while the program under test
// runs. The destructor kills QEMU (by its pid) and reaps it; a test killed
// on its time limit takes its QEMU with it.
#ifndef XFER_TESTS_SUPPORT_QEMU_BOARD_H
#define XFER_TESTS_SUPPORT_QEMU_BOARD_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "test_files.h"
#include "wait_until.h"

namespace xfer_test {

class QemuBoard {
 public:
  static constexpr const char *kQemu = "/usr/bin/qemu-system-aarch64";
  static constexpr const char *kFirmware = "/usr/lib/u-boot/qemu_arm64/u-boot.bin";

  // QEMU and the firmware are installed.
  static bool Installed() { return ::access(kQemu, X_OK) == 0 && ::access(kFirmware, R_OK) == 0; }

  QemuBoard() = default;
  ~QemuBoard() { Stop(); }
  QemuBoard(const QemuBoard &) = delete;
  QemuBoard &operator=(const QemuBoard &) = delete;

  // Boots the board to its prompt, within limit.
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!dir_.Ok()) return false;
    const std::string log = dir_.File("qemu.txt");
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // QEMU goes with the test, also when a time limit kills the test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execl(kQemu, kQemu, "-machine", "virt", "-cpu", "cortex-a57", "-bios", kFirmware,
              "-display", "none", "-monitor", "none", "-nic", "none", "-serial", "pty",
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    const std::regex named("char device redirected to (/dev/pts/[0-9]+)");
    std::smatch m;
    std::string text;
    if (!WaitUntil(
            [&] {
              text = ReadText(log);
              return std::regex_search(text, m, named);
            },
            limit, std::chrono::milliseconds(10))) {
      screen_ = "QEMU said: " + text;
      return false;
    }
    device_ = m[1];
    fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd_, TCSANOW, &t);
    // Ctrl-C stops the autoboot's countdown; the prompt then stands alone.
    return WaitUntil(
        [&] {
          Type("\x03");
          return WaitFor("=> ", std::chrono::milliseconds(200)) && Quiet();
        },
        limit, std::chrono::milliseconds(0));
  }

  void Stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  // The pty the board's serial port is on, and the fixture's descriptor of
  // it (for a relay in front of the board; the fixture then reads nothing).
  const std::string &Device() const { return device_; }
  int Descriptor() const { return fd_; }

  void Type(const std::string &keys) {
    if (fd_ >= 0) (void)!::write(fd_, keys.data(), keys.size());
  }

  // Reads what the board writes until text stands in what came since the
  // last Mark(), within limit.
  bool WaitFor(const std::string &text, std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
          Drain();
          return screen_.find(text, mark_) != std::string::npos;
        },
        limit, std::chrono::milliseconds(5));
  }

  // Nothing more comes for a tenth of a second.
  bool Quiet() {
    const size_t before = screen_.size();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) Drain();
    return screen_.size() == before;
  }

  // From now on WaitFor looks only at what comes next.
  void Mark() {
    Drain();
    mark_ = screen_.size();
  }

  // At the prompt, the board answers a command: "echo alive" prints alive.
  bool Alive() {
    Mark();
    Type("echo alive\r");
    return WaitFor("\nalive\r\n", std::chrono::seconds(5));
  }

  // Everything the board wrote while the fixture read, and what waits now.
  std::string Screen() {
    Drain();
    return screen_;
  }

 private:
  void Drain() {
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0)
      screen_.append(buf, static_cast<size_t>(n));
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string device_;
  std::string screen_;
  size_t mark_ = 0;
};

}  // namespace xfer_test

#endif
