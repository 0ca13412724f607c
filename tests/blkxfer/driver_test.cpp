// BLKDRIVER around the step: the call count, the entry guard (sleep and
// deadline) on the simulated clock, also across the wrap of the tick
// count, the state trace and the refusal of states nobody serves. Port 0
// is joined to port 1 by a simulated cable. The states used for running
// transfers (awaiting the start character or a reply) wait for a byte
// that never comes, so the step itself leaves them unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "byte_link.h"
#include "library_fixture.h"
#include "port_control.h"
#include "sim_cable.h"

using library_test::DrainLog;
using library_test::Format;

namespace {

constexpr int16_t kPort = 0;

class Driver : public library_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    StartAt(1000);
  }

  void StartAt(uint32_t tick) {
    cable.reset();
    cable = std::make_unique<SimCablePair>(kPort, 1, "", "", 115200, tick);
    ASSERT_TRUE(cable->ok());
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
  }

  // Puts the port into a waiting state of a running transfer.
  blk::PortControl &Running(int16_t state) {
    blk::PortControl &pc = blk::Control(kPort);
    pc.State = state;
    pc.MarkTime = PortTickCount();
    pc.Pending = -1;
    return pc;
  }

  void Advance(uint32_t ms) { cable->advance(ms); }
  uint32_t Now() const { return PortTickCount(); }

  std::unique_ptr<SimCablePair> cable;
};

std::string Trace(uint32_t tick, int16_t state) {
  return Format("%ld COM%d: blkDriver: State = %d", tick, 1, state);
}

}  // namespace

TEST_F(Driver, IdlePortCountsItsCalls) {
  for (uint32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(BLKDRIVER(kPort), 0);
    EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_DRIVER_CALLS), static_cast<int32_t>(i));
  }
  EXPECT_EQ(BLKDRIVER(1), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_DRIVER_CALLS), 3);
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});
}

TEST_F(Driver, SleepHoldsTheStepUntilItsTick) {
  BLKDEBUG(2);
  blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
  pc.TracedState = 0;
  pc.SleepUntil = Now() + 100;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(BLKDRIVER(kPort), BLK_SLEEPING) << "at +" << i;
    Advance(1);
  }
  EXPECT_EQ(pc.DriverCalls, 100u);
  EXPECT_EQ(pc.State, BLK_STATE_TX_AWAIT_REPLY);
  EXPECT_EQ(pc.TracedState, 0) << "no trace while sleeping";
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});

  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY) << "at the sleep's own tick the step runs";
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{Trace(Now(), BLK_STATE_TX_AWAIT_REPLY)});
  EXPECT_EQ(pc.SleepUntil, Now()) << "the guard does not clear the sleep";
}

TEST_F(Driver, DeadlineEndsTheTransferOneMillisecondAfterItsTick) {
  blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
  pc.Deadline = Now() + 10;
  Advance(10);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY) << "at the deadline itself the step runs";
  Advance(1);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_ERR_TIMED_OUT);
  EXPECT_EQ(pc.State, 0);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_ERR_TIMED_OUT);
  EXPECT_FALSE(pc.Deadline.armed);
  EXPECT_EQ(pc.Deadline, 0u);
  const std::vector<std::string> lines = DrainLog(kPort);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "COM1: Error -313\n");
  EXPECT_EQ(lines[2], "!COM1: Error -313 (Timed out awaiting incoming character) @ State=0");
  EXPECT_EQ(BLKDRIVER(kPort), 0);
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});
}

TEST_F(Driver, DeadlineAfterBytesWereSentCancelsThePeer) {
  for (uint32_t sent : {3u, 4u}) {
    SCOPED_TRACE(sent);
    blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
    pc.TxTotal = sent;
    blk::ArmDeadline(kPort, 10);
    Advance(10 * 1000);
    EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
    Advance(1);
    EXPECT_EQ(BLKDRIVER(kPort), BLK_ERR_TIMED_OUT);
    Advance(10);
    std::vector<int> got;
    for (int16_t b; (b = PortGetByte(1)) >= 0;) got.push_back(b);
    const std::vector<int> expected = sent > 3 ? std::vector<int>(3, 0x18) : std::vector<int>();
    EXPECT_EQ(got, expected);
  }
}

