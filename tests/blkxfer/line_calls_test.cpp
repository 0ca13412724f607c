// What a 1 KiB block costs on a line that says when it is empty (a tty),
// driven as a host drives it: driver calls while they make progress, then
// one PortWait. Once the transfer runs, each block takes one wait, one
// read of the line and one write to it, on either end: no read is made
// that the last short read already answered. The line is a fake put
// straight into the port table; it counts its reads and writes, and a pipe
// stands for its descriptor, readable exactly when the far end (the test)
// has sent something.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "installed_line.h"
#include "line_backend.h"
#include "port_table.h"
#include "portsvc.h"
#include "reference_wire.h"
#include "test_files.h"

namespace {

constexpr int16_t kPort = 0;
constexpr int kBlocks = 8;
constexpr size_t kWireBlock = 1029;  // STX, number, complement, 1024 data bytes, CRC-16

struct TtyLikeLine : portsvc::LineBackend {
  std::vector<uint8_t> incoming;  // what the far end has sent
  std::vector<uint8_t> written;
  int reads = 0, writes = 0;
  int ends[2] = {-1, -1};

  TtyLikeLine() {
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) ends[0] = ends[1] = -1;
  }
  ~TtyLikeLine() override {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  void Send(const std::vector<uint8_t> &bytes) {
    incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    const char mark = 1;
    EXPECT_EQ(::write(ends[1], &mark, 1), 1);
  }
  int32_t readSome(uint8_t *buffer, int32_t max, portsvc::LineError &) override {
    ++reads;
    char sink[64];
    while (::read(ends[0], sink, sizeof sink) > 0) {
    }
    const auto n = static_cast<int32_t>(std::min<size_t>(incoming.size(), max));
    std::copy(incoming.begin(), incoming.begin() + n, buffer);
    incoming.erase(incoming.begin(), incoming.begin() + n);
    return n;
  }
  int32_t writeSome(const uint8_t *buffer, int32_t count, portsvc::LineError &) override {
    ++writes;
    written.insert(written.end(), buffer, buffer + count);
    return count;
  }
  bool shortReadMeansEmpty() const override { return true; }
  bool sendReady() override { return true; }
  int pollDescriptor() const override { return ends[0]; }
  void close() override {}
};

TtyLikeLine &OpenLine() { return xfer_test::InstallLine<TtyLikeLine>(kPort); }

// The calls of one block: line reads, line writes and waits.
struct Calls {
  int reads, writes, waits;
  bool operator==(const Calls &o) const {
    return reads == o.reads && writes == o.writes && waits == o.waits;
  }
};

std::ostream &operator<<(std::ostream &os, const Calls &c) {
  return os << "{" << c.reads << " reads, " << c.writes << " writes, " << c.waits << " waits}";
}

// The far end's turn: what it answers to what the engine has written.
using FarEnd = void (*)(TtyLikeLine &line, size_t &seen, int &step);

// Drives the engine on port as a host does until the transfer ends, the
// far end answering after each round; answers the calls each round took
// from the round in which the far end's step counter reached 2 (the
// start-up behind) to its last.
std::vector<Calls> Drive(TtyLikeLine &line, FarEnd farEnd) {
  std::vector<Calls> rounds;
  size_t seen = 0;
  int step = 0, waits = 0;
  Calls before{line.reads, line.writes, waits};
  for (int round = 0; round < 1000; ++round) {
    int32_t mark[3] = {-1, -1, -1};
    for (int call = 0; call < 64; ++call) {
      const int16_t r = BLKDRIVER(kPort);
      if (r <= 0) return rounds;
      const int32_t now[3] = {r, BLKGETPARAMETER(kPort, BLK_QUERY_RX_TOTAL),
                              BLKGETPARAMETER(kPort, BLK_QUERY_TX_TOTAL)};
      if (std::equal(now, now + 3, mark)) break;
      std::copy(now, now + 3, mark);
    }
    const int stepBefore = step;
    farEnd(line, seen, step);
    if (step != stepBefore) {
      const Calls at{line.reads, line.writes, waits};
      if (stepBefore >= 2)
        rounds.push_back(
            {at.reads - before.reads, at.writes - before.writes, at.waits - before.waits});
      before = at;
    }
    const int32_t due = BLKGETPARAMETER(kPort, BLK_QUERY_NEXT_TIMER);
    PortWait(due >= 0 ? std::max<int32_t>(due, 1) : 1000);
    ++waits;
  }
  ADD_FAILURE() << "the transfer did not end";
  return rounds;
}

// A receiver: 'C', then an ACK for each whole block and for the EOT.
void Receiver(TtyLikeLine &line, size_t &seen, int &step) {
  if (step == 0) {
    line.Send({refpeer::kCrcStart});
    step = 1;
    return;
  }
  const size_t have = line.written.size() - seen;
  if (have >= kWireBlock || (have >= 1 && line.written[seen] == refpeer::kEot)) {
    seen += have >= kWireBlock ? kWireBlock : 1;
    line.Send({refpeer::kAck});
    ++step;
  }
}

std::vector<uint8_t> g_data;  // what the sender of ReceiverFed sends

// A sender: a block each time the receiver has answered, then EOT.
void Sender(TtyLikeLine &line, size_t &seen, int &step) {
  if (line.written.size() == seen) return;  // nothing new from the receiver
  seen = line.written.size();
  const uint8_t last = line.written.back();
  if (step < kBlocks && (last == refpeer::kCrcStart || last == refpeer::kAck)) {
    const auto at = g_data.begin() + static_cast<std::ptrdiff_t>(step) * 1024;
    line.Send(refpeer::FrameBlock(static_cast<uint8_t>(step + 1),
                                  std::vector<uint8_t>(at, at + 1024), true));
    ++step;
  } else if (step == kBlocks && last == refpeer::kAck) {
    line.Send({refpeer::kEot});
    ++step;
  }
}

class LineCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    g_data = xfer_test::PatternBytes(kBlocks * 1024, 11);
    ASSERT_EQ(BLKACQUIRE(kPort, 1), 0);
    PortClockSimulate(1000);
  }
  void TearDown() override {
    PortClose(kPort);
    PortClockReal();
    BLKRELEASE();
  }
  xfer_test::TempDir dir_;
};

