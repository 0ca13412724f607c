// The byte link: SendByte and ReceiveByte count the bytes, keep the last
// byte each way, give one byte of look-ahead through Pending and end the
// transfer when the port fails; the time rule and ArmDeadline. Port 0 is
// joined to port 1 by a simulated cable; port 5 is acquired but never
// opened, so the service answers -3 "Port not open" there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blkxfer.h"
#include "byte_link.h"
#include "library_fixture.h"
#include "port_control.h"
#include "sim_cable.h"

using library_test::DrainLog;

namespace {

constexpr int16_t kPort = 0;
constexpr int16_t kPeer = 1;
constexpr int16_t kClosed = 5;

// Fixture that puts both tested ports into a running transfer by hand, without starting one. A
// test can then see whether a call left State alone or ended the transfer by setting it to 0.
class ByteLink : public library_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(cable.ok());
    ASSERT_EQ(BLKACQUIRE(0, 5), 0);
    for (int16_t port : {kPort, kClosed}) {
      blk::Control(port).State = BLK_STATE_TX_AWAIT_REPLY;
      // -1 marks the look-ahead as empty, so the first ReceiveByte goes to the port.
      blk::Control(port).Pending = -1;
    }
  }

  // Has the peer send bytes and lets them arrive.
  void PeerSends(std::initializer_list<int> bytes) {
    for (int b : bytes) PortPutByte(kPeer, static_cast<int16_t>(b));
    cable.advance(5);
  }

  // A member, so the cable is in place before SetUp runs and lasts until after TearDown.
  SimCablePair cable{kPort, kPeer};
};

}  // namespace

// The result is the byte as 0 to 255, which leaves negative values free for port errors. The query
// reports the same byte as a signed 8-bit number, so 0x80 reads as -128 and 0xFF as -1.
TEST_F(ByteLink, SendByteCountsAndKeepsTheLastByte) {
  const struct {
    uint8_t byte;
    int32_t query8;
  } cases[] = {{0x00, 0}, {0x43, 0x43}, {0x7F, 127}, {0x80, -128}, {0xFF, -1}};
  blk::PortControl &pc = blk::Control(kPort);
  uint32_t sent = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(blk::SendByte(kPort, c.byte), c.byte);
    EXPECT_EQ(pc.TxTotal, ++sent);
    EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_TX), c.query8);
  }
  cable.advance(5);
  // The bytes are read at the peer only after the clock has moved on, and must arrive in the order
  // sent.
  for (const auto &c : cases) EXPECT_EQ(PortGetByte(kPeer), c.byte);
  EXPECT_EQ(pc.State, BLK_STATE_TX_AWAIT_REPLY);
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});
}

// The port's error is passed through as the result and kept in LastCode, and the byte that was not
// sent is not counted.
TEST_F(ByteLink, SendByteOnAFailingPortEndsTheTransfer) {
  blk::PortControl &pc = blk::Control(kClosed);
  EXPECT_EQ(blk::SendByte(kClosed, 0x06), PORT_ERR_NOT_OPEN);
  EXPECT_EQ(pc.State, 0);
  EXPECT_EQ(pc.LastCode, PORT_ERR_NOT_OPEN);
  EXPECT_EQ(pc.TxTotal, 0u);
  const std::vector<std::string> lines = DrainLog(kClosed);
  ASSERT_EQ(lines.size(), 3u);
  // The log names ports from 1, so port 5 is COM6. State=0 shows that the state was cleared before
  // this line was made.
  EXPECT_EQ(lines[2], "!COM6: Port Error -3 (Port not open) @ State=0");
}

// A received 0x00 is a real byte: it is returned as 0 and counted, unlike PORT_NO_DATA.
TEST_F(ByteLink, ReceiveByteCountsAndKeepsTheLastByte) {
  PeerSends({0x01, 0x80, 0xFF, 0x00});
  blk::PortControl &pc = blk::Control(kPort);
  const struct {
    int16_t byte;
    int32_t query7;
  } cases[] = {{0x01, 1}, {0x80, -128}, {0xFF, -1}, {0x00, 0}};
  uint32_t taken = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(blk::ReceiveByte(kPort), c.byte);
    EXPECT_EQ(pc.RxTotal, ++taken);
    EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_RX), c.query7);
  }
}

TEST_F(ByteLink, NothingWaitingIsNoFailure) {
  blk::PortControl &pc = blk::Control(kPort);
  // A marker value, to show that an empty read does not overwrite the last byte.
  pc.LastRx = 0x33;
  EXPECT_EQ(blk::ReceiveByte(kPort), PORT_NO_DATA);
  EXPECT_EQ(pc.RxTotal, 0u);
  EXPECT_EQ(pc.LastRx, 0x33);
  EXPECT_EQ(pc.State, BLK_STATE_TX_AWAIT_REPLY);
  EXPECT_EQ(pc.LastCode, 0);
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});
}

