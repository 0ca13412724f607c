// The real lines through the public operations: a pty, a loopback TCP
// bridge of the test's own, and the standard streams (in a forked child,
// over pipes or a pty).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <portsvc.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lines_child.h"
#include "lines_io.h"
#include "lines_tcp_listener.h"
#include "pty_pair.h"

namespace {

constexpr int kWaitMs = 5000;
constexpr int16_t kPort = 3;

std::string errorText(int16_t port) {
  char text[256];
  int16_t n = PortErrorText(port, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Takes n bytes from the port, waiting in PortWait; stops early at a
// failure or when the time is up.
std::vector<uint8_t> portRead(int16_t port, size_t n, int timeoutMs) {
  std::vector<uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[1024];
  while (out.size() < n) {
    int16_t waiting = PortRxCount(port);
    if (waiting < 0) break;
    if (waiting == 0) {
      if (lines::msLeft(deadline) == 0) break;
      PortWait(std::min(lines::msLeft(deadline), 100));
      continue;
    }
    size_t want = std::min({n - out.size(), sizeof buffer, static_cast<size_t>(waiting)});
    int16_t got = PortReadBlock(port, buffer, static_cast<int16_t>(want));
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

// Queues data in calls of at most 32767 bytes. Answers "" or what failed.
std::string portWrite(int16_t port, const std::vector<uint8_t> &data) {
  for (size_t at = 0; at < data.size();) {
    int16_t n = static_cast<int16_t>(std::min<size_t>(data.size() - at, 32767));
    int16_t r = PortWriteBlock(port, data.data() + at, n);
    if (r != n) return "PortWriteBlock answered " + std::to_string(r) + ": " + errorText(port);
    at += static_cast<size_t>(n);
  }
  return "";
}

// Reads the far end on a thread of its own until n bytes came (or the end
// of the stream or the time limit).
class FarReader {
 public:
  FarReader(int fd, size_t n)
      : thread_([this, fd, n] { got_ = lines::readUpTo(fd, n, kWaitMs); }) {}
  ~FarReader() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<uint8_t> &bytes() {
    thread_.join();
    return got_;
  }

 private:
  std::vector<uint8_t> got_;
  std::thread thread_;
};

// Scenarios over an open port whose far end the caller holds. Each answers
// "" or what went wrong, so that a forked child can run them too.

std::string everyByteBothWays(int16_t port, int farWrite, int farRead) {
  if (!lines::writeAll(farWrite, lines::everyByte(), kWaitMs)) return "far end could not write";
  if (portRead(port, 256, kWaitMs) != lines::everyByte()) return "the port received other bytes";
  for (int b = 0; b < 256; ++b)
    if (PortPutByte(port, static_cast<int16_t>(0x5a00 | b)) != b) return "PortPutByte failed";
  if (lines::readUpTo(farRead, 256, kWaitMs) != lines::everyByte())
    return "the far end received other bytes";
  return "";
}

// 64 KiB queued while nobody reads: every call returns at once, the queue
// holds what the line could not take, and once the far end reads (only
// after PortClose has begun) every byte arrives in order.
std::string bigWriteThenClose(int16_t port, int farRead) {
  const std::vector<uint8_t> data = lines::pattern(64 * 1024);
  auto start = std::chrono::steady_clock::now();
  std::string failed = portWrite(port, data);
  if (!failed.empty()) return failed;
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2))
    return "PortWriteBlock waited for the line";
  int16_t queued = PortTxCount(port);
  if (queued <= 0) return "PortTxCount is " + std::to_string(queued) + " with a full line";
  FarReader reader(farRead, data.size());
  if (PortClose(port) != 0) return "PortClose failed: " + errorText(port);
  if (reader.bytes() != data) return "the far end did not get all 64 KiB in order";
  return "";
}

// Opens the port, queues 1000 bytes and one last byte, closes at once.
// open answers the far end to read from, or -1.
std::string lastByteBeforeClose(int16_t port, const std::function<int()> &open, int run) {
  int farRead = open();
  if (farRead < 0) return "PortOpen failed: " + errorText(port);
  std::vector<uint8_t> data = lines::pattern(1000);
  FarReader reader(farRead, data.size() + 1);
  std::string failed = portWrite(port, data);
  if (!failed.empty()) return failed;
  uint8_t last = static_cast<uint8_t>(run);
  if (PortPutByte(port, last) != last) return "PortPutByte failed";
  if (PortClose(port) != 0) return "PortClose failed: " + errorText(port);
  data.push_back(last);
  if (reader.bytes() != data) return "run " + std::to_string(run) + " lost bytes";
  return "";
}

// Every test leaves the ports closed, whatever failed: the port table is
// the process's, and the forked children inherit it.
class ClosesPorts : public testing::Test {
 protected:
  void TearDown() override {
    PortClose(kPort);
    PortClose(kPort + 1);
  }
};
class PtyPort : public ClosesPorts {};
class LineOpen : public ClosesPorts {};
class TcpPort : public ClosesPorts {};
class StdioPort : public ClosesPorts {};

// ---- pty --------------------------------------------------------------

TEST_F(PtyPort, MovesEveryByteBothWaysAndRestoresTheLine) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  termios before = pty.slaveSettings();
  ASSERT_EQ(PortOpen(kPort, pty.path().c_str(), 38400), 0) << errorText(kPort);
  EXPECT_EQ(PortSendReady(kPort), 1);
  EXPECT_EQ(everyByteBothWays(kPort, pty.master(), pty.master()), "");
  EXPECT_EQ(PortClose(kPort), 0);
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
}

TEST_F(PtyPort, BigWriteReturnsAtOnceAndArrivesWhole) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(PortOpen(kPort, pty.path().c_str(), 115200), 0) << errorText(kPort);
  EXPECT_EQ(bigWriteThenClose(kPort, pty.master()), "");
}

TEST_F(PtyPort, TheLastByteBeforeCloseArrivesEveryTime) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  pty.closeSlave();  // each PortClose is then the slave's last close
  for (int run = 0; run < 100; ++run) {
    auto open = [&] {
      return PortOpen(kPort, pty.path().c_str(), 115200) == 0 ? pty.master() : -1;
    };
    ASSERT_EQ(lastByteBeforeClose(kPort, open, run), "");
  }
}