const Calls kOneEach{1, 1, 1};

TEST_F(LineCalls, ASenderReadsTheLineOnceABlock) {
  const std::string path = dir_.File("send.bin");
  ASSERT_TRUE(xfer_test::WriteFileBytes(path, g_data));
  TtyLikeLine &line = OpenLine();
  ASSERT_EQ(BLKSTARTTX(kPort, path.c_str(), 1, 0), 1);
  const std::vector<Calls> rounds = Drive(line, Receiver);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_OK);
  // From the first block's ACK to the EOT's: each ACK read, the next
  // block (or the EOT) written.
  ASSERT_EQ(rounds.size(), static_cast<size_t>(kBlocks));
  for (const Calls &c : rounds) EXPECT_EQ(c, kOneEach);
}

TEST_F(LineCalls, AReceiverReadsTheLineOnceABlock) {
  const std::string path = dir_.File("received.bin");
  TtyLikeLine &line = OpenLine();
  ASSERT_EQ(BLKSTARTRX(kPort, path.c_str(), 'C', 0), 1);
  const std::vector<Calls> rounds = Drive(line, Sender);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_OK);
  // From the second block to the EOT: each block read, its ACK written.
  ASSERT_EQ(rounds.size(), static_cast<size_t>(kBlocks - 1));
  for (const Calls &c : rounds) EXPECT_EQ(c, kOneEach);
  std::vector<uint8_t> got;
  ASSERT_TRUE(xfer_test::ReadFileBytes(path, &got));
  EXPECT_EQ(got, g_data);
}

}  // namespace
