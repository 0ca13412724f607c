// The tty line through its backend contract, over pseudo-terminal pairs.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "line_backend.h"
#include "lines_backend.h"
#include "lines_io.h"
#include "portsvc.h"
#include "pty_pair.h"

using portsvc::LineBackend;
using portsvc::LineError;

namespace {

// These tests open the slave side of a pseudo-terminal as a line, while the test keeps the pair
// and plays the far end through its master side. The openTty helper gathers the line, the answer
// code and the error text in one Opened, and the tests then call the backend's methods on the line
// directly. Snapshots of the slave's termios, taken before opening and compared afterwards, show
// what an open, a refusal or a close did to the settings. The pair must therefore keep its slave
// open wherever a snapshot follows.
constexpr int kWaitMs = 5000;

// The code starts at 1, not 0, so an open that forgets to set it cannot pass for a success.
struct Opened {
  std::unique_ptr<LineBackend> line;
  int16_t code = 1;
  LineError error;
};

// The code and error are filled in by reference inside the object that also receives the line, so
// one return value carries the whole outcome.
Opened openTty(const std::string &path, int32_t baud) {
  Opened o;
  o.line = portsvc::openTty(path, baud, o.code, o.error);
  return o;
}

TEST(TtyLine, RawAtTheRateMovesEveryByteBothWaysAndRestoresTheSettings) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  termios before = pty.slaveSettings();
  // Had the pty started out raw, the comparison with these settings at the end could not show that
  // closing restored anything.
  ASSERT_NE(before.c_lflag & ICANON, 0u);  // a fresh pty is cooked

  Opened o = openTty(pty.path(), 115200);
  ASSERT_EQ(o.code, 0) << o.error.text;
  ASSERT_TRUE(o.line);

  termios raw = pty.slaveSettings();
  EXPECT_EQ(cfgetospeed(&raw), B115200);
  EXPECT_EQ(cfgetispeed(&raw), B115200);
  EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(raw.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);

  // Far end to us: CR, LF, XON, XOFF, ^C and 0xFF all pass untouched.
  ASSERT_TRUE(lines::writeAll(pty.master(), lines::everyByte(), kWaitMs));
  EXPECT_EQ(lines::backendRead(*o.line, 256, kWaitMs), lines::everyByte());
  ASSERT_TRUE(lines::backendWrite(*o.line, lines::everyByte(), kWaitMs));
  EXPECT_EQ(lines::readUpTo(pty.master(), 256, kWaitMs), lines::everyByte());

  LineError error;
  EXPECT_EQ(o.line->drain(1000, error), 0) << error.text;
  o.line->close();
  // The line is closed by now, but the pair still holds its own slave side, through which the
  // settings can be read.
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
}

TEST(TtyLine, RateZeroLeavesTheLineAsItIs) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  termios odd = pty.slaveSettings();
  cfsetispeed(&odd, B2400);
  cfsetospeed(&odd, B2400);
  odd.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  odd.c_cc[VMIN] = 0;  // a read with nothing there answers 0: not an end of file
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &odd), 0);
  // The settings are read back rather than taken from odd, because tcsetattr reports success even
  // when it could apply only some of the changes.
  termios before = pty.slaveSettings();

  Opened o = openTty(pty.path(), 0);
  ASSERT_EQ(o.code, 0) << o.error.text;
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
  uint8_t b;
  LineError error;
  EXPECT_EQ(o.line->readSome(&b, 1, error), 0);
  // The second read shows that an empty answer does not turn the line into a failed one.
  EXPECT_EQ(o.line->readSome(&b, 1, error), 0);
  o.line->close();
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
}

TEST(TtyLine, OpenFailuresAnswerTheirCodeAndSayWhy) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  termios before = pty.slaveSettings();
  // err is the errno expected in LineError::code, and it is 0 where the rate is refused without a
  // failing system call. says is a fragment that the error text must contain.
  struct Case {
    std::string path;
    int32_t baud;
    int16_t code;
    int err;
    const char *says;
  };
  const Case cases[] = {
      {"/dev/no-such-serial-line", 9600, PORT_ERR_SYSTEM, ENOENT, "No such file"},
      {"/dev/null", 9600, PORT_ERR_SYSTEM, ENOTTY, "not a terminal"},
      {pty.path(), 12345, PORT_ERR_BAUD, 0, "12345"},
      {pty.path(), -9600, PORT_ERR_BAUD, 0, "-9600"},
      {pty.path(), 1, PORT_ERR_BAUD, 0, "rate"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " at " + std::to_string(c.baud));
    Opened o = openTty(c.path, c.baud);
    EXPECT_FALSE(o.line);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.error.code, c.err);
    EXPECT_NE(o.error.text.find(c.says), std::string::npos) << o.error.text;
    EXPECT_NE(o.error.text.find(c.path), std::string::npos) << o.error.text;
  }
  // Three of the cases name this pty with a rate that is refused, so a refusal must come without
  // any change to the settings.
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
}

