// What every real line's backend does alike, asked of each transport in
// turn: a tty (over a pty), a TCP connection, a remote serial port (RFC
// 2217, its data read and written plain), and the standard streams over
// pipes, a socket pair or a pty (in a forked child). Every byte value
// passes both ways and the line is left as found; a line that goes away
// answers Hardware after the last bytes; a full line takes nothing without
// blocking and loses nothing. What one transport alone does is in its own
// test file (tty_line_test.cpp, tcp_line_test.cpp, stdio_line_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "line_backend.h"
#include "lines_backend.h"
#include "lines_io.h"
#include "lines_transport.h"
#include "portsvc.h"
#include "pty_pair.h"

using lines::Transport;
using lines::TransportLine;
using portsvc::LineBackend;
using portsvc::LineError;

namespace {

constexpr int kWaitMs = 5000;

struct Opened : lines::OpenedLine {
  lines::FarEnd far;
};

// Opens the transport's backend on the near end, and finds the far end.
Opened openBackend(TransportLine &t) {
  Opened o;
  switch (t.transport()) {
    case Transport::kPty:
      o.line = portsvc::openTty(t.device(), 115200, o.code, o.error);
      break;
    case Transport::kTcp:
      o.line = portsvc::openTcp(t.device(), o.code, o.error);
      break;
    case Transport::kRfc2217:
      o.line = portsvc::openRfc2217(t.device(), 115200, o.code, o.error);
      break;
    default:
      o.line = portsvc::openStdio(o.code, o.error);
      break;
  }
  if (o.line) o.far = t.connect(kWaitMs);
  return o;
}

// The near end's terminal settings: the pty slave of the test's own, or
// the standard input that the child's line is.
termios nearSettings(TransportLine &t) {
  if (t.transport() == Transport::kPty) return t.pty().slaveSettings();
  termios s{};
  ::tcgetattr(STDIN_FILENO, &s);
  return s;
}

// A tty the tty backend opened: raw, 8 data bits, at the rate asked for.
std::string ttyIsRawAtTheRate(const termios &raw) {
  LINE_CHECK(cfgetospeed(&raw) == B115200);
  LINE_CHECK(cfgetispeed(&raw) == B115200);
  LINE_CHECK((raw.c_cflag & CSIZE) == static_cast<tcflag_t>(CS8));
  LINE_CHECK((raw.c_cflag & (PARENB | CSTOPB | CRTSCTS)) == 0u);
  LINE_CHECK((raw.c_cflag & (CLOCAL | CREAD)) == static_cast<tcflag_t>(CLOCAL | CREAD));
  LINE_CHECK((raw.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP)) == 0u);
  LINE_CHECK((raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0u);
  LINE_CHECK((raw.c_oflag & OPOST) == 0u);
  return "";
}

// A terminal the standard streams took: raw, at the rate it had.
std::string stdioIsRaw(const termios &during, const termios &before) {
  LINE_CHECK((during.c_lflag & (ICANON | ECHO)) == 0u);
  LINE_CHECK((during.c_iflag & (IXON | IXOFF | ICRNL)) == 0u);
  LINE_CHECK((during.c_oflag & OPOST) == 0u);
  LINE_CHECK(cfgetospeed(&during) == cfgetospeed(&before));
  return "";
}

class LineBackends : public testing::TestWithParam<Transport> {};

TEST_P(LineBackends, MoveEveryByteBothWaysAndLeaveTheLineAsFound) {
  TransportLine t(GetParam());
  ASSERT_TRUE(t.ok());
  if (GetParam() == Transport::kStdioPty) {
    // What a terminal program might leave: cooked, echoing, with software
    // flow control and CR/LF mapping.
    termios found = t.pty().slaveSettings();
    found.c_iflag |= IXON | IXOFF | ICRNL;
    found.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(t.pty().slave(), TCSANOW, &found), 0);
  }
  auto body = [&]() -> std::string {
    const int inFlags = ::fcntl(STDIN_FILENO, F_GETFL);
    const int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const termios before = nearSettings(t);
    if (GetParam() == Transport::kPty) LINE_CHECK((before.c_lflag & ICANON) != 0u);  // cooked

    Opened o = openBackend(t);
    LINE_CHECK(o.line && o.code == 0);
    LINE_CHECK(o.far.ok());
    if (GetParam() == Transport::kPty) {
      const std::string raw = ttyIsRawAtTheRate(nearSettings(t));
      if (!raw.empty()) return raw;
    } else if (GetParam() == Transport::kStdioPty) {
      const std::string raw = stdioIsRaw(nearSettings(t), before);
      if (!raw.empty()) return raw;
    } else if (GetParam() == Transport::kTcp) {
      int noDelay = 0;
      socklen_t length = sizeof noDelay;
      LINE_CHECK(
          ::getsockopt(o.line->pollDescriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0);
      LINE_CHECK(noDelay != 0);
    }
    if (t.standardStreams()) {
      LINE_CHECK(::fcntl(STDIN_FILENO, F_GETFL) == inFlags);
      LINE_CHECK(::fcntl(STDOUT_FILENO, F_GETFL) == outFlags);
    }

    // CR, LF, XON, XOFF, ^C and 0xFF all pass untouched.
    LINE_CHECK(lines::writeAll(o.far.write, lines::everyByte(), kWaitMs));
    LINE_CHECK(lines::backendRead(*o.line, 256, kWaitMs) == lines::everyByte());
    LINE_CHECK(lines::backendWrite(*o.line, lines::everyByte(), kWaitMs));
    LINE_CHECK(lines::readUpTo(o.far.read, 256, kWaitMs) == lines::everyByte());
    LineError error;
    LINE_CHECK(o.line->drain(kWaitMs, error) == 0);
    o.line->close();

    if (t.terminal()) LINE_CHECK(sameTermios(nearSettings(t), before));
    if (t.standardStreams()) {
      LINE_CHECK(::fcntl(STDIN_FILENO, F_GETFL) == inFlags);
      LINE_CHECK(::fcntl(STDOUT_FILENO, F_GETFL) == outFlags);
    }
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

TEST_P(LineBackends, AnswerHardwareAfterTheLastBytesOnceTheLineGoes) {
  TransportLine t(GetParam());
  ASSERT_TRUE(t.ok());
  // A pty's hang-up throws away unread input; the other lines keep it.
  const bool keepsInput = !t.terminal();
  auto body = [&]() -> std::string {
    Opened o = openBackend(t);
    LINE_CHECK(o.line && o.code == 0);
    LINE_CHECK(o.far.ok());
    if (keepsInput) LINE_CHECK(lines::writeAll(o.far.write, {'x', 'y', 'z'}, kWaitMs));
    t.hangUp();

    int32_t last = 0;
    LineError error;
    const std::vector<uint8_t> got = lines::backendRead(*o.line, 1000, kWaitMs, &last, &error);
    if (keepsInput) LINE_CHECK(got == (std::vector<uint8_t>{'x', 'y', 'z'}));
    LINE_CHECK(last == PORT_ERR_HARDWARE);
    LINE_CHECK(!error.text.empty());
    uint8_t b = 0;
    LINE_CHECK(o.line->readSome(&b, 1, error) == PORT_ERR_HARDWARE);
    LINE_CHECK(o.line->writeSome(&b, 1, error) == PORT_ERR_HARDWARE);
    o.line->close();
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, LineBackends,
                         testing::Values(Transport::kPty, Transport::kTcp, Transport::kRfc2217,
                                         Transport::kStdioPipes, Transport::kStdioSocketPair,
                                         Transport::kStdioPty),
                         lines::transportParamName);

// The lines that can be made to fill up while nobody reads, each with more
// than it can hold: a pty, a TCP socket that takes about 4 KiB, a pipe of
// 4 KiB.
class FullLineBackends : public testing::TestWithParam<Transport> {};

TEST_P(FullLineBackends, TakeNothingWithoutBlockingAndLoseNothing) {
  const size_t size = GetParam() == Transport::kPty       ? 512 * 1024
                      : GetParam() == Transport::kTcp     ? 8 * 1024 * 1024
                      : GetParam() == Transport::kRfc2217 ? 1024 * 1024
                                                          : 64 * 1024;
  TransportLine t(GetParam(), {.tcpReceiveBuffer = 4096, .pipeSize = 4096});
  ASSERT_TRUE(t.ok());
  auto body = [&]() -> std::string {
    Opened o = openBackend(t);
    LINE_CHECK(o.line && o.code == 0);
    LINE_CHECK(o.far.ok());
    const std::vector<uint8_t> data = lines::pattern(size);
    LineError error;
    int32_t put = 0;
    size_t taken = lines::backendFill(*o.line, data, put, error);
    LINE_CHECK(put == 0);                          // the line filled up and said so
    LINE_CHECK(taken > 0 && taken < data.size());  // without waiting for a reader

    // Once the far end reads, the rest goes through in order.
    std::vector<uint8_t> received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (received.size() < data.size() && lines::msLeft(deadline) > 0) {
      const auto got = lines::readAvailable(o.far.read, data.size() - received.size(), 20);
      received.insert(received.end(), got.begin(), got.end());
      if (taken < data.size()) {
        put = o.line->writeSome(data.data() + taken, static_cast<int32_t>(data.size() - taken),
                                error);
        LINE_CHECK(put >= 0);
        taken += static_cast<size_t>(put);
      }
    }
    LINE_CHECK(received == data);
    o.line->close();
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, FullLineBackends,
                         testing::Values(Transport::kPty, Transport::kTcp, Transport::kRfc2217,
                                         Transport::kStdioPipes),
                         lines::transportParamName);

}  // namespace