TEST_F(ByteLink, PendingByteComesFirstWithoutTouchingThePort) {
  PeerSends({0x55});
  blk::PortControl &pc = blk::Control(kPort);
  // Differs from the 0x55 waiting at the port, so the result shows which source was used. Taking
  // the pending byte empties the slot but counts and records it like one from the port.
  pc.Pending = 4;
  EXPECT_EQ(blk::ReceiveByte(kPort), 4);
  EXPECT_EQ(pc.Pending, -1);
  EXPECT_EQ(pc.RxTotal, 1u);
  EXPECT_EQ(pc.LastRx, 4);
  EXPECT_EQ(PortRxCount(kPort), 1) << "the port was not read";
  EXPECT_EQ(blk::ReceiveByte(kPort), 0x55);
  EXPECT_EQ(pc.RxTotal, 2u);
}

// Only a value above 0 is handed out as look-ahead, so a 0x00 byte cannot be put back this way.
TEST_F(ByteLink, PendingOfZeroOrBelowCountsAsNone) {
  blk::PortControl &pc = blk::Control(kPort);
  const int16_t nones[] = {0, -1, PORT_NO_DATA, INT16_MIN};
  for (int16_t none : nones) {
    // A fresh byte each round, because the previous one has been consumed.
    PeerSends({0x43});
    pc.Pending = none;
    EXPECT_EQ(blk::ReceiveByte(kPort), 0x43) << none;
  }
}

// A lead byte put back is counted and recorded both times it is taken.
TEST_F(ByteLink, PutBackLeadByteCountsTwice) {
  PeerSends({0x01});
  blk::PortControl &pc = blk::Control(kPort);
  const int16_t lead = blk::ReceiveByte(kPort);
  ASSERT_EQ(lead, 0x01);
  pc.Pending = lead;
  EXPECT_EQ(blk::ReceiveByte(kPort), 0x01);
  // One byte came over the cable but the total is 2: RxTotal counts takes, not arrivals.
  EXPECT_EQ(pc.RxTotal, 2u);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_RX_TOTAL), 2);
}

TEST_F(ByteLink, ReceiveByteOnAFailingPortEndsTheTransfer) {
  blk::PortControl &pc = blk::Control(kClosed);
  pc.TxTotal = 10;  // no cancel burst for a port error
  EXPECT_EQ(blk::ReceiveByte(kClosed), PORT_ERR_NOT_OPEN);
  EXPECT_EQ(pc.State, 0);
  EXPECT_EQ(pc.LastCode, PORT_ERR_NOT_OPEN);
  EXPECT_EQ(pc.RxTotal, 0u);
  const std::vector<std::string> lines = DrainLog(kClosed);
  // Exactly three lines, so a cancel burst that logged anything would show here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "COM6: Error -3\n");
  EXPECT_EQ(lines[2], "!COM6: Port Error -3 (Port not open) @ State=0");
}

// The distance from point to now is taken modulo 2^32. From 0xFFFFFFF0 to 0x10 it is 0x20, so the
// point has passed; the other way round it is 0xFFFFFFE0, which counts as 32 before. Equal times
// have not passed.
TEST(TimeRule, LaterThanIsStrictAndHoldsAcrossTheWrap) {
  const struct {
    uint32_t now, point;
    bool passed;
  } cases[] = {
      {5, 5, false},
      {6, 5, true},
      {4, 5, false},
      {0, 0xFFFFFFFFu, true},
      {0xFFFFFFFFu, 0, false},
      {0x10, 0xFFFFFFF0u, true},
      {0xFFFFFFF0u, 0x10, false},
      {0x80000000u, 1, true},  // just under half the clock's range later
      {0, 0, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(blk::TimeHasPassed(c.now, c.point), c.passed) << c.now << " vs " << c.point;
}

TEST_F(ByteLink, ArmDeadlineAddsTimeUnitsModuloTheClock) {
  blk::PortControl &pc = blk::Control(kPort);
  // Read once for all cases, so the exact comparisons need the tick count to stand still during
  // the loop.
  const uint32_t now = PortTickCount();
  const struct {
    int16_t timeUnit;
    int32_t k;
    uint32_t deadline;
  } cases[] = {
      {1000, 6, now + 6000}, {1000, 4, now + 4000},  {250, 10, now + 2500},
      {1000, 0, now},        {-1000, 6, now - 6000},
  };
  for (const auto &c : cases) {
    // The deadline is the tick count plus k time units: 10 * 250 gives now + 2500. A negative unit
    // puts it in the past.
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, c.timeUnit);
    blk::ArmDeadline(kPort, c.k);
    EXPECT_EQ(pc.Deadline, c.deadline) << c.timeUnit << " x " << c.k;
    // The flag is separate from the time, so even a deadline of zero units counts as armed.
    EXPECT_TRUE(pc.Deadline.armed);
  }
}
