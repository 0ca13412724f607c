// One ZMODEM transfer between two programs on a ZmodemLine: xfer or one of
// lrzsz's programs at each end, each on its own real pty. xfer opens its
// pty by path (-p PATH) or has it as standard input and output (-p -, as
// inside a terminal program); lrzsz's programs always have it as standard
// input and output. Every program is started by pid with a hard time limit
// and its standard error is kept for the failure message.
#ifndef XFER_TESTS_ZMODEM_RUN_H
#define XFER_TESTS_ZMODEM_RUN_H

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peer_programs.h"
#include "xfer_process.h"
#include "zmodem_line.h"

namespace xfer_test {

// One end: a program's argv (XFER_BINARY first for xfer) and how it
// reaches its pty.
struct ZmEnd {
  std::vector<std::string> argv;
  bool stdio = true;  // the pty is standard input and output; else -p PATH is added
  bool IsXfer() const { return !argv.empty() && argv[0] == XFER_BINARY; }
};

inline ZmEnd Xfer(std::vector<std::string> args, bool stdio = false) {
  args.insert(args.begin(), XFER_BINARY);
  return {args, stdio};
}
inline ZmEnd Lrzsz(std::vector<std::string> argv) { return {std::move(argv), true}; }

// Both ends of one run, on one line: the sender on pty A, the receiver on B.
class ZmRun {
 public:
  using Seconds = std::chrono::seconds;

  ZmRun(const ZmEnd &sender, const std::string &senderDir, const ZmEnd &receiver,
        const std::string &receiverDir)
      : ends_{sender, receiver}, dirs_{senderDir, receiverDir} {}

  ZmodemLine &line() { return line_; }

  // Starts the receiver, then the sender.
  bool Start(Seconds limit = Seconds(40)) {
    if (!line_.ok() || !line_.Start()) return false;
    return StartEnd(1, line_.b(), limit) && StartEnd(0, line_.a(), limit);
  }
  // Or the sender alone first (as a person starts sz on a far machine
  // before the receive at hand), and the receiver later.
  bool StartSender(Seconds limit = Seconds(40)) {
    if (!line_.ok() || !line_.Start()) return false;
    return StartEnd(0, line_.a(), limit);
  }
  bool StartReceiver(Seconds limit = Seconds(40)) { return StartEnd(1, line_.b(), limit); }
  Child &sender() { return children_[0]; }
  Child &receiver() { return children_[1]; }

  // Waits for both; true when both exited 0. Why not is in Failure().
  bool Finish() {
    status_[0] = children_[0].Wait();
    status_[1] = children_[1].Wait();
    line_.Stop();
    return status_[0] == 0 && status_[1] == 0;
  }
  int SenderStatus() const { return status_[0]; }
  int ReceiverStatus() const { return status_[1]; }

  // Each end's exit status and standard error.
  std::string Failure() const {
    std::string s;
    const char *role[2] = {"sender", "receiver"};
    for (int i = 0; i < 2; ++i)
      s += std::string(role[i]) + " " + ends_[i].argv[0] + " exited " + std::to_string(status_[i]) +
           ", its standard error:\n" + children_[i].Err() + "\n";
    return s;
  }

 private:
  bool StartEnd(int i, PtyPair &pty, Seconds limit) {
    std::vector<std::string> argv = ends_[i].argv;
    if (ends_[i].IsXfer()) {
      const std::string device = ends_[i].stdio ? "-" : pty.path();
      argv.insert(argv.begin() + 2, {"-p", device});
    }
    const int fd = ends_[i].stdio ? pty.slave() : -1;
    return children_[i].Start(argv, dirs_[i], limit, fd, fd);
  }

  ZmEnd ends_[2];
  std::string dirs_[2];
  ZmodemLine line_;
  Child children_[2];
  int status_[2] = {-1, -1};
};

}  // namespace xfer_test

#endif
