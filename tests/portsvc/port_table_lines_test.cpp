// The real lines through the public operations: a pty, a loopback TCP
// bridge of the test's own, a remote serial port on a COM port control
// server of the test's own, and the standard streams (in a forked child,
// over pipes, a socket pair or a pty). What every line does alike is one
// table over the transports; what one alone does follows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <portsvc.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lines_io.h"
#include "lines_tcp_listener.h"
#include "lines_transport.h"
#include "pty_pair.h"

using lines::Transport;
using lines::TransportLine;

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

// Written while nobody reads until the transmit queue is full: readiness
// falls to 0 first, the write that does not fit is refused whole
// (PORT_ERR_MEMORY), and once the far end reads, every byte accepted
// arrives in order.
std::string fullQueueRefusesWhole(int16_t port, int farRead) {
  const std::vector<uint8_t> chunk = lines::pattern(32000);
  std::vector<uint8_t> accepted;
  bool wasNotReady = false;
  for (int i = 0; i < 64; ++i) {
    if (PortSendReady(port) == 0) wasNotReady = true;
    const int16_t r = PortWriteBlock(port, chunk.data(), 32000);
    if (r == PORT_ERR_MEMORY) break;
    if (r != 32000) return "PortWriteBlock answered " + std::to_string(r) + ": " + errorText(port);
    accepted.insert(accepted.end(), chunk.begin(), chunk.end());
  }
  // Then single bytes up to the brim.
  for (int16_t r = 0; accepted.size() < 2 * PORTSVC_TX_QUEUE_MAX;) {
    const uint8_t b = static_cast<uint8_t>(accepted.size() * 7);
    if ((r = PortPutByte(port, b)) == PORT_ERR_MEMORY) break;
    if (r != b) return "PortPutByte answered " + std::to_string(r) + ": " + errorText(port);
    accepted.push_back(b);
  }
  if (accepted.size() < PORTSVC_TX_QUEUE_MAX || accepted.size() >= 2 * PORTSVC_TX_QUEUE_MAX)
    return "the queue took " + std::to_string(accepted.size()) + " bytes";
  if (PortWriteBlock(port, chunk.data(), 1) != PORT_ERR_MEMORY) return "a write beyond was queued";
  if (!wasNotReady || PortSendReady(port) != 0) return "PortSendReady did not fall to 0";
  FarReader reader(farRead, accepted.size());
  if (PortClose(port) != 0) return "PortClose failed: " + errorText(port);
  if (reader.bytes() != accepted) return "the far end did not get every accepted byte in order";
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

// ---- every line -------------------------------------------------------

class PortLines : public ClosesPorts, public testing::WithParamInterface<Transport> {
 protected:
  // Opens kPort on the line (a pty at rate, the others at 0) and answers
  // its far end; an invalid one when the open failed.
  static lines::FarEnd Open(TransportLine &t, int32_t rate = 115200) {
    if (PortOpen(kPort, t.device().c_str(), t.transport() == Transport::kPty ? rate : 0) != 0)
      return {};
    return t.connect(kWaitMs);
  }
  // The near end's terminal settings (a pty's slave, or standard input).
  static termios NearSettings(TransportLine &t) {
    if (t.transport() == Transport::kPty) return t.pty().slaveSettings();
    termios s{};
    ::tcgetattr(STDIN_FILENO, &s);
    return s;
  }
};

using PortLinesBothWays = PortLines;

TEST_P(PortLinesBothWays, MoveEveryByteBothWaysAndLeaveTheLineExactlyAsFound) {
  TransportLine t(GetParam());
  ASSERT_TRUE(t.ok());
  if (GetParam() == Transport::kStdioPty) {
    termios found = t.pty().slaveSettings();
    found.c_iflag |= IXON | ICRNL;  // what a terminal program may leave behind
    found.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(t.pty().slave(), TCSANOW, &found), 0);
  }
  auto body = [&]() -> std::string {
    const termios before = NearSettings(t);
    const lines::FarEnd far = Open(t, 38400);
    if (!far.ok()) return "PortOpen failed: " + errorText(kPort);
    LINE_CHECK(PortSendReady(kPort) == 1);
    const std::string failed = everyByteBothWays(kPort, far.write, far.read);
    if (!failed.empty()) return failed;
    // A TCP bridge has no RTS/CTS.
    if (GetParam() == Transport::kTcp) LINE_CHECK(PortSetHardwareFlow(kPort, 1) == PORT_ERR_RANGE);
    LINE_CHECK(PortClose(kPort) == 0);
    if (t.terminal()) LINE_CHECK(sameTermios(NearSettings(t), before));
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, PortLinesBothWays,
                         testing::Values(Transport::kPty, Transport::kTcp, Transport::kRfc2217,
                                         Transport::kStdioPty),
                         lines::transportParamName);

using PortLinesGone = PortLines;

TEST_P(PortLinesGone, AnswerHardwareFromThenOnAfterTheLastBytes) {
  TransportLine t(GetParam());
  ASSERT_TRUE(t.ok());
  // A pty's hang-up throws away unread input; the other lines keep it.
  const bool keepsInput = !t.terminal();
  auto body = [&]() -> std::string {
    const lines::FarEnd far = Open(t, 9600);
    if (!far.ok()) return "PortOpen failed: " + errorText(kPort);
    if (t.standardStreams()) LINE_CHECK(PortOpen(kPort + 1, "-", 0) == PORT_ERR_ALREADY_OPEN);
    if (keepsInput) LINE_CHECK(lines::writeAll(far.write, {'o', 'k'}, kWaitMs));
    t.hangUp();
    if (keepsInput) LINE_CHECK(portRead(kPort, 3, kWaitMs) == (std::vector<uint8_t>{'o', 'k'}));
    if (GetParam() == Transport::kPty) {
      LINE_CHECK(PortWait(0) == 1);  // the hang-up wakes one wait
      LINE_CHECK(PortWait(0) == 0);
    }
    LINE_CHECK(PortGetByte(kPort) == PORT_ERR_HARDWARE);
    LINE_CHECK(!errorText(kPort).empty());
    if (GetParam() == Transport::kTcp)
      LINE_CHECK(errorText(kPort).find("closed") != std::string::npos);
    LINE_CHECK(PortPutByte(kPort, 'x') == PORT_ERR_HARDWARE);
    LINE_CHECK(PortRxCount(kPort) == PORT_ERR_HARDWARE);
    LINE_CHECK(PortClose(kPort) == 0);
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, PortLinesGone,
                         testing::Values(Transport::kPty, Transport::kTcp, Transport::kRfc2217,
                                         Transport::kStdioPipes),
                         lines::transportParamName);

using PortLinesFull = PortLines;

// The TCP bridge takes about 4 KiB and the pipe 4 KiB, so that 64 KiB
// cannot all fit.
TEST_P(PortLinesFull, BigWriteReturnsAtOnceAndArrivesWhole) {
  TransportLine t(GetParam(), {.tcpReceiveBuffer = 4096, .pipeSize = 4096});
  ASSERT_TRUE(t.ok());
  auto body = [&]() -> std::string {
    const lines::FarEnd far = Open(t);
    if (!far.ok()) return "PortOpen failed: " + errorText(kPort);
    return bigWriteThenClose(kPort, far.read);
  };
  EXPECT_EQ(t.run(body), "");
}

TEST_P(PortLinesFull, AFullQueueRefusesAWriteWholeAndLosesNothing) {
  TransportLine t(GetParam(), {.tcpReceiveBuffer = 4096, .pipeSize = 4096});
  ASSERT_TRUE(t.ok());
  auto body = [&]() -> std::string {
    const lines::FarEnd far = Open(t);
    if (!far.ok()) return "PortOpen failed: " + errorText(kPort);
    return fullQueueRefusesWhole(kPort, far.read);
  };
  EXPECT_EQ(t.run(body), "");
}

using PortLinesLastByte = PortLines;

TEST_P(PortLinesLastByte, TheLastByteBeforeCloseArrivesEveryTime) {
  TransportLine t(GetParam());
  ASSERT_TRUE(t.ok());
  // A pty's every PortClose is then the slave's last close.
  if (GetParam() == Transport::kPty) t.pty().closeSlave();
  auto body = [&]() -> std::string {
    for (int run = 0; run < 100; ++run) {
      auto open = [&] { return Open(t).read; };
      const std::string failed = lastByteBeforeClose(kPort, open, run);
      if (!failed.empty()) return failed;
    }
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, PortLinesFull,
                         testing::Values(Transport::kPty, Transport::kTcp, Transport::kRfc2217,
                                         Transport::kStdioPipes, Transport::kStdioPty),
                         lines::transportParamName);
INSTANTIATE_TEST_SUITE_P(Transports, PortLinesLastByte,
                         testing::Values(Transport::kPty, Transport::kTcp, Transport::kRfc2217,
                                         Transport::kStdioPipes, Transport::kStdioPty),
                         lines::transportParamName);

// ---- one line alone ----------------------------------------------------

using PtyPort = ClosesPorts;
using LineOpen = ClosesPorts;
using TcpPort = ClosesPorts;

TEST_F(PtyPort, HardwareFlowIsRefusedWithAReason) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(PortOpen(kPort, pty.path().c_str(), 9600), 0) << errorText(kPort);
  EXPECT_EQ(PortSetHardwareFlow(kPort, 1), PORT_ERR_RANGE);
  EXPECT_NE(errorText(kPort).find("RTS/CTS"), std::string::npos) << errorText(kPort);
  EXPECT_EQ(PortSetHardwareFlow(kPort, 0), 0);
  EXPECT_EQ(PortClose(kPort), 0);
}

// Clearing drops exactly what PortTxCount counted just before, even when
// the line has room again by then: a caller that counts what went out
// (what was handed less what was queued) counts what the line carried.
TEST_F(PtyPort, ClearingDropsExactlyWhatWasCountedAsQueued) {
  PtyPair pty(PtyMode::kRaw);
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(PortOpen(kPort, pty.path().c_str(), 0), 0) << errorText(kPort);
  // 4 KiB at a time until the port holds some (the pty's buffer is full),
  // and 4 KiB more.
  const std::vector<uint8_t> piece = lines::pattern(4096);
  std::vector<uint8_t> data;
  for (int extra = 0; data.size() < 1024 * 1024 && extra < 2;) {
    ASSERT_EQ(PortWriteBlock(kPort, piece.data(), 4096), 4096) << errorText(kPort);
    data.insert(data.end(), piece.begin(), piece.end());
    if (PortTxCount(kPort) > 0) ++extra;
  }
  const int16_t queued = PortTxCount(kPort);
  ASSERT_GT(queued, 0);
  std::vector<uint8_t> got = lines::readAvailable(pty.master(), data.size(), 0);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(PortTxClear(kPort), 0);
  const std::vector<uint8_t> more = lines::readAvailable(pty.master(), data.size(), 0);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got.size(), data.size() - static_cast<size_t>(queued));
  EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<long>(got.size())));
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

}  // namespace
