// One real line of each transport, for the tests that ask every transport
// the same question: a pty, a TCP connection to a listener of the test's
// own, a remote serial port on a COM port control server of the test's own
// (whose data the test reads and writes as plain bytes), and the process's
// standard input and output over pipes, a socket pair or a pty. The code under test opens the near
// end; the test works the far end.
//
// The standard streams are the process's own, so a body that uses them
// runs in a forked child whose standard input and output are the near end
// (run()). The child holds the far end too, and the parent lets go of its
// copies: closing the far end in the child really ends the line. A body
// answers "" or what went wrong (LINE_CHECK), in a child as in the test's
// own process.
//
//   TransportLine line(GetParam());
//   ASSERT_TRUE(line.ok());
//   EXPECT_EQ(line.run([&]() -> std::string {
//     LINE_CHECK(PortOpen(3, line.device().c_str(), 0) == 0);
//     const lines::FarEnd far = line.connect();
//     ...
//     return "";
//   }), "");
#ifndef TESTS_SUPPORT_LINES_TRANSPORT_H
#define TESTS_SUPPORT_LINES_TRANSPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "lines_child.h"
#include "lines_tcp_listener.h"
#include "pty_pair.h"
#include "rfc2217_fake_server.h"

// In a body: answer where and what failed.
#define LINE_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
  } while (0)

namespace lines {

enum class Transport { kPty, kTcp, kRfc2217, kStdioPipes, kStdioSocketPair, kStdioPty };

inline std::string transportName(Transport t) {
  switch (t) {
    case Transport::kPty:
      return "Pty";
    case Transport::kTcp:
      return "Tcp";
    case Transport::kRfc2217:
      return "Rfc2217";
    case Transport::kStdioPipes:
      return "StdioPipes";
    case Transport::kStdioSocketPair:
      return "StdioSocketPair";
    case Transport::kStdioPty:
      return "StdioPty";
  }
  return "?";
}

inline void PrintTo(Transport t, std::ostream *os) { *os << transportName(t); }

// Names the rows of a table over transports.
inline std::string transportParamName(const testing::TestParamInfo<Transport> &info) {
  return transportName(info.param);
}

// Where the test writes to and reads from the line.
struct FarEnd {
  int write = -1;
  int read = -1;
  bool ok() const { return write >= 0 && read >= 0; }
};

// Options of a line, for the rows that need a full line soon.
struct LineOptions {
  int tcpReceiveBuffer = 0;  // > 0: the listener's sockets take only about this much
  int pipeSize = 0;          // > 0: the standard-output pipe holds only this much
};

class TransportLine {
 public:
  explicit TransportLine(Transport t, LineOptions options = {}) : transport_(t) {
    switch (t) {
      case Transport::kPty:
      case Transport::kStdioPty:
        pty_ = std::make_unique<PtyPair>();
        if (!pty_->ok()) return;
        far_ = {pty_->master(), pty_->master()};
        nearIn_ = nearOut_ = pty_->slave();
        break;
      case Transport::kTcp:
        listener_ = std::make_unique<TcpListener>(options.tcpReceiveBuffer);
        if (!listener_->ok()) return;
        break;  // the far end is known once connected
      case Transport::kRfc2217: {
        FakeRfc2217Server::Script script;
        script.receiveBuffer = options.tcpReceiveBuffer;
        script.plainFarEnd = true;
        server_ = std::make_unique<FakeRfc2217Server>(script);
        if (!server_->ok()) return;
        break;
      }
      case Transport::kStdioPipes: {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
          ::close(in[0]);
          ::close(in[1]);
          return;
        }
        nearIn_ = in[0];
        far_.write = in[1];
        far_.read = out[0];
        nearOut_ = out[1];
        if (options.pipeSize > 0) ::fcntl(nearOut_, F_SETPIPE_SZ, options.pipeSize);
        break;
      }
      case Transport::kStdioSocketPair: {
        int s[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return;
        far_ = {s[0], s[0]};
        nearIn_ = nearOut_ = s[1];
        break;
      }
    }
    ok_ = true;
  }
  ~TransportLine() {
    closePeer();
    if (!pty_) closeOwn();
  }
  TransportLine(const TransportLine &) = delete;
  TransportLine &operator=(const TransportLine &) = delete;

