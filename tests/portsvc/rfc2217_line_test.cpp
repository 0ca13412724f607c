// The remote serial port line (rfc2217://): against a scripted server of
// the test's own for what a real one cannot be made to do, and against
// ser2net serving a pty, whose settings show what the far port was set to.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "line_backend.h"
#include "lines_backend.h"
#include "lines_io.h"
#include "peer_programs.h"
#include "portsvc.h"
#include "pty_pair.h"
#include "rfc2217_fake_server.h"
#include "rfc2217_line.h"
#include "ser2net_server.h"
#include "tcp_line.h"
#include "test_files.h"

using lines::FakeRfc2217Server;
using portsvc::LineBackend;
using portsvc::LineError;
namespace wire = lines::wire;

namespace {

// Upper bound for every wait on a real connection here. The loops stop as soon as their condition
// holds, so the full five seconds pass only in a failing run.
constexpr int kWaitMs = 5000;
constexpr int16_t kPort = 5;

using Opened = lines::OpenedLine;

// A failed open comes back as an empty line with code and error filled in. Only the last limit
// varies: the refusal test cuts it to 300 ms so that a silent server is given up quickly.
Opened open(const std::string &device, int32_t baud, int32_t answerMs = kWaitMs) {
  Opened o;
  o.line = portsvc::openRfc2217Within(device, baud, kWaitMs, answerMs, o.code, o.error);
  return o;
}

// A zero or negative count gives an empty string, so this can be streamed into any failure
// message, whether or not the port has an error.
std::string errorText(int16_t port) {
  char text[256];
  int16_t n = PortErrorText(port, text, sizeof text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Matches a command by its verb and its complete bytes; order and repeats do not matter. For kSb
// the bytes start with the option, then the command number, then the value.
bool sent(const std::vector<FakeRfc2217Server::Command> &commands, uint8_t verb,
          const std::vector<uint8_t> &bytes) {
  return std::any_of(commands.begin(), commands.end(),
                     [&](const auto &c) { return c.verb == verb && c.bytes == bytes; });
}

// Data with long runs of 0xFF, which travel doubled.
std::vector<uint8_t> denseWithIac(size_t n) {
  // Thousands with an even number (0..999, 2000..2999) become solid 0xFF. In the odd ones every
  // index divisible by three does, such as 1002 and 1005, so single 0xFF bytes between pattern
  // bytes are covered as well.
  std::vector<uint8_t> v = lines::pattern(n);
  for (size_t i = 0; i < n; ++i)
    if ((i / 1000) % 2 == 0 || i % 3 == 0) v[i] = wire::kIac;
  return v;
}

class Rfc2217Port : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so the next test can open the same port number.
  // The result is ignored because some tests have already closed the port.
  void TearDown() override { PortClose(kPort); }
};

TEST(Rfc2217Line, OpenAgreesOnTheOptionsAndSetsTheFarPort) {
  FakeRfc2217Server server;
  ASSERT_TRUE(server.ok());
  Opened o = open(server.device(), 19200);
  ASSERT_EQ(o.code, 0) << o.error.text;
  auto commands = server.commands();
  EXPECT_TRUE(sent(commands, wire::kWill, {wire::kComPort}));
  EXPECT_TRUE(sent(commands, wire::kWill, {wire::kBinary}));
  EXPECT_TRUE(sent(commands, wire::kDo, {wire::kBinary}));
  // The refusal may reach the server after the open has returned and the list above was copied, so
  // it is waited for instead of looked up.
  EXPECT_TRUE(server.waitCommands([](const auto &c) { return sent(c, wire::kDont, {wire::kEcho}); },
                                  kWaitMs))
      << "the server's offer to echo is refused";
  // The rate is four bytes, most significant first: 0x4b is 75, and 75 * 256 = 19200.
  const std::vector<std::vector<uint8_t>> settings = {
      {wire::kComPort, 1, 0x00, 0x00, 0x4b, 0x00},  // 19200 bits per second
      {wire::kComPort, 2, 8},                       // 8 data bits
      {wire::kComPort, 3, 1},                       // no parity
      {wire::kComPort, 4, 1},                       // 1 stop bit
      {wire::kComPort, 5, 1},                       // no flow control
  };
  for (const auto &s : settings) EXPECT_TRUE(sent(commands, wire::kSb, s)) << int(s[1]);
  o.line->close();

  // Rate 0 leaves the far port as it is.
  FakeRfc2217Server asIs;
  Opened keep = open(asIs.device(), 0);
  ASSERT_EQ(keep.code, 0) << keep.error.text;
  // Looks for any subnegotiation, not just the rate, so a frame or flow control setting sent with
  // rate 0 fails here too.
  for (const auto &c : asIs.commands()) EXPECT_NE(c.verb, wire::kSb);
}

TEST(Rfc2217Line, RefusalsAndSilencesFailTheOpenWithTheirReason) {
  struct Case {
    const char *what;
    FakeRfc2217Server::Script script;
    int16_t code;
    const char *says;
  };
  // Starts from the default script and applies one change, so each case differs from a cooperative
  // server in a single point.
  auto script = [](auto change) {
    FakeRfc2217Server::Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"a refused rate", script([](auto &s) {
         // The index is the command number, 1 for the rate. 0x2580 is 9600, the number the error
         // text must then name.
         s.answers[1] = {0, 0, 0x25, 0x80};
       }),
       PORT_ERR_BAUD, "refused 19200 bits per second (it answered 9600)"},
      {"a refused parity", script([](auto &s) { s.answers[3] = {3}; }), PORT_ERR_BAUD, "no parity"},
      {"no COM port control", script([](auto &s) { s.offerComPort = false; }), PORT_ERR_SYSTEM,
       "COM port control"},
      {"no binary", script([](auto &s) { s.binary = false; }), PORT_ERR_SYSTEM, "binary"},
      {"no answers", script([](auto &s) { s.answerCommands = false; }), PORT_ERR_SYSTEM,
       "no answer"},
      {"a hang-up", script([](auto &s) { s.hangUpAtFirstCommand = true; }), PORT_ERR_SYSTEM,
       "closed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeRfc2217Server server(c.script);
    ASSERT_TRUE(server.ok());
    auto start = std::chrono::steady_clock::now();
    Opened o = open(server.device(), 19200, 300);
    EXPECT_FALSE(o.line);
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.error.text.find(c.says), std::string::npos) << o.error.text;
    // Three seconds is less than kWaitMs, so an open that ignored the 300 ms limit and waited the
    // usual five seconds would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(Rfc2217Line, CommandsFromTheServerNeverReachTheData) {
  FakeRfc2217Server server;
  ASSERT_TRUE(server.ok());
  Opened o = open(server.device(), 115200);
  ASSERT_EQ(o.code, 0) << o.error.text;
  using namespace wire;
  // sendRaw needs the doubling written out. In the first row two kIac are one data byte 0xFF, and
  // the third starts the kGa command. Within a subnegotiation a pair is likewise one value byte,
  // and kIac kSe ends it. Six data bytes remain.
  server.sendRaw(
      {'a',  kIac,     kNop,     'b',   kIac, kIac, kIac, kGa,  kIac,
       kSb,  kComPort, 107,      0x30,  kIac, kSe,                     // modem state
       'c',  kIac,     kWill,    kEcho,                                // answered kDont
       kIac, kSb,      kComPort, 106,   kIac, kIac, kIac, kSe,         // line state 0xFF
       'd',  kIac,     kDo,      99,                                   // answered kWont
       kIac, kSb,      99,       1,     2,    kIac, kIac, kIac, kNop,  // cut short by kNop
       'e'});
  // One byte from the connection per read: every command is cut apart.
  std::vector<uint8_t> got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // Reading stops at six bytes, so a leaked command byte shows up as a wrong byte among them, not
  // as a longer result.
  while (got.size() < 6 && lines::msLeft(deadline) > 0) {
    uint8_t b;
    LineError error;
    int32_t n = o.line->readSome(&b, 1, error);
    ASSERT_GE(n, 0) << error.text;
    if (n == 1) got.push_back(b);
    // Zero is no failure: there was nothing to read, or the byte taken belonged to a command. The
    // poll keeps the loop from spinning, and its result does not matter because the read is tried
    // again anyway.
    if (n == 0) {
      pollfd p{o.line->pollDescriptor(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b', kIac, 'c', 'd', 'e'}));
  EXPECT_TRUE(server.waitCommands(
      [](const auto &c) { return sent(c, kDont, {kEcho}) && sent(c, kWont, {99}); }, kWaitMs))
      << "the server's requests are answered though we send nothing";
}

TEST(Rfc2217Line, DataGoesOutWholeThroughPartialWrites) {
  FakeRfc2217Server::Script script;
  // A small buffer at the server helps the connection fill before all 512 KiB are taken; the check
  // on taken below proves that it did.
  script.receiveBuffer = 4096;
  FakeRfc2217Server server(script);
  ASSERT_TRUE(server.ok());
  Opened o = open(server.device(), 115200);
  ASSERT_EQ(o.code, 0) << o.error.text;

  // The connection fills while the server does not read, then takes the
  // rest piece by piece: a doubled 0xFF is often cut in two.
  server.setReading(false);
  const std::vector<uint8_t> data = denseWithIac(512 * 1024);
  LineError error;
  int32_t put;
  // Stops when a write takes nothing. put then tells a full connection (0) from a failed one
  // (negative).
  size_t taken = lines::backendFill(*o.line, data, put, error);
  ASSERT_EQ(put, 0) << error.text;
  ASSERT_LT(taken, data.size());
  server.setReading(true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (taken < data.size() && lines::msLeft(deadline) > 0) {
    put = o.line->writeSome(data.data() + taken, static_cast<int32_t>(data.size() - taken), error);
    ASSERT_GE(put, 0) << error.text;
    // put counts bytes of data, not the doubled bytes on the connection, so the next write starts
    // at the first byte not yet taken.
    taken += static_cast<size_t>(put);
    if (put == 0) {
      pollfd p{o.line->writeDescriptor(), POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
  }
  ASSERT_EQ(o.line->drain(kWaitMs, error), 0) << error.text;
  EXPECT_TRUE(server.waitData(data.size(), kWaitMs) == data);
  const size_t doubled = static_cast<size_t>(std::count(data.begin(), data.end(), wire::kIac));
  // At least, not exactly: the option commands travel on the same connection as the data.
  EXPECT_GE(server.raw().size(), data.size() + doubled);
}

TEST_F(Rfc2217Port, AHangUpMidTransferAnswersHardwareAfterTheLastBytes) {
  FakeRfc2217Server server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(PortOpen(kPort, server.device().c_str(), 115200), 0) << errorText(kPort);
  const std::vector<uint8_t> block = lines::pattern(1024);
  ASSERT_EQ(PortWriteBlock(kPort, block.data(), 1024), 1024);
  // Lets the block reach the server first, so the hang-up cannot overtake it.
  server.waitData(1024, kWaitMs);
  server.sendData({0x06, 0xff, 0x15});
  server.hangUp();

  std::vector<int16_t> answers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // PORT_NO_DATA means try again and is not recorded. Any other negative answer is recorded and
  // ends the loop, so the comparison also shows that the error came after the last byte. 0xff must
  // arrive as 255, distinct from the negative codes.
  while (lines::msLeft(deadline) > 0) {
    int16_t b = PortGetByte(kPort);
    if (b == PORT_NO_DATA) {
      PortWait(50);
      continue;
    }
    answers.push_back(b);
    if (b < 0) break;
  }
  EXPECT_EQ(answers, (std::vector<int16_t>{0x06, 0xff, 0x15, PORT_ERR_HARDWARE}));
  EXPECT_EQ(PortWriteBlock(kPort, block.data(), 1024), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortTxCount(kPort), PORT_ERR_HARDWARE);
  EXPECT_NE(errorText(kPort).find("rfc2217://127.0.0.1:"), std::string::npos) << errorText(kPort);
  EXPECT_EQ(PortClose(kPort), 0);
}

TEST_F(Rfc2217Port, TheServerHoldsUsOffUntilItResumes) {
  FakeRfc2217Server server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(PortOpen(kPort, server.device().c_str(), 115200), 0) << errorText(kPort);
  server.sendComPort(108);  // flow-control suspend
  // The suspend arrives at some later moment, so readiness is polled. The same deadline also
  // covers the wait for the queue to empty after the resume.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (PortSendReady(kPort) != 0 && lines::msLeft(deadline) > 0) PortWait(20);
  ASSERT_EQ(PortSendReady(kPort), 0);

  const std::vector<uint8_t> data = lines::pattern(100);
  ASSERT_EQ(PortWriteBlock(kPort, data.data(), 100), 100);
  // Gives the port up to 90 ms in which held bytes could wrongly leave, before the queue and the
  // server are checked.
  for (int i = 0; i < 3; ++i) PortWait(30);
  EXPECT_EQ(PortTxCount(kPort), 100) << "held bytes stay counted in the queue";
  EXPECT_TRUE(server.waitData(1, 0).empty());

  server.sendComPort(109);  // resume
  while (PortTxCount(kPort) != 0 && lines::msLeft(deadline) > 0) PortWait(20);
  EXPECT_EQ(PortSendReady(kPort), 1);
  EXPECT_TRUE(server.waitData(100, kWaitMs) == data);
}

// Reads the port until pred holds, the port fails or the time is up;
// answers the port's last answer.
int16_t readPortUntil(const std::function<bool()> &pred, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int16_t r = 0;
  while (!pred() && lines::msLeft(deadline) > 0) {
    r = PortRxClear(kPort);
    if (r < 0) break;
    PortWait(10);
  }
  return r;
}

// A server that repeats requests for options we do not use is refused once
// per change of state, not once per request.
TEST_F(Rfc2217Port, ARepeatedRequestIsRefusedOncePerChangeOfState) {
  FakeRfc2217Server server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(PortOpen(kPort, server.device().c_str(), 115200), 0) << errorText(kPort);
  using namespace wire;
  std::vector<uint8_t> requests;
  for (int i = 0; i < 100; ++i) requests.insert(requests.end(), {kIac, kDo, 99, kIac, kWill, 98});
  requests.insert(requests.end(), {kIac, kDont, 99, kIac, kDo, 99, kIac, kDo, 97});
  server.sendRaw(requests);
  // Answers go in order: the last request's answer comes after the rest.
  EXPECT_EQ(readPortUntil([&] { return sent(server.commands(), kWont, {97}); }, kWaitMs), 0)
      << errorText(kPort);
  const auto commands = server.commands();
  auto count = [&](uint8_t verb, uint8_t option) {
    return std::count_if(commands.begin(), commands.end(), [&](const auto &c) {
      return c.verb == verb && c.bytes == std::vector<uint8_t>{option};
    });
  };
  EXPECT_EQ(count(kWont, 99), 2) << "once, and again after the server withdrew it";
  EXPECT_EQ(count(kDont, 98), 1);
}

// A server that floods requests and never reads our answers fails the line
// once they pass their bound, instead of growing a backlog without end; the
// line stays failed.
TEST_F(Rfc2217Port, AServerThatNeverReadsOurAnswersFailsTheLine) {
  FakeRfc2217Server::Script script;
  script.receiveBuffer = 4096;
  FakeRfc2217Server server(script);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(PortOpen(kPort, server.device().c_str(), 115200), 0) << errorText(kPort);
  server.setReading(false);
  using namespace wire;
  std::vector<uint8_t> flood;  // each pair is answered: a change of state
  for (int i = 0; i < 10000; ++i) flood.insert(flood.end(), {kIac, kDo, 99, kIac, kDont, 99});
  int16_t r = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r >= 0 && lines::msLeft(deadline) > 0) {
    server.sendRaw(flood);
    r = readPortUntil([] { return false; }, 100);
  }
  EXPECT_EQ(r, PORT_ERR_SYSTEM);
  EXPECT_NE(errorText(kPort).find("does not read our answers"), std::string::npos)
      << errorText(kPort);
  EXPECT_EQ(PortRxCount(kPort), PORT_ERR_SYSTEM) << "and stays failed";
}

TEST_F(Rfc2217Port, HardwareFlowIsSetOnTheFarSideAndItsRefusalReported) {
  FakeRfc2217Server server;
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(PortOpen(kPort, server.device().c_str(), 9600), 0) << errorText(kPort);
  EXPECT_EQ(PortSetHardwareFlow(kPort, 1), 0) << errorText(kPort);
  EXPECT_TRUE(sent(server.commands(), wire::kSb, {wire::kComPort, 5, 3}));
  EXPECT_EQ(PortSetHardwareFlow(kPort, 0), 0) << errorText(kPort);
  EXPECT_EQ(PortClose(kPort), 0);

  FakeRfc2217Server::Script noFlow;
  // The open itself asks for value 1, no flow control, so this answer agrees with it and the open
  // succeeds. Only the later request for 3 is contradicted.
  noFlow.answers[5] = {1};  // the far side knows no flow control
  FakeRfc2217Server refusing(noFlow);
  ASSERT_EQ(PortOpen(kPort, refusing.device().c_str(), 9600), 0) << errorText(kPort);
  EXPECT_EQ(PortSetHardwareFlow(kPort, 1), PORT_ERR_RANGE);
  EXPECT_NE(errorText(kPort).find("RTS/CTS"), std::string::npos) << errorText(kPort);
}

TEST_F(Rfc2217Port, BadDeviceTextsAndRatesAreRefused) {
  // In turn: nothing after the scheme, no port, no host, and port zero. Each error must show the
  // expected form.
  for (const char *text : {"rfc2217://", "rfc2217://host", "rfc2217://:4000", "rfc2217://h:0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PortOpen(kPort, text, 9600), PORT_ERR_DEVICE);
    EXPECT_NE(errorText(kPort).find("rfc2217://HOST:PORT"), std::string::npos) << errorText(kPort);
  }
  EXPECT_EQ(PortOpen(kPort, "rfc2217://127.0.0.1:4000", -1), PORT_ERR_BAUD);
}

// ---- ser2net serving a pty ---------------------------------------------

class Rfc2217Ser2net : public Rfc2217Port {
 protected:
  // The server is started last because it needs the path of the pty and the directory.
  void SetUp() override {
    XFER_REQUIRE_PROGRAM(lines::Ser2netServer::Installed(), "ser2net");
    ASSERT_TRUE(pty.ok() && dir.Ok());
    ASSERT_TRUE(server.Start(pty.path(), dir.Path())) << server.ErrorOutput();
  }
  // The port is closed while its server still runs, and only then is the server stopped.
  void TearDown() override {
    Rfc2217Port::TearDown();
    server.Stop();
  }
  // Asking the master side shows the settings ser2net made on the tty. If the call fails, t stays
  // all zero and the rate checks fail.
  termios farSettings() const {
    termios t{};
    ::tcgetattr(pty.master(), &t);
    return t;
  }
  // Members are destroyed in reverse order, so the server goes before the directory and the pty it
  // uses.
  PtyPair pty;
  xfer_test::TempDir dir;
  lines::Ser2netServer server;
};

TEST_F(Rfc2217Ser2net, TheFarTtyTakesTheRateTheFrameAndTheFlowControl) {
  ASSERT_EQ(PortOpen(kPort, server.Device().c_str(), 57600), 0) << errorText(kPort);
  termios t = farSettings();
  EXPECT_EQ(cfgetospeed(&t), B57600);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  ASSERT_EQ(PortSetHardwareFlow(kPort, 1), 0) << errorText(kPort);
  EXPECT_NE(farSettings().c_cflag & CRTSCTS, 0u);
  ASSERT_EQ(PortSetHardwareFlow(kPort, 0), 0) << errorText(kPort);
  EXPECT_EQ(farSettings().c_cflag & CRTSCTS, 0u);
  ASSERT_EQ(PortClose(kPort), 0);

  // A second open with another rate shows that the rate is set each time and not left over from
  // the 57600 before.
  ASSERT_EQ(PortOpen(kPort, server.Device().c_str(), 9600), 0) << errorText(kPort);
  t = farSettings();
  EXPECT_EQ(cfgetospeed(&t), B9600);
}

TEST_F(Rfc2217Ser2net, EveryByteAndRunsOf0xFFPassBothWays) {
  Opened o = open(server.Device(), 115200);
  ASSERT_EQ(o.code, 0) << o.error.text;
  std::vector<uint8_t> data = lines::everyByte();
  data.insert(data.end(), 3000, wire::kIac);
  const std::vector<uint8_t> more = denseWithIac(20000);
  data.insert(data.end(), more.begin(), more.end());

  // The whole block is written before any of it is read, so the pty, ser2net and the connection
  // must hold it between them. Making data much larger could stall this write.
  ASSERT_TRUE(lines::writeAll(pty.master(), data, kWaitMs));
  EXPECT_TRUE(lines::backendRead(*o.line, data.size(), kWaitMs) == data);
  ASSERT_TRUE(lines::backendWrite(*o.line, data, kWaitMs));
  EXPECT_TRUE(lines::readUpTo(pty.master(), data.size(), kWaitMs) == data);
  o.line->close();
}

}  // namespace