TEST_F(PtyPort, HangUpAnswersHardwareFromThenOn) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(PortOpen(kPort, pty.path().c_str(), 9600), 0) << errorText(kPort);
  pty.closeSlave();
  pty.closeMaster();
  EXPECT_EQ(PortGetByte(kPort), PORT_ERR_HARDWARE);
  EXPECT_NE(errorText(kPort), "");
  EXPECT_EQ(PortPutByte(kPort, 'x'), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortWait(0), 1);  // the hang-up wakes one wait
  EXPECT_EQ(PortWait(0), 0);
  EXPECT_EQ(PortRxCount(kPort), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortClose(kPort), 0);
}

TEST_F(PtyPort, HardwareFlowIsRefusedWithAReason) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(PortOpen(kPort, pty.path().c_str(), 9600), 0) << errorText(kPort);
  EXPECT_EQ(PortSetHardwareFlow(kPort, 1), PORT_ERR_RANGE);
  EXPECT_NE(errorText(kPort).find("RTS/CTS"), std::string::npos) << errorText(kPort);
  EXPECT_EQ(PortSetHardwareFlow(kPort, 0), 0);
  EXPECT_EQ(PortClose(kPort), 0);
}

// ---- open failures ----------------------------------------------------

TEST_F(LineOpen, FailuresAnswerTheirCodeAndPortErrorTextSaysWhy) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string refused = "socket://127.0.0.1:" + std::to_string(lines::refusedPort());
  const std::string ptyPath = pty.path();
  struct Case {
    const char *device;
    int32_t baud;
    int16_t code;
    const char *says;
  };
  const Case cases[] = {
      {"/dev/no-such-serial-line", 9600, PORT_ERR_SYSTEM, "No such file"},
      {ptyPath.c_str(), 12345, PORT_ERR_BAUD, "12345"},
      {refused.c_str(), 0, PORT_ERR_SYSTEM, "refused"},
      {"socket://no-such-host.invalid:23", 0, PORT_ERR_SYSTEM, "no-such-host.invalid"},
      {"socket://localhost", 0, PORT_ERR_DEVICE, "HOST:PORT"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(PortOpen(kPort, c.device, c.baud), c.code);
    EXPECT_NE(errorText(kPort).find(c.says), std::string::npos) << errorText(kPort);
    EXPECT_EQ(PortGetByte(kPort), PORT_ERR_NOT_OPEN);
  }
}