// A host that calls late, after a deadline it last saw ahead: what the step
// waits for may have come in time and wait in the queue. Once per armed
// deadline the time away does not count: the wait goes on with what was
// left of it at the previous call, at least one time unit, and the step
// takes what waits. With nothing the step can take (part of a block's
// data is not enough) the deadline ends the transfer at once; a wait moved
// once ends the transfer when it runs out, whatever waits then.
TEST_F(Driver, ALateCallLetsTheStepTakeWhatWaitsBeforeTheDeadlineEndsIt) {
  struct Case {
    const char *what;
    int16_t state;
    std::vector<uint8_t> waiting;
    int16_t answer;  // of the late call
    bool runsOut;    // the moved wait then runs out with -313
  } cases[] = {
      {"the reply to a block", BLK_STATE_TX_AWAIT_REPLY, {0x06}, BLK_STATE_TX_AFTER_ACK, false},
      {"a lead byte", BLK_STATE_RX_LEAD, {0x01}, BLK_STATE_RX_NUMBER, false},
      {"nothing", BLK_STATE_TX_AWAIT_REPLY, {}, BLK_ERR_TIMED_OUT, false},
      {"part of a block's data", BLK_STATE_RX_DATA, {1, 2, 3}, BLK_ERR_TIMED_OUT, false},
      {"stray bytes in the start loop",
       BLK_STATE_RX_AWAIT_LEAD,
       {'x', 'y'},
       BLK_STATE_RX_AWAIT_LEAD,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StartAt(1000);
    blk::PortControl &pc = Running(c.state);
    pc.PacketSize = 128;
    pc.LastCallAt = Now();  // the previous call saw the deadline 10 ms ahead
    pc.Deadline = Now() + 10;
    if (!c.waiting.empty()) {
      ASSERT_EQ(PortWriteBlock(1, c.waiting.data(), static_cast<int16_t>(c.waiting.size())),
                static_cast<int16_t>(c.waiting.size()));
    }
    Advance(500);
    EXPECT_EQ(BLKDRIVER(kPort), c.answer);
    if (c.runsOut) {
      Advance(1000);  // one time unit: what was left (10 ms) is less
      EXPECT_EQ(BLKDRIVER(kPort), c.state) << "the moved wait lasts a whole time unit";
      Advance(1);
      EXPECT_EQ(BLKDRIVER(kPort), BLK_ERR_TIMED_OUT) << "moved once only";
    }
    EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE),
              c.answer == BLK_ERR_TIMED_OUT || c.runsOut ? BLK_ERR_TIMED_OUT : 0);
    BLKRELEASE();
  }
}

TEST_F(Driver, NoDeadlineFiresWhileThePortSleeps) {
  blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
  pc.Deadline = Now() + 5;
  pc.SleepUntil = Now() + 50;
  Advance(20);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_SLEEPING);
  EXPECT_EQ(pc.LastCode, 0);
  Advance(30);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_ERR_TIMED_OUT) << "the sleep is over, the deadline long past";
}

TEST_F(Driver, IdlePortIgnoresTimersLeftByAnEndedTransfer) {
  blk::PortControl &pc = Running(BLK_STATE_IDLE);
  pc.LastCode = BLK_ERR_CANCELLED;
  pc.Deadline = Now() + 5;
  pc.SleepUntil = Now() + 500;
  Advance(100);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BLKDRIVER(kPort), 0);
  EXPECT_EQ(pc.LastCode, BLK_ERR_CANCELLED);
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});
}

TEST_F(Driver, ArmedDeadlineOnTickZeroCounts) {
  StartAt(0xFFFFFF00u);
  BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 0x100);  // one time unit reaches tick 0 exactly
  blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
  blk::ArmDeadline(kPort, 1);
  EXPECT_EQ(pc.Deadline, 0u);
  EXPECT_TRUE(pc.Deadline.armed);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
  Advance(0x100);
  ASSERT_EQ(Now(), 0u);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
  Advance(1);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_ERR_TIMED_OUT);
}

TEST_F(Driver, PlainZeroStillMeansNoDeadline) {
  blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
  blk::ArmDeadline(kPort, 1);
  pc.Deadline = 0;  // how the steps drop a deadline
  Advance(5000);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
}

TEST_F(Driver, WaitsHoldAcrossTheWrapOfTheTickCount) {
  StartAt(0xFFFFFFF0u);
  blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
  pc.SleepUntil = 0x20;  // 48 ms ahead, past the wrap
  pc.Deadline = 0x40;
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(BLKDRIVER(kPort), BLK_SLEEPING) << "at tick " << Now();
    Advance(1);
  }
  ASSERT_EQ(Now(), 0x20u);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
  Advance(0x20);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY) << "at the deadline";
  Advance(1);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_ERR_TIMED_OUT);
}