  bool ok() const { return ok_; }
  Transport transport() const { return transport_; }
  bool standardStreams() const {
    return transport_ == Transport::kStdioPipes || transport_ == Transport::kStdioSocketPair ||
           transport_ == Transport::kStdioPty;
  }
  // Whether the near end is a terminal.
  bool terminal() const { return pty_ != nullptr; }

  // What opens the near end: the pty slave's path, socket://127.0.0.1:PORT,
  // rfc2217://127.0.0.1:PORT or "-" for the standard streams.
  std::string device() const {
    if (transport_ == Transport::kPty) return pty_->path();
    if (transport_ == Transport::kTcp) return listener_->device();
    if (transport_ == Transport::kRfc2217) return server_->device();
    return "-";
  }
  // The pty pair of kPty and kStdioPty (the test's slave descriptor shows
  // the settings the code under test left).
  PtyPair &pty() { return *pty_; }
  TcpListener &listener() { return *listener_; }

  // Once the near end is open: the far end. A TCP line takes the next
  // connection (the one before is closed); an invalid end when none came.
  FarEnd connect(int timeoutMs = 5000) {
    if (transport_ == Transport::kRfc2217) {
      plain_ = server_->plainEnd(timeoutMs);  // the server's to close
      return {plain_, plain_};
    }
    if (transport_ != Transport::kTcp) return far_;
    closePeer();
    peer_ = listener_->accept(timeoutMs);
    return {peer_, peer_};
  }

  // The line goes away under the near end: the far end closes (and a pty's
  // slave descriptor of the test's own).
  void hangUp() {
    if (transport_ == Transport::kRfc2217) {
      // The server hangs up once what the far end wrote has gone out.
      if (plain_ >= 0) ::shutdown(plain_, SHUT_WR);
    } else if (transport_ == Transport::kTcp) {
      closePeer();
    } else if (pty_) {
      pty_->closeSlave();
      pty_->closeMaster();
    } else {
      closeFd(far_.write);
      if (far_.read == far_.write) far_.read = -1;
      closeFd(far_.read);
    }
  }
  // The far end stops reading for good (a pipe's or socket's reader goes).
  void closeFarRead() {
    closeFd(far_.read);
    if (far_.write == far_.read) far_.write = -1;
  }

  // Runs body: here, or for the standard streams in a child (see the top).
  // Answers body's answer, or what became of the child.
  std::string run(const std::function<std::string()> &body) {
    if (!standardStreams()) return body();
    // The child starts on its body only once the parent has let go of its
    // copies (an end of file on this pipe): a reader or writer the parent
    // still held would hide the line's end from the body.
    int letGo[2];
    if (::pipe2(letGo, O_CLOEXEC) != 0) return "pipe failed";
    pid_t child = forkChild([&]() -> int {
      ::close(letGo[1]);
      char c;
      while (::read(letGo[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::close(letGo[0]);
      ::dup2(nearIn_, STDIN_FILENO);
      ::dup2(nearOut_, STDOUT_FILENO);
      if (!pty_) {
        ::close(nearIn_);
        if (nearOut_ != nearIn_) ::close(nearOut_);
      }
      const std::string failed = body();
      if (failed.empty()) return 0;
      std::fprintf(stderr, "in the child: %s\n", failed.c_str());
      return 1;
    });
    ::close(letGo[0]);
    if (child < 0) {
      ::close(letGo[1]);
      return "fork failed";
    }
    // Only the child holds the far end now.
    if (pty_) {
      pty_->closeMaster();
    } else {
      closeOwn();
    }
    ::close(letGo[1]);
    const int rc = waitChild(child, 20000);
    return rc == 0 ? "" : "the child ended with " + std::to_string(rc) + " (its reasons above)";
  }

 private:
  static void closeFd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void closePeer() { closeFd(peer_); }
  // The descriptors of pipes and socket pairs (a pty pair closes its own).
  void closeOwn() {
    if (far_.read == far_.write) far_.read = -1;
    if (nearOut_ == nearIn_) nearOut_ = -1;
    if (transport_ == Transport::kTcp) return;
    for (int *fd : {&far_.write, &far_.read, &nearIn_, &nearOut_}) closeFd(*fd);
  }

  Transport transport_;
  bool ok_ = false;
  std::unique_ptr<PtyPair> pty_;
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<FakeRfc2217Server> server_;
  int plain_ = -1;  // the far end of the server's latest connection
  FarEnd far_;
  int nearIn_ = -1, nearOut_ = -1;
  int peer_ = -1;
};

}  // namespace lines

#endif
