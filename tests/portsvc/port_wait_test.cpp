// PortWait, on the simulated clock (and twice on the real one: without
// data with a tiny timeout, and woken by a delivery), and on a pty whose
// transmit queue the wait sends.
#include <gtest/gtest.h>
#include <portsvc.h>

#include <chrono>
#include <vector>

#include "lines_io.h"
#include "pty_pair.h"
#include "sim_cable.h"

namespace {

TEST(PortWait, WakesWhenABytearrivesAndMovesTheClockThere) {
  // Start near the wrap, so the arrival tick wraps past zero.
  SimCablePair cable(0, 1, "latency=50", "", 115200, 0xFFFFFFE0u);
  ASSERT_TRUE(cable.ok());
  ASSERT_EQ(PortPutByte(0, 'C'), 'C');
  EXPECT_EQ(PortWait(1000), 1);
  // One byte at 115200 baud takes 0.087 ms: the clock moves to 50.087 ms
  // later, which the tick count shows as its whole milliseconds.
  EXPECT_EQ(PortTickCount(), 0xFFFFFFE0u + 50);
  EXPECT_EQ(PortGetByte(1), 'C');
  // Data already waiting: PortWait answers at once.
  ASSERT_EQ(PortPutByte(1, 'D'), 'D');
  cable.advance(1);
  const uint32_t before = PortTickCount();
  EXPECT_EQ(PortWait(1000), 1);
  EXPECT_EQ(PortTickCount(), before);
}

TEST(PortWait, BytesLeftInTheQueueDoNotEndTheNextWait) {
  SimCablePair cable(0, 1, "latency=10", "", 0);
  ASSERT_TRUE(cable.ok());
  PortPutByte(0, 'a');
  EXPECT_EQ(PortWait(1000), 1);
  const uint32_t arrived = PortTickCount();
  // 'a' is still waiting: the host has not taken it. The next wait sleeps
  // until something new comes: here the timeout.
  EXPECT_EQ(PortWait(300), 0);
  EXPECT_EQ(PortTickCount() - arrived, 300u);
  PortPutByte(0, 'b');
  EXPECT_EQ(PortWait(1000), 1);
  EXPECT_EQ(PortTickCount() - arrived, 300u + 10u);
  EXPECT_EQ(PortRxCount(1), 2);
  // A full receive queue does not wake the wait either.
  SimCablePair small(2, 3, "", "rxq=16", 0);
  ASSERT_TRUE(small.ok());
  uint8_t bytes[40] = {};
  PortWriteBlock(2, bytes, 40);
  EXPECT_EQ(PortWait(1000), 1);  // port 3; port 1 has nothing new
  EXPECT_EQ(PortRxCount(3), 16);
  const uint32_t full = PortTickCount();
  EXPECT_EQ(PortWait(50), 0);
  EXPECT_EQ(PortTickCount() - full, 50u);
}

TEST(PortWait, ALineThatGoesAwayWakesOneWait) {
  SimCablePair cable(0, 1, "", "latency=40", 0);
  ASSERT_TRUE(cable.ok());
  PortPutByte(1, 'z');
  ASSERT_EQ(PortClose(1), 0);
  const uint32_t closed = PortTickCount();
  // First the last byte the far end sent, then the hang-up, each once.
  EXPECT_EQ(PortWait(1000), 1);
  EXPECT_EQ(PortTickCount() - closed, 40u);
  EXPECT_EQ(PortGetByte(0), 'z');
  EXPECT_EQ(PortWait(1000), 1);
  EXPECT_EQ(PortTickCount() - closed, 40u);
  EXPECT_EQ(PortGetByte(0), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortWait(1000), 0);
  EXPECT_EQ(PortTickCount() - closed, 1040u);
}

TEST(PortWait, CountsEveryPortWithBytesWaiting) {
  SimCablePair cable(0, 1, "latency=5", "latency=5", 0);
  ASSERT_TRUE(cable.ok());
  PortPutByte(0, 1);
  PortPutByte(1, 2);
  EXPECT_EQ(PortWait(100), 2);
}

TEST(PortWait, TimesOutAfterExactlyTheTimeoutWithoutData) {
  struct Case {
    int32_t timeout;
  } cases[] = {{0}, {1}, {250}, {60000}};
  for (const Case &c : cases) {
    SimCablePair cable(0, 1, "latency=100000", "", 0);
    ASSERT_TRUE(cable.ok());
    PortPutByte(0, 'x');  // arrives long after every timeout here
    const uint32_t start = PortTickCount();
    EXPECT_EQ(PortWait(c.timeout), 0) << c.timeout;
    EXPECT_EQ(PortTickCount() - start, static_cast<uint32_t>(c.timeout));
    EXPECT_EQ(PortRxCount(1), 0);
  }
}

TEST(PortWait, WithNothingOpenStillTimesOut) {
  PortClockSimulate(500);
  EXPECT_EQ(PortWait(40), 0);
  EXPECT_EQ(PortTickCount(), 540u);
  EXPECT_EQ(PortWait(-1), PORT_ERR_RANGE);
  PortClockReal();
}

TEST(PortWait, RealClockReturnsWithoutDataAfterATinyTimeout) {
  ASSERT_EQ(PortOpen(0, "sim://realwait?latency=100000", 0), 0);
  ASSERT_EQ(PortOpen(1, "sim://realwait", 0), 0);
  PortPutByte(0, 'x');
  EXPECT_EQ(PortWait(0), 0);
  EXPECT_EQ(PortWait(2), 0);
  EXPECT_EQ(PortRxCount(1), 0);
  PortClose(0);
  PortClose(1);
}

TEST(PortWait, RealClockWakesWhenTheCableDeliversNotAtTheTimeout) {
  ASSERT_EQ(PortOpen(0, "sim://realwake?latency=20", 0), 0);
  ASSERT_EQ(PortOpen(1, "sim://realwake", 0), 0);
  const auto start = std::chrono::steady_clock::now();
  PortPutByte(0, 'w');
  int16_t ready = 0;
  for (int i = 0; i < 100 && ready == 0; ++i) ready = PortWait(30000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(PortGetByte(1), 'w');
  EXPECT_GE(elapsed, std::chrono::milliseconds(19));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  PortClose(0);
  PortClose(1);
}

// A sender held back by its queue (the pty was full) calls PortWait; the
// far end has read meanwhile. The wait sends the whole queue and ends at
// once, for nothing else would wake it: a streaming sender's receiver says
// nothing back. (It used to sleep the wait out: a second's stall each time
// on a fast line.) A queue the line cannot take, and an empty one, still
// wait the timeout out.
TEST(PortWait, ALineThatTakesTheWholeQueueEndsTheWaitAtOnce) {
  constexpr int16_t kPty = 4;
  constexpr int kReadMs = 5000;
  PtyPair pty(PtyMode::kRaw);
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(PortOpen(kPty, pty.path().c_str(), 0), 0);
  // Small pieces until the port holds some: the queue is at most a piece.
  const std::vector<uint8_t> piece = lines::pattern(256);
  std::vector<uint8_t> data;
  while (data.size() < (1u << 20) && PortTxCount(kPty) == 0) {
    ASSERT_EQ(PortWriteBlock(kPty, piece.data(), 256), 256);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  const auto queued = static_cast<size_t>(PortTxCount(kPty));
  ASSERT_GT(queued, 0u);

  PortClockSimulate(1000);
  EXPECT_EQ(PortWait(5000), 0);  // the line is full: a wait
  EXPECT_EQ(PortTickCount(), 6000u);
  ASSERT_EQ(PortTxCount(kPty), static_cast<int16_t>(queued));

  // The far end takes all that the line took: the line is empty again.
  std::vector<uint8_t> got = lines::readUpTo(pty.master(), data.size() - queued, kReadMs);
  ASSERT_EQ(got.size(), data.size() - queued);
  EXPECT_EQ(PortWait(5000), 0);
  EXPECT_EQ(PortTickCount(), 6000u) << "the wait slept though the line took the queue";
  EXPECT_EQ(PortTxCount(kPty), 0);
  EXPECT_EQ(PortWait(5000), 0);  // nothing queued, nothing coming
  EXPECT_EQ(PortTickCount(), 11000u);
  PortClockReal();

  const std::vector<uint8_t> rest = lines::readUpTo(pty.master(), queued, kReadMs);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, data);
  EXPECT_EQ(PortClose(kPty), 0);
}

}  // namespace
