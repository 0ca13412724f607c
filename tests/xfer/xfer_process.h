// Test helpers for running the xfer program: a child process with a hard
// time limit, and a reader that collects what a program writes to a
// terminal.
//
// Every process started here is remembered by its pid and, at the latest
// in the destructor, killed with SIGKILL and reaped (by pid, never by name).
#ifndef XFER_TESTS_XFER_PROCESS_H
#define XFER_TESTS_XFER_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "test_files.h"
#include "wait_until.h"

namespace xfer_test {

// Collects everything written to a pty master in a thread (so the writer
// never blocks on a full pty).
class PtyReader {
 public:
  explicit PtyReader(int master) : fd_(master) {
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
          ssize_t n = ::read(fd_, buf, sizeof buf);
          if (n > 0) {
            std::lock_guard<std::mutex> g(m_);
            text_.append(buf, static_cast<size_t>(n));
          }
        }
      }
    });
  }
  ~PtyReader() {
    stop_ = true;
    thread_.join();
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(m_);
    return text_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string text_;
  std::thread thread_;
};

// One child process with a hard time limit.
class Child {
 public:
  using Clock = std::chrono::steady_clock;
  Child() = default;
  ~Child() { Kill(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Starts argv in dir. stdinFd/stdoutFd/stderrFd: descriptors to give the
  // child (-1: /dev/null for input, a file in dir for output and errors).
  bool Start(const std::vector<std::string> &argv, const std::string &dir,
             std::chrono::seconds limit, int stdinFd = -1, int stdoutFd = -1, int stderrFd = -1) {
    static int serial = 0;
    ++serial;
    outPath_ = dir + "/stdout-" + std::to_string(serial) + ".txt";
    errPath_ = dir + "/stderr-" + std::to_string(serial) + ".txt";
    int in = stdinFd >= 0 ? ::dup(stdinFd) : ::open("/dev/null", O_RDONLY);
    int out = stdoutFd >= 0 ? ::dup(stdoutFd)
                            : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = stderrFd >= 0 ? ::dup(stderrFd)
                            : ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::vector<char>> store;
    std::vector<char *> cargv;
    for (const auto &a : argv) store.emplace_back(a.begin(), a.end()), store.back().push_back('\0');
    for (auto &s : store) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      if (ownGroup_) ::setpgid(0, 0);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    pid_ = pid;
    deadline_ = Clock::now() + limit;
    return true;
  }

  bool Running() {
    Poll();
    return pid_ > 0;
  }

  // Waits for the exit, at most until the time limit (then kills). Answers
  // the exit status, 128 + signal for a death by signal, -1 when killed
  // for running too long.
  int Wait() {
    if (!WaitUntil([this] { return !Running(); }, TimeLeft(), std::chrono::milliseconds(5))) {
      Kill();
      return -1;
    }
    return status_;
  }

  pid_t Pid() const { return pid_; }

  // The next Start puts the child into a process group of its own (as a
  // shell job is), so that a signal can reach the process and then its
  // group, as timeout(1) sends it.
  void OwnGroup() { ownGroup_ = true; }
  void SignalGroup(int sig) {
    if (pid_ > 0) ::kill(-pid_, sig);
  }

  // Waits until the process holds path open (it has opened its line).
  bool WaitForOpen(const std::string &path) {
    return WaitUntil([&] { return !Running() || HoldsOpen(path); }, TimeLeft()) && Running();
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = -1;
  }

  std::string Err() const { return ReadText(errPath_); }
  std::string Out() const { return ReadText(outPath_); }

  // Whether a capture into file (in folder) on line has begun: the engine
  // holds the private file beside it open, and the line with it. The
  // program makes that file before it opens the line (and holds it open
  // for an instant then), and the engine opens it again only after it has
  // emptied the line's queue: only what comes after that is captured.
  bool CaptureHasBegun(const std::string &folder, const std::string &file,
                       const std::string &line) const {
    if (!HoldsOpen(line)) return false;
    for (const std::string &n : ListFolder(folder))
      if (n.rfind("." + file + ".xfer-capture-", 0) == 0 && HoldsOpen(folder + "/" + n))
        return true;
    return false;
  }

  // Whether one of the process's descriptors is path.
  bool HoldsOpen(const std::string &path) const {
    const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
    for (const std::string &fd : ListFolder(fdDir)) {
      char target[512];
      const ssize_t n = ::readlink((fdDir + "/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    return false;
  }

 private:
  std::chrono::milliseconds TimeLeft() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  void Poll() {
    if (pid_ <= 0) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int status_ = -1;
  bool ownGroup_ = false;
  Clock::time_point deadline_{};
  std::string outPath_, errPath_;
};

// Runs xfer with args in dir to its end and answers its exit status.
inline int RunXfer(const std::vector<std::string> &args, const std::string &dir,
                   std::string *err = nullptr, std::string *out = nullptr,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> argv = {XFER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c;
  if (!c.Start(argv, dir, limit)) return -2;
  int rc = c.Wait();
  if (err) *err = c.Err();
  if (out) *out = c.Out();
  return rc;
}

inline std::vector<std::string> XferArgv(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {XFER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace xfer_test

#endif
