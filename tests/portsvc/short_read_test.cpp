// A line whose read came up short is not read again until a wait reports
// input on it, a wait runs out, a millisecond passes or a few answers have
// been given from the queue alone; a line whose short reads say nothing is
// read every time. The line is a fake put straight into the port table: it
// counts its reads, and a pipe stands for its descriptor, so PortWait's
// poll reports input exactly when the test says so. The last test does the
// same on a real pty.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "installed_line.h"
#include "line_backend.h"
#include "port_table.h"
#include "portsvc.h"
#include "pty_pair.h"

namespace {

constexpr int16_t kPort = 14;

struct PipeLine : portsvc::LineBackend {
  std::deque<uint8_t> incoming;  // what the line has ready for us
  bool shortMeansEmpty = true;
  int reads = 0;
  int ends[2] = {-1, -1};  // readable end: what PortWait polls

  PipeLine() {
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
  }
  ~PipeLine() override {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  // Bytes arrive: the line holds them and its descriptor turns readable.
  void Arrive(std::initializer_list<uint8_t> bytes) {
    incoming.insert(incoming.end(), bytes);
    const char mark = 1;
    ASSERT_EQ(::write(ends[1], &mark, 1), 1);
  }
  int32_t readSome(uint8_t *buffer, int32_t max, portsvc::LineError &) override {
    ++reads;
    char sink[64];
    while (::read(ends[0], sink, sizeof sink) > 0) {
    }
    int32_t n = 0;
    while (n < max && !incoming.empty()) {
      buffer[n++] = incoming.front();
      incoming.pop_front();
    }
    return n;
  }
  int32_t writeSome(const uint8_t *, int32_t count, portsvc::LineError &) override { return count; }
  bool shortReadMeansEmpty() const override { return shortMeansEmpty; }
  bool sendReady() override { return true; }
  int pollDescriptor() const override { return ends[0]; }
  void close() override {}
};

class ShortRead : public ::testing::Test {
 protected:
  void SetUp() override {
    PortClockSimulate(1000);
    line_ = &xfer_test::InstallLine<PipeLine>(kPort);
    ASSERT_GE(line_->ends[0], 0);
  }
  void TearDown() override {
    PortClose(kPort);
    PortClockReal();
  }
  // A read that finds the line empty, then a byte that arrives without a
  // wait seeing it.
  void ShortReadThenByte() {
    ASSERT_EQ(PortGetByte(kPort), PORT_NO_DATA);
    ASSERT_EQ(line_->reads, 1);
    line_->incoming.push_back('a');
  }
  PipeLine *line_ = nullptr;
};

TEST_F(ShortRead, NoOperationReadsTheLineAgainUntilAWaitReportsInput) {
  ShortReadThenByte();
  uint8_t block[4];
  EXPECT_EQ(PortGetByte(kPort), PORT_NO_DATA);
  EXPECT_EQ(PortRxCount(kPort), 0);
  EXPECT_EQ(PortReadBlock(kPort, block, 1), 0);
  EXPECT_EQ(PortRxClear(kPort), PORT_OK);
  EXPECT_EQ(PortPutByte(kPort, 'z'), 'z');
  EXPECT_EQ(line_->reads, 1) << "the line was read after a short read with no wait between";

  line_->Arrive({'b', 'c'});  // the descriptor turns readable
  EXPECT_EQ(PortWait(100), 1);
  EXPECT_EQ(line_->reads, 2);
  EXPECT_EQ(PortGetByte(kPort), 'a');
  EXPECT_EQ(PortReadBlock(kPort, block, 2), 2);
  EXPECT_EQ(block[1], 'c');
  EXPECT_EQ(line_->reads, 2) << "what the wait read is answered from the queue";
}

TEST_F(ShortRead, WhatEndsTheTrust) {
  struct Case {
    const char *name;
    std::function<void(PipeLine &)> between;  // after the short read
  } cases[] = {
      {"a wait that runs out (a timer is due)", [](PipeLine &) { EXPECT_EQ(PortWait(5), 0); }},
      {"a millisecond", [](PipeLine &) { PortClockAdvance(1); }},
      {"answers from the queue alone, up to the bound",
       [](PipeLine &) {
         for (int i = 0; i < portsvc::kDryTrustAnswers; ++i)
           EXPECT_EQ(PortGetByte(kPort), PORT_NO_DATA);
       }},
      {"a line whose short reads say nothing", [](PipeLine &) {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    line_->shortMeansEmpty = std::string(c.name) != "a line whose short reads say nothing";
    ShortReadThenByte();
    c.between(*line_);
    EXPECT_EQ(PortGetByte(kPort), 'a');
  }
}

// A write that finds the line gone still reads what the peer sent last.
TEST_F(ShortRead, ALineFoundGoneByAWriteIsReadForItsLastBytes) {
  struct GoneOnWrite : PipeLine {
    int32_t writeSome(const uint8_t *, int32_t, portsvc::LineError &) override {
      return PORT_ERR_HARDWARE;
    }
  };
  portsvc::slotAt(kPort).line = std::make_unique<GoneOnWrite>();
  line_ = static_cast<PipeLine *>(portsvc::slotAt(kPort).line.get());
  ShortReadThenByte();
  PortPutByte(kPort, 'q');
  EXPECT_EQ(PortGetByte(kPort), 'a');
  EXPECT_EQ(PortGetByte(kPort), PORT_ERR_HARDWARE);
}

// The same on a pty: the byte is in the kernel, yet the port does not read
// until a wait has seen it.
TEST(ShortReadPty, AByteAfterAShortReadIsReadOnceAWaitReportsIt) {
  PtyPair pty(PtyMode::kRaw);
  ASSERT_TRUE(pty.ok());
  PortClockSimulate(1000);
  ASSERT_EQ(PortOpen(kPort, pty.path().c_str(), 115200), 0);
  EXPECT_EQ(PortGetByte(kPort), PORT_NO_DATA);
  const char x = 'x';
  ASSERT_EQ(::write(pty.master(), &x, 1), 1);
  pollfd p{pty.slave(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the byte never reached the slave";
  EXPECT_EQ(PortGetByte(kPort), PORT_NO_DATA) << "read again after a short read";
  EXPECT_EQ(PortWait(0), 1);
  EXPECT_EQ(PortGetByte(kPort), 'x');
  EXPECT_EQ(PortClose(kPort), 0);
  PortClockReal();
}

}  // namespace
