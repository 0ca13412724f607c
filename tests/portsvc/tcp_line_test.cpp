// What the TCP client line alone does, against a loopback listener of the
// test's own: host names, draining at close, bad device texts, refused
// and silent addresses. What every line does is in line_backend_test.cpp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "line_backend.h"
#include "lines_backend.h"
#include "lines_io.h"
#include "lines_tcp_listener.h"
#include "portsvc.h"
#include "tcp_line.h"

using portsvc::LineBackend;
using portsvc::LineError;

namespace {

constexpr int kWaitMs = 5000;

struct Connected : lines::OpenedLine {
  int peer = -1;
  ~Connected() {
    if (peer >= 0) ::close(peer);
  }
};

void connect(Connected &c, lines::TcpListener &listener) {
  c.line = portsvc::openTcp(listener.device(), c.code, c.error);
  if (c.line) c.peer = listener.accept(kWaitMs);
}

TEST(TcpLine, AHostNameIsResolvedAndEachOfItsAddressesTried) {
  // localhost may also name ::1, where nobody listens.
  lines::TcpListener listener;
  ASSERT_TRUE(listener.ok());
  int16_t code = 1;
  LineError error;
  auto line = portsvc::openTcp("localhost:" + std::to_string(listener.port()), code, error);
  ASSERT_EQ(code, 0) << error.text;
  int peer = listener.accept(kWaitMs);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(lines::writeAll(peer, {'k'}, kWaitMs));
  EXPECT_EQ(lines::backendRead(*line, 1, kWaitMs), std::vector<uint8_t>{'k'});
  line->close();
  ::close(peer);
}

TEST(TcpLine, CloseAfterDrainDeliversEverythingAndEndsTheStream) {
  lines::TcpListener listener;
  ASSERT_TRUE(listener.ok());
  Connected c;
  connect(c, listener);
  ASSERT_GE(c.peer, 0) << c.error.text;
  // Bytes from the peer that we never read must not turn the close into a
  // reset (which some peers answer by throwing away what they had not read).
  ASSERT_TRUE(lines::writeAll(c.peer, lines::pattern(1000), kWaitMs));
  const std::vector<uint8_t> data = lines::pattern(100000);
  ASSERT_TRUE(lines::backendWrite(*c.line, data, kWaitMs));
  LineError error;
  EXPECT_EQ(c.line->drain(kWaitMs, error), 0) << error.text;
  c.line->close();
  EXPECT_TRUE(lines::readUpTo(c.peer, data.size(), kWaitMs) == data);
  // A clean end of stream, not a reset.
  pollfd p{c.peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  uint8_t b;
  EXPECT_EQ(::read(c.peer, &b, 1), 0) << strerror(errno);
}

TEST(TcpLine, DrainGivesUpAtItsTimeAndSaysWhatWasLeft) {
  lines::TcpListener listener(4096);
  ASSERT_TRUE(listener.ok());
  Connected c;
  connect(c, listener);
  ASSERT_GE(c.peer, 0) << c.error.text;
  const std::vector<uint8_t> data = lines::pattern(1024 * 1024);
  LineError error;
  int32_t put;
  lines::backendFill(*c.line, data, put, error);
  ASSERT_EQ(put, 0) << error.text;

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.line->drain(100, error), PORT_ERR_SYSTEM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(error.code, ETIMEDOUT);
  EXPECT_NE(error.text.find("unsent"), std::string::npos) << error.text;
  c.line->close();
}

TEST(TcpLine, BadDeviceTextsAreRefusedAsUnparseable) {
  const char *texts[] = {
      "socket://",        "socket://host",       "socket://host:",      "socket://:80",
      "socket://host:0",  "socket://host:65536", "socket://host:12ab",  "socket://::1:80",
      "socket://[::1:80", "socket://host:-1",    "socket://host:123456"};
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    int16_t code = 0;
    LineError error;
    EXPECT_FALSE(portsvc::openTcp(text, code, error));
    EXPECT_EQ(code, PORT_ERR_DEVICE);
    EXPECT_NE(error.text.find("HOST:PORT"), std::string::npos) << error.text;
  }
}

TEST(TcpLine, RefusedAndUnresolvableAddressesKeepTheReason) {
  struct Case {
    std::string device;
    int err;
    const char *says;
  };
  const Case cases[] = {
      {"socket://127.0.0.1:" + std::to_string(lines::refusedPort()), ECONNREFUSED, "refused"},
      {"socket://no-such-host.invalid:2000", 0, "no-such-host.invalid"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    int16_t code = 0;
    LineError error;
    EXPECT_FALSE(portsvc::openTcp(c.device, code, error));
    EXPECT_EQ(code, PORT_ERR_SYSTEM);
    if (c.err != 0) {
      EXPECT_EQ(error.code, c.err);
    }
    EXPECT_NE(error.text.find(c.says), std::string::npos) << error.text;
  }
}

TEST(TcpLine, ConnectGivesUpAtItsTime) {
  // A listener whose accept queue is full drops further connection
  // attempts, so the connect can only end by its own time limit.
  lines::TcpListener listener(0, 0);
  ASSERT_TRUE(listener.ok());
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

  int16_t code = 0;
  LineError error;
  auto start = std::chrono::steady_clock::now();
  auto line = portsvc::openTcpWithin(listener.device(), 200, code, error);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(line);
  EXPECT_EQ(code, PORT_ERR_SYSTEM);
  EXPECT_EQ(error.code, ETIMEDOUT) << error.text;
  EXPECT_LT(took, std::chrono::seconds(3));
  ::close(filler);
}

}  // namespace