// ---- TCP --------------------------------------------------------------

TEST_F(TcpPort, MovesEveryByteBothWaysAndPeerCloseIsHardware) {
  lines::TcpListener listener;
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(PortOpen(kPort, listener.device().c_str(), 0), 0) << errorText(kPort);
  int peer = listener.accept(kWaitMs);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(everyByteBothWays(kPort, peer, peer), "");
  EXPECT_EQ(PortSetHardwareFlow(kPort, 1), PORT_ERR_RANGE);
  ::close(peer);
  EXPECT_EQ(portRead(kPort, 1, kWaitMs), std::vector<uint8_t>{});
  EXPECT_EQ(PortGetByte(kPort), PORT_ERR_HARDWARE);
  EXPECT_NE(errorText(kPort).find("closed"), std::string::npos) << errorText(kPort);
  EXPECT_EQ(PortClose(kPort), 0);
}

TEST_F(TcpPort, BigWriteReturnsAtOnceAndArrivesWhole) {
  lines::TcpListener listener(4096);
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(PortOpen(kPort, listener.device().c_str(), 0), 0) << errorText(kPort);
  int peer = listener.accept(kWaitMs);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(bigWriteThenClose(kPort, peer), "");
  ::close(peer);
}

TEST_F(TcpPort, ACloseThatCannotDeliverEverythingSaysSo) {
  lines::TcpListener listener(4096);
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(PortOpen(kPort, listener.device().c_str(), 0), 0) << errorText(kPort);
  int peer = listener.accept(kWaitMs);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(portWrite(kPort, lines::pattern(64 * 1024)), "");
  // Nobody reads: the close waits its documented time, then reports.
  EXPECT_EQ(PortClose(kPort), PORT_ERR_SYSTEM);
  EXPECT_NE(errorText(kPort).find("not sent"), std::string::npos) << errorText(kPort);
  EXPECT_EQ(PortGetByte(kPort), PORT_ERR_NOT_OPEN);
  ::close(peer);
}

TEST_F(TcpPort, TheLastByteBeforeCloseArrivesEveryTime) {
  lines::TcpListener listener;
  ASSERT_TRUE(listener.ok());
  for (int run = 0; run < 100; ++run) {
    int peer = -1;
    auto open = [&] {
      if (PortOpen(kPort, listener.device().c_str(), 0) != 0) return -1;
      peer = listener.accept(kWaitMs);
      return peer;
    };
    std::string failed = lastByteBeforeClose(kPort, open, run);
    if (peer >= 0) ::close(peer);
    ASSERT_EQ(failed, "");
  }
}

// ---- standard input and output -----------------------------------------

