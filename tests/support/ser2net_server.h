// A ser2net process of the test's own that serves one tty through a Telnet
// COM port control (RFC 2217) accepter on a free loopback port: the far
// machine of an rfc2217:// line. It runs in the foreground without UUCP
// locks, with its configuration on the command line, its pid file and
// standard error in the test's folder. It is ended by its pid (SIGTERM,
// then SIGKILL) and reaped at the latest in the destructor.
#ifndef TESTS_SUPPORT_SER2NET_SERVER_H
#define TESTS_SUPPORT_SER2NET_SERVER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lines_tcp_listener.h"
#include "wait_until.h"

namespace lines {

class Ser2netServer {
 public:
  static constexpr const char *kProgram = "/usr/sbin/ser2net";
  static bool Installed() { return ::access(kProgram, X_OK) == 0; }

  Ser2netServer() = default;
  ~Ser2netServer() { Stop(); }
  Ser2netServer(const Ser2netServer &) = delete;
  Ser2netServer &operator=(const Ser2netServer &) = delete;

  // Starts ser2net for tty and waits, at most timeoutMs, until it listens.
  // A port that another program took in the meantime is given up for
  // another one. False when it never listened (nothing is left running).
  bool Start(const std::string &tty, const std::string &workDir, int timeoutMs = 5000) {
    errPath_ = workDir + "/ser2net-stderr.txt";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = refusedPort();
      if (Launch(tty, workDir) && WaitListening(deadline)) return true;
      Stop();
    }
    return false;
  }

  std::string Device() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && !Reaped(); ++i) ::poll(nullptr, 0, 10);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

  std::string ErrorOutput() const {
    std::ifstream f(errPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  bool Launch(const std::string &tty, const std::string &workDir) {
    // '#' stands for a new line in a -Y configuration.
    const std::string config = "connection: &line#  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                               std::to_string(port_) + "#  connector: serialdev," + tty +
                               ",115200n81,local";
    std::vector<std::string> args = {kProgram, "-n",  "-u", "-P", workDir + "/ser2net.pid",
                                     "-Y",     config};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      if (errFd >= 0) ::dup2(errFd, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);  // none of the test's lines
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (errFd >= 0) ::close(errFd);
    pid_ = pid;
    return pid > 0;
  }

  // True once the program has ended (it is then reaped).
  bool Reaped() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // Looks for the listening socket in the kernel's table instead of
  // connecting: a probe connection would open the tty on the far side.
  bool WaitListening(std::chrono::steady_clock::time_point deadline) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port_);
    auto listening = [&] {
      std::ifstream table("/proc/net/tcp");
      std::string line;
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;  // 0A: LISTEN
      }
      return false;
    };
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return xfer_test::WaitUntil([&] { return listening() || Reaped(); }, left) && pid_ > 0 &&
           listening();
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string errPath_;
};

}  // namespace lines

#endif