TEST(TtyLine, HangUpAnswersHardwareFromThenOn) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Opened o = openTty(pty.path(), 9600);
  ASSERT_EQ(o.code, 0) << o.error.text;
  pty.closeSlave();
  // Closing the master is what hangs up the line, which still has the slave open. No settings can
  // be compared after this, since the pair has given up both its sides.
  pty.closeMaster();

  uint8_t buffer[8] = {1, 2, 3};
  LineError error;
  EXPECT_EQ(o.line->readSome(buffer, 8, error), PORT_ERR_HARDWARE);
  EXPECT_FALSE(error.text.empty());
  // Asking again checks that the failure lasts and is not reported just once.
  EXPECT_EQ(o.line->readSome(buffer, 8, error), PORT_ERR_HARDWARE);
  EXPECT_EQ(o.line->writeSome(buffer, 3, error), PORT_ERR_HARDWARE);
  o.line->close();
}

TEST(TtyLine, WriteToALineNobodyReadsNeverBlocksAndLosesNothing) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Opened o = openTty(pty.path(), 115200);
  ASSERT_EQ(o.code, 0) << o.error.text;

  const std::vector<uint8_t> data = lines::pattern(512 * 1024);
  LineError error;
  size_t taken = 0;
  int32_t put;
  // The loop ends at 0, when the line takes no more, or at a negative failure; the assertion after
  // it tells the two apart.
  while ((put = o.line->writeSome(data.data() + taken, static_cast<int32_t>(data.size() - taken),
                                  error)) > 0)
    taken += static_cast<size_t>(put);
  ASSERT_EQ(put, 0) << error.text;
  ASSERT_LT(taken, data.size());  // the line filled up and said so

  // Once the far end reads, the rest goes through in order.
  std::vector<uint8_t> received;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (received.size() < data.size() && lines::msLeft(deadline) > 0) {
    auto got = lines::readAvailable(pty.master(), data.size() - received.size(), 20);
    received.insert(received.end(), got.begin(), got.end());
    // Reading and writing take turns on one thread: each read makes room for the next write. An
    // answer of 0 here just means that the line is still full, so the same bytes are offered again
    // in the next round.
    if (taken < data.size()) {
      put =
          o.line->writeSome(data.data() + taken, static_cast<int32_t>(data.size() - taken), error);
      ASSERT_GE(put, 0) << error.text;
      taken += static_cast<size_t>(put);
    }
  }
  EXPECT_EQ(received, data);
  o.line->close();
}

TEST(TtyLine, HardwareFlowNeedsModemLines) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Opened o = openTty(pty.path(), 9600);
  ASSERT_EQ(o.code, 0) << o.error.text;
  LineError error;
  // A pty has no RTS/CTS: turning it on is refused with a reason, and
  // the line keeps sending.
  EXPECT_EQ(o.line->setHardwareFlow(true, error), PORT_ERR_RANGE);
  EXPECT_NE(error.text.find("RTS/CTS"), std::string::npos) << error.text;
  EXPECT_TRUE(o.line->sendReady());
  // Turning flow control off succeeds even though it was never on.
  EXPECT_EQ(o.line->setHardwareFlow(false, error), 0) << error.text;
  EXPECT_EQ(pty.slaveSettings().c_cflag & CRTSCTS, 0u);
  EXPECT_TRUE(o.line->sendReady());
  o.line->close();
}

TEST(TtyLine, ALineInUseByAnotherOpenIsRefused) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Opened first = openTty(pty.path(), 9600);
  ASSERT_EQ(first.code, 0) << first.error.text;
  // Taken after the first open, so it holds that line's 9600. The second open asks for 19200, and
  // a refusal that came too late would show up as a changed rate.
  termios during = pty.slaveSettings();
  Opened second = openTty(pty.path(), 19200);
  EXPECT_FALSE(second.line);
  EXPECT_EQ(second.code, PORT_ERR_SYSTEM);
  EXPECT_NE(second.error.text.find("locked"), std::string::npos) << second.error.text;
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), during));
  first.line->close();
  // The first Opened still exists here, so it is its close call, not its destruction, that must
  // free the line for the next open.
  Opened third = openTty(pty.path(), 19200);
  EXPECT_EQ(third.code, 0) << third.error.text;
}

}  // namespace
