// The simulated cable: timing at the line rate, the receive-queue option,
// closing with bytes in flight, the cut line and the seeded faults.
#include <gtest/gtest.h>
#include <portsvc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lines_io.h"
#include "sim_cable.h"

namespace {

using lines::pattern;

// What port `to` received, with the tick each byte became readable, while
// the clock steps one millisecond at a time for at most limitMs.
struct Received {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ticks;
};

Received collect(SimCablePair &cable, int16_t to, size_t expected, uint32_t limitMs) {
  Received r;
  cable.runUntil(
      [&] {
        for (int16_t b; (b = PortGetByte(to)) >= 0;) {
          r.bytes.push_back(static_cast<uint8_t>(b));
          r.ticks.push_back(PortTickCount());
        }
        return r.bytes.size() >= expected;
      },
      limitMs);
  return r;
}

struct TimingCase {
  int32_t baud;
  uint32_t latency;
  size_t bytes;
  uint32_t firstArrival;  // ms after the write
  uint32_t lastArrival;
};

TEST(SimCableTiming, ArrivalIsTenBitsAByteAtTheRatePlusTheLatency) {
  const TimingCase cases[] = {
      {9600, 0, 1, 2, 2},         // 1.04 ms: whole at tick 2
      {9600, 10, 10, 12, 21},     // 10.4 ms + 10
      {115200, 0, 1152, 1, 100},  // exactly 100 ms
      {300, 5, 3, 39, 105},       // 33.3 ms a byte
      {0, 7, 100, 7, 7},          // no rate limit
      {0, 0, 5, 0, 0},            // no limit, no latency: at once
      {57600, 2, 5760, 3, 1002},
  };
  for (const TimingCase &c : cases) {
    SimCablePair cable(0, 1, "latency=" + std::to_string(c.latency), "", c.baud, 5000);
    ASSERT_TRUE(cable.ok());
    const std::vector<uint8_t> data = pattern(c.bytes);
    ASSERT_EQ(PortWriteBlock(0, data.data(), static_cast<int16_t>(data.size())),
              static_cast<int16_t>(data.size()));
    const Received r = collect(cable, 1, c.bytes, c.lastArrival + 50);
    ASSERT_EQ(r.bytes, data) << "baud " << c.baud;
    EXPECT_EQ(r.ticks.front() - 5000, c.firstArrival) << "baud " << c.baud;
    EXPECT_EQ(r.ticks.back() - 5000, c.lastArrival) << "baud " << c.baud;
  }
}

TEST(SimCableTiming, TransmitQueueShowsBytesNotYetOnTheWire) {
  SimCablePair cable(0, 1, "", "", 9600);
  ASSERT_TRUE(cable.ok());
  ASSERT_EQ(PortWriteBlock(0, pattern(100).data(), 100), 100);
  EXPECT_EQ(PortTxCount(0), 99);  // the first byte went onto the idle line at once
  cable.advance(50);
  EXPECT_EQ(PortTxCount(0), 51);  // bytes 0..48 started within 50 ms (1.0417 ms each)
  cable.advance(60);
  EXPECT_EQ(PortTxCount(0), 0);
  EXPECT_EQ(PortRxCount(1), 100);
}

TEST(SimCableTiming, SixtyFourKibPassAtTheLineRateThroughPortWait) {
  SimCablePair cable(2, 3, "latency=3", "", 115200, 0xFFFFF000u);
  ASSERT_TRUE(cable.ok());
  const std::vector<uint8_t> data = pattern(65536, 7);
  const uint32_t start = PortTickCount();
  for (size_t off = 0; off < data.size(); off += 16384) {
    ASSERT_EQ(PortWriteBlock(2, data.data() + off, 16384), 16384);
  }
  std::vector<uint8_t> got;
  uint8_t block[1024];
  for (int rounds = 0; got.size() < data.size() && rounds < 100000; ++rounds) {
    ASSERT_GE(PortWait(10000), 0);
    for (int16_t n; (n = PortReadBlock(3, block, sizeof block)) > 0;)
      got.insert(got.end(), block, block + n);
  }
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(got, data);
  // 655360 bits at 115200 baud: 5688.9 ms, plus the latency; the wait ends
  // at that microsecond, within tick 5691.
  EXPECT_EQ(PortTickCount() - start, 5688u + 3u);
}

TEST(SimCableTiming, BytesArriveOnTimeWhenTheHostCallsOnlyTheReceivingEnd) {
  SimCablePair cable(0, 1, "latency=2", "", 9600);
  ASSERT_TRUE(cable.ok());
  const std::vector<uint8_t> data = pattern(1000, 3);
  ASSERT_EQ(PortWriteBlock(0, data.data(), 1000), 1000);
  // From here on only port 1 is called: each byte must still arrive at its
  // time on the line (1.0417 ms a byte) plus the latency.
  std::vector<uint8_t> got(1000);
  size_t have = 0;
  for (uint32_t ms = 1; ms <= 1100; ++ms) {
    PortClockAdvance(1);
    have += static_cast<size_t>(std::max<int16_t>(
        0, PortReadBlock(1, got.data() + have, static_cast<int16_t>(1000 - have))));
    if (ms == 502) {
      EXPECT_EQ(have, 480u);  // 500 ms of line time: bytes 0..479
    }
  }
  EXPECT_EQ(have, 1000u);
  EXPECT_EQ(got, data);
}

TEST(SimCableTiming, AfterATransmitClearTheLineStartsAfreshWhenItIsIdle) {
  SimCablePair cable(0, 1, "", "", 9600);
  ASSERT_TRUE(cable.ok());
  ASSERT_EQ(PortWriteBlock(0, pattern(50).data(), 50), 50);
  cable.advance(5);
  ASSERT_EQ(PortTxClear(0), 0);  // bytes 0..4 are on the wire
  cable.advance(20);
  ASSERT_EQ(PortRxCount(1), 5);
  PortRxClear(1);
  const uint32_t sentAt = PortTickCount();
  ASSERT_EQ(PortPutByte(0, 0x18), 0x18);
  ASSERT_TRUE(cable.runUntil([] { return PortRxCount(1) > 0; }, 10));
  EXPECT_EQ(PortTickCount() - sentAt, 2u);  // a full byte time from the write, not from the clear
}

TEST(SimCable, ReceiveQueueOptionLimitsTheQueueAndLosesNothing) {
  SimCablePair cable(0, 1, "", "rxq=16", 0);
  ASSERT_TRUE(cable.ok());
  const std::vector<uint8_t> data = pattern(40);
  ASSERT_EQ(PortWriteBlock(0, data.data(), 40), 40);
  EXPECT_EQ(PortRxCount(1), 16);
  std::vector<uint8_t> got(40);
  EXPECT_EQ(PortReadBlock(1, got.data(), 10), 10);
  EXPECT_EQ(PortRxCount(1), 16);
  EXPECT_EQ(PortReadBlock(1, got.data() + 10, 40), 16);
  EXPECT_EQ(PortReadBlock(1, got.data() + 26, 40), 14);
  EXPECT_EQ(got, data);
  // The other end keeps the documented default.
  std::vector<uint8_t> big = pattern(PORTSVC_RX_QUEUE_SIZE + 100);
  ASSERT_EQ(PortWriteBlock(1, big.data(), static_cast<int16_t>(big.size())),
            static_cast<int16_t>(big.size()));
  EXPECT_EQ(PortRxCount(0), PORTSVC_RX_QUEUE_SIZE);
  EXPECT_EQ(PortRxClear(0), 0);  // discards also what the queue had no room for
  EXPECT_EQ(PortRxCount(0), 0);
}

TEST(SimCable, ClosingAnEndStillDeliversWhatItQueued) {
  SimCablePair cable(0, 1, "latency=4", "", 9600);
  ASSERT_TRUE(cable.ok());
  const std::vector<uint8_t> data = pattern(20);
  ASSERT_EQ(PortWriteBlock(0, data.data(), 20), 20);
  ASSERT_EQ(PortClose(0), 0);
  EXPECT_EQ(PortRxCount(1), 0);  // nothing has arrived yet: not gone either
  const Received r = collect(cable, 1, 20, 100);
  EXPECT_EQ(r.bytes, data);
  EXPECT_EQ(r.ticks.back() - 1000, 21u + 4u);  // 20.8 ms at 9600, plus the latency
  EXPECT_EQ(PortGetByte(1), PORT_ERR_HARDWARE);
}

TEST(SimCable, CutLineEndsBothDirections) {
  struct Case {
    const char *options;
    size_t delivered;
  } cases[] = {{"cut=10", 10}, {"at=25:cut", 25}, {"cut=0", 0}};
  for (const Case &c : cases) {
    SimCablePair cable(0, 1, c.options, "", 0);
    ASSERT_TRUE(cable.ok());
    const std::vector<uint8_t> data = pattern(40);
    // The write queues its bytes; the line is cut as they go onto the wire.
    EXPECT_EQ(PortWriteBlock(0, data.data(), 40), 40) << c.options;
    PortSimStats stats{};
    ASSERT_EQ(PortSimGetStats(0, &stats), 0);
    EXPECT_EQ(stats.cut, 1u);
    EXPECT_EQ(stats.sent, c.delivered);
    // A cut loses what was on the wire.
    EXPECT_EQ(PortRxCount(1), PORT_ERR_HARDWARE) << c.options;
    EXPECT_EQ(PortPutByte(1, 'x'), PORT_ERR_HARDWARE);
    EXPECT_EQ(PortPutByte(0, 'x'), PORT_ERR_HARDWARE);
  }
}

TEST(SimCable, CutByControlKeepsWhatAlreadyArrived) {
  SimCablePair cable(0, 1, "latency=10", "", 0);
  ASSERT_TRUE(cable.ok());
  PortPutByte(0, 'a');
  cable.advance(10);
  PortPutByte(0, 'b');  // still on the wire when the line is cut
  EXPECT_EQ(PortRxCount(1), 1);
  ASSERT_EQ(PortSimCut(1), 0);
  EXPECT_EQ(PortGetByte(1), 'a');
  EXPECT_EQ(PortGetByte(1), PORT_ERR_HARDWARE);
  EXPECT_EQ(PortSendReady(0), PORT_ERR_HARDWARE);
}

TEST(SimCable, StatsAnswerRangeForOtherArguments) {
  SimCablePair cable(0, 1);
  ASSERT_TRUE(cable.ok());
  EXPECT_EQ(PortSimGetStats(0, nullptr), PORT_ERR_RANGE);
  PortSimStats stats{};
  EXPECT_EQ(PortSimGetStats(2, &stats), PORT_ERR_NOT_OPEN);
}

}  // namespace
