// What the tty line alone does, over pseudo-terminal pairs: a rate of 0
// leaves the line as it is, failed opens say why, RTS/CTS needs modem
// lines, and a line in use is refused. What every line does is in
// line_backend_test.cpp.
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

constexpr int kWaitMs = 5000;

using Opened = lines::OpenedLine;

Opened openTty(const std::string &path, int32_t baud) {
  Opened o;
  o.line = portsvc::openTty(path, baud, o.code, o.error);
  return o;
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
  termios before = pty.slaveSettings();

  Opened o = openTty(pty.path(), 0);
  ASSERT_EQ(o.code, 0) << o.error.text;
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
  uint8_t b;
  LineError error;
  EXPECT_EQ(o.line->readSome(&b, 1, error), 0);
  EXPECT_EQ(o.line->readSome(&b, 1, error), 0);
  o.line->close();
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
}

TEST(TtyLine, OpenFailuresAnswerTheirCodeAndSayWhy) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  termios before = pty.slaveSettings();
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
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), before));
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
  termios during = pty.slaveSettings();
  Opened second = openTty(pty.path(), 19200);
  EXPECT_FALSE(second.line);
  EXPECT_EQ(second.code, PORT_ERR_SYSTEM);
  EXPECT_NE(second.error.text.find("locked"), std::string::npos) << second.error.text;
  EXPECT_TRUE(sameTermios(pty.slaveSettings(), during));
  first.line->close();
  Opened third = openTty(pty.path(), 19200);
  EXPECT_EQ(third.code, 0) << third.error.text;
}

}  // namespace