// Runs body in a child whose standard input and output are the slave of a
// pty (tty = true) or two pipes; body gets the far ends (write, read).
int inChild(bool tty, const std::function<std::string(int, int)> &body) {
  int farWrite = -1;
  int farRead = -1;
  int nearIn = -1;
  int nearOut = -1;
  PtyPair pty;
  if (tty) {
    if (!pty.ok()) return -1;
    farWrite = farRead = pty.master();
    nearIn = nearOut = pty.slave();
  } else {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    nearIn = in[0];
    farWrite = in[1];
    farRead = out[0];
    nearOut = out[1];
    ::fcntl(nearOut, F_SETPIPE_SZ, 4096);  // so that 64 KiB cannot all fit
  }
  pid_t child = lines::forkChild([&]() -> int {
    ::dup2(nearIn, STDIN_FILENO);
    ::dup2(nearOut, STDOUT_FILENO);
    if (!tty) {
      ::close(nearIn);
      ::close(nearOut);
    }
    std::string failed = body(farWrite, farRead);
    if (failed.empty()) return 0;
    std::fprintf(stderr, "child: %s\n", failed.c_str());
    return 1;
  });
  if (!tty) {
    for (int fd : {farWrite, farRead, nearIn, nearOut}) ::close(fd);
  }
  return lines::waitChild(child, 4 * kWaitMs);
}

TEST_F(StdioPort, MovesEveryByteBothWaysAndLeavesATtyExactlyAsFound) {
  int rc = inChild(true, [](int farWrite, int farRead) -> std::string {
    termios found{};
    ::tcgetattr(STDIN_FILENO, &found);
    found.c_iflag |= IXON | ICRNL;  // what a terminal program may leave behind
    found.c_oflag |= OPOST | ONLCR;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &found);
    ::tcgetattr(STDIN_FILENO, &found);
    if (PortOpen(kPort, "-", 0) != 0) return "PortOpen(-) failed: " + errorText(kPort);
    std::string failed = everyByteBothWays(kPort, farWrite, farRead);
    if (!failed.empty()) return failed;
    if (PortClose(kPort) != 0) return "PortClose failed";
    termios after{};
    ::tcgetattr(STDIN_FILENO, &after);
    if (!sameTermios(after, found)) return "standard input's settings changed";
    return "";
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(StdioPort, BigWriteReturnsAtOnceAndArrivesWholeOverPipes) {
  int rc = inChild(false, [](int, int farRead) -> std::string {
    if (PortOpen(kPort, "-", 0) != 0) return "PortOpen(-) failed: " + errorText(kPort);
    return bigWriteThenClose(kPort, farRead);
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(StdioPort, BigWriteReturnsAtOnceAndArrivesWholeOverATty) {
  int rc = inChild(true, [](int, int farRead) -> std::string {
    if (PortOpen(kPort, "-", 0) != 0) return "PortOpen(-) failed: " + errorText(kPort);
    return bigWriteThenClose(kPort, farRead);
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(StdioPort, TheLastByteBeforeCloseArrivesEveryTime) {
  for (bool tty : {false, true}) {
    SCOPED_TRACE(tty ? "tty" : "pipes");
    int rc = inChild(tty, [](int, int farRead) -> std::string {
      for (int run = 0; run < 100; ++run) {
        auto open = [&] { return PortOpen(kPort, "-", 0) == 0 ? farRead : -1; };
        std::string failed = lastByteBeforeClose(kPort, open, run);
        if (!failed.empty()) return failed;
      }
      return "";
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(StdioPort, EndOfInputIsHardwareFromThenOn) {
  int rc = inChild(false, [](int farWrite, int) -> std::string {
    if (PortOpen(kPort, "-", 0) != 0) return "PortOpen(-) failed: " + errorText(kPort);
    if (PortOpen(kPort + 1, "-", 0) != PORT_ERR_ALREADY_OPEN) return "a second open was taken";
    if (!lines::writeAll(farWrite, {'o', 'k'}, kWaitMs)) return "far end could not write";
    ::close(farWrite);
    if (portRead(kPort, 3, kWaitMs) != std::vector<uint8_t>{'o', 'k'}) return "lost the last bytes";
    if (PortGetByte(kPort) != PORT_ERR_HARDWARE) return "end of input is not -6";
    if (errorText(kPort).empty()) return "no reason kept";
    if (PortPutByte(kPort, 'x') != PORT_ERR_HARDWARE) return "writing after the end is not -6";
    if (PortClose(kPort) != 0) return "PortClose failed";
    return "";
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