TEST_F(Driver, SleepArmedOnTickZeroCounts) {
  StartAt(0xFFFFFFFEu);
  blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_REPLY);
  blk::ArmSleep(kPort, 2);
  EXPECT_TRUE(pc.SleepUntil.armed);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_SLEEPING);
  Advance(1);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_SLEEPING);
  Advance(1);
  EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
}

TEST_F(Driver, TraceAtEachDebugLevel) {
  for (int16_t level = 0; level <= 3; ++level) {
    SCOPED_TRACE(level);
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
    BLKDEBUG(level);
    blk::PortControl &pc = Running(BLK_STATE_TX_AWAIT_START);
    pc.TracedState = 77;
    const uint32_t first = Now();
    EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_START);
    Advance(3);
    pc.State = BLK_STATE_TX_AWAIT_REPLY;
    EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
    const uint32_t second = Now();
    Advance(3);
    EXPECT_EQ(BLKDRIVER(kPort), BLK_STATE_TX_AWAIT_REPLY);
    if (level >= 2) {
      EXPECT_EQ(DrainLog(kPort),
                (std::vector<std::string>{Trace(first, BLK_STATE_TX_AWAIT_START),
                                          Trace(second, BLK_STATE_TX_AWAIT_REPLY)}));
      EXPECT_EQ(pc.TracedState, BLK_STATE_TX_AWAIT_REPLY);
    } else {
      EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});
      EXPECT_EQ(pc.TracedState, 77);
    }
  }
}

TEST_F(Driver, TraceRecordsTheReturnToIdleOnce) {
  BLKDEBUG(2);
  blk::PortControl &pc = Running(BLK_STATE_IDLE);
  pc.TracedState = BLK_STATE_TX_AWAIT_REPLY;
  EXPECT_EQ(BLKDRIVER(kPort), 0);
  EXPECT_EQ(BLKDRIVER(kPort), 0);
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{Trace(Now(), BLK_STATE_IDLE)});
}

TEST_F(Driver, StatesNobodyServesEndTheTransfer) {
  // Below, between and past the two ranges, the sleeping answer and a code.
  constexpr int16_t kPastSender = BLK_STATE_TX_LAST + 1, kPastReceiver = BLK_STATE_RX_LAST + 1;
  const int16_t unserved[] = {
      1, 200, kPastSender, 250, 299, kPastReceiver, BLK_SLEEPING, -1, BLK_ERR_TIMED_OUT};
  for (int16_t state : unserved) {
    SCOPED_TRACE(state);
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
    blk::PortControl &pc = Running(state);
    pc.TracedState = BLK_STATE_TX_BURST;
    EXPECT_EQ(BLKDRIVER(kPort), 0);
    EXPECT_EQ(pc.State, 0);
    EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_ERR_INTERNAL);
    const std::vector<std::string> lines = DrainLog(kPort);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], Format("!COM1: INTERNAL ERROR: Bad state = %d", state));
    EXPECT_EQ(lines[1], "COM1: Error -308\n");
    EXPECT_EQ(lines[3], "!COM1: Error -308 (Internal error) @ State=211");
  }
}

TEST_F(Driver, BadStateTraceComesFirstAtDebugLevelTwo) {
  BLKDEBUG(2);
  Running(250);
  EXPECT_EQ(BLKDRIVER(kPort), 0);
  const std::vector<std::string> lines = DrainLog(kPort);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], Trace(Now(), 250));
  EXPECT_EQ(lines[4], "!COM1: Error -308 (Internal error) @ State=250");
}

TEST_F(Driver, SenderAndReceiverStatesAreServed) {
  std::vector<int16_t> states;
  for (int16_t s = BLK_STATE_TX_BEGIN; s <= BLK_STATE_TX_NEXT_BLOCK; ++s) states.push_back(s);
  for (int16_t s = BLK_STATE_RX_CLEAR_QUEUE; s <= BLK_STATE_RX_VERDICT; ++s) states.push_back(s);
  for (int16_t state : states) {
    SCOPED_TRACE(state);
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
    Running(state);
    BLKDRIVER(kPort);
    EXPECT_NE(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_ERR_INTERNAL);
    for (const std::string &line : DrainLog(kPort))
      EXPECT_EQ(line.find("INTERNAL ERROR"), std::string::npos) << line;
  }
}
