// The sender's timing on the simulated clock: the pause before the check
// value of each file's first block, bursts and the sleep between them, the
// start-character wait, the reply deadline and the EOT repetition.
#include <gtest/gtest.h>

#include "sender_harness.h"

namespace sender_test {
namespace {

uint32_t CheckDelay(const Unit &u) { return u.checkTick - u.lastDataTick; }

TEST_F(SenderRig, FirstBlockCheckValueWaitsAQuarterUnitOnEveryTransmission) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 1003),
            1003);  // quarter: two low bits dropped, 250
  const std::string path = MakeFile("q", 400, 2);
  int naks = 0;
  rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && u.num == 1 && naks < 2) {
      ++naks;
      return std::vector<uint8_t>{kNak};
    }
    return std::nullopt;
  };
  Start(path, 0, 0);
  ASSERT_EQ(Run(), 0);
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), 6u);  // block 1 three times, then 2, 3, 4
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("transmission " + std::to_string(i));
    if (blocks[i]->num == 1) {
      EXPECT_EQ(CheckDelay(*blocks[i]), 250u);
    } else {
      EXPECT_EQ(CheckDelay(*blocks[i]), 0u);
    }
  }
}

TEST_F(SenderRig, BatchPausesBeforeTheCheckValueOfHeadersAndTheEndOfBatchBlock) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 200), 200);
  const std::string a = MakeFile("a", 300, 1);
  Start(a, 0, 1);
  ASSERT_EQ(Run(), 0);
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), 5u);  // header, 3 data blocks, end of batch
  for (const Unit *b : blocks)
    EXPECT_EQ(CheckDelay(*b), b->num == 0 ? 50u : 0u) << "block " << int(b->num);
}

TEST_F(SenderRig, TheFirstBlockHoldIsItsOwnSettingApartFromTheTimeUnit) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 200), 200);
  const struct {
    int16_t hold;
    uint32_t delay;
  } cases[] = {{0, 0}, {7, 7}, {-1, 50}};  // -1: back to a quarter unit
  for (const auto &c : cases) {
    SCOPED_TRACE("hold " + std::to_string(c.hold));
    ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_FIRST_BLOCK_HOLD, c.hold), c.hold);
    rx = ScriptedReceiver{};
    Start(MakeFile("h", 300, 1), 0, 1);
    ASSERT_EQ(Run(), 0);
    for (const Unit *b : rx.Blocks())
      EXPECT_EQ(CheckDelay(*b), b->num == 0 ? c.delay : 0u) << "block " << int(b->num);
  }
}

TEST_F(SenderRig, BurstsOfMaxBurstAreSpacedByBurstSleep) {
  BLKDEBUG(2);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 100), 100);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 7), 7);
  const std::string path = MakeFile("b", 2048, 5);
  Start(path, 1, 0);
  ASSERT_EQ(Run(), 0);
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  for (const Unit *b : blocks) {
    ASSERT_EQ(b->data.size(), 1024u);
    // Group the data bytes by arrival tick: 10 bursts of 100 and one of 24,
    // each BurstSleep after the one before.
    std::vector<std::pair<uint32_t, size_t>> groups;
    for (uint32_t t : b->dataTicks) {
      if (groups.empty() || groups.back().first != t) groups.emplace_back(t, 0);
      ++groups.back().second;
    }
    ASSERT_EQ(groups.size(), 11u);
    for (size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(groups[g].second, g < 10 ? 100u : 24u);
      if (g > 0) {
        EXPECT_EQ(groups[g].first - groups[g - 1].first, 7u);
      }
    }
  }
  EXPECT_EQ(CheckDelay(*blocks[0]), 250u);
  EXPECT_EQ(CheckDelay(*blocks[1]), 0u);
  EXPECT_EQ(LoggedCount("Packet=1 Burst=100 Sleep=7"), 10u);
  EXPECT_EQ(LoggedCount("Packet=2 Burst=24 Sleep=7"), 1u);
  EXPECT_EQ(rx.files[0].bytes, Bytes(2048, 5));
}

TEST_F(SenderRig, DriverAnswersSleepingWhileABurstSleepRuns) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 512), 512);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 30), 30);
  const std::string path = MakeFile("s", 1024, 5);
  Start(path, 1, 0);
  int16_t r = 0;
  while ((r = Step()) != BLK_STATE_TX_BURST) ASSERT_NE(r, 0);
  const uint32_t sentAt = PortTickCount();
  ASSERT_EQ(Step(), BLK_STATE_TX_BURST);  // first burst out, sleeping now
  uint32_t sleeps = 0;
  while ((r = Step()) == BLK_SLEEPING) ++sleeps;
  EXPECT_EQ(r, BLK_STATE_TX_CLOSE_BLOCK);  // second burst out
  EXPECT_EQ(PortTickCount() - sentAt, 30u);
  EXPECT_EQ(sleeps, 30u);
}

TEST_F(SenderRig, NoStartCharacterWithinStartupTimeoutFails) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 2), 2);  // 2000 ms
  const std::string path = MakeFile("t", 10);
  ASSERT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
  Step();
  Step();  // 202 ran
  ASSERT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), BLK_STATE_TX_AWAIT_START);
  const uint32_t mark = Pc().MarkTime;
  // Stray bytes, CAN among them, are dropped and do not restart the clock.
  const uint8_t strays[] = {'x', kCan, kAck, kEot};
  int16_t r;
  size_t k = 0;
  while ((r = Step()) != 0) {
    if ((PortTickCount() - mark) % 100 == 50 && PortRxCount(kTx) == 0) rx.Put({strays[k++ % 4]});
  }
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_NO_START_CHAR);
  EXPECT_EQ(PortTickCount() - mark, 2001u);
  EXPECT_GE(k, 19u);
  EXPECT_TRUE(rx.Blocks().empty());
}

TEST_F(SenderRig, AStreamOfOtherBytesKeepsTheStartWaitGoing) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 1), 1);
  const std::string path = MakeFile("t", 10);
  ASSERT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
  Step();
  Step();
  const uint32_t mark = Pc().MarkTime;
  // One byte waits at every step: the clock is never looked at.
  while (PortTickCount() - mark < 3000) {
    rx.Put({'z'});
    ASSERT_EQ(Step(), BLK_STATE_TX_AWAIT_START);
    PortClockAdvance(1);
  }
  ASSERT_EQ(Step(), 0);  // nothing waiting: the wait is long over
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_NO_START_CHAR);
}

TEST_F(SenderRig, NoReplyWithinTenUnitsTimesOut) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  const std::string path = MakeFile("r", 300);
  rx.override = [](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && u.num == 2) return std::vector<uint8_t>{};
    return std::nullopt;
  };
  Start(path, 0, 0);
  int16_t r;
  while ((r = Step()) != 0 && r != BLK_ERR_TIMED_OUT) {
  }
  EXPECT_EQ(r, BLK_ERR_TIMED_OUT);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_TIMED_OUT);
  rx.Poll();
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(PortTickCount() - blocks[1]->checkTick, 1001u);
  // The failure told the far end to give up: three CAN bytes.
  size_t cans = 0;
  for (const auto &u : rx.units) cans += u.kind == Unit::kOther && u.byte == kCan;
  EXPECT_EQ(cans, 3u);
  EXPECT_EQ(Step(), 0);
}

// EOT replies: none, or NAK every time. Either way ten EOTs, then -307: one
// unit apart without an answer, each at once after its NAK. A CAN every
// time is dropped, until the fifth in a row ends it.
struct EotReplyCase {
  std::vector<uint8_t> reply;
  int32_t code;
  size_t eots;
  bool atOnce;  // each EOT follows the answer to the last at once
};

void PrintTo(const EotReplyCase &c, std::ostream *os) {
  *os << "reply of " << c.reply.size() << " byte(s), code " << c.code;
}

class EotRepetition : public SenderRig, public ::testing::WithParamInterface<EotReplyCase> {};

TEST_P(EotRepetition, TenEotsOneUnitApartThenFailure) {
  BLKDEBUG(1);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  const std::string path = MakeFile("e", 100);
  const EotReplyCase c = GetParam();
  rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kEot) return c.reply;
    return std::nullopt;
  };
  Start(path, 0, 0);
  EXPECT_EQ(Run(), c.code);
  std::vector<uint32_t> eots;
  for (const auto &u : rx.units)
    if (u.kind == Unit::kEot) eots.push_back(u.tick);
  ASSERT_EQ(eots.size(), c.eots);
  for (size_t i = 1; i < eots.size(); ++i) {
    if (c.atOnce) {
      EXPECT_LE(eots[i] - eots[i - 1], 2u);
    } else {
      EXPECT_EQ(eots[i] - eots[i - 1], 101u);
    }
  }
  EXPECT_EQ(LoggedCount("COM1: EOT sent."), c.eots);
  if (c.code == BLK_ERR_EOT_NOT_ACKED) {
    EXPECT_TRUE(Logged("COM1: EOT was not ACKed"));
    EXPECT_TRUE(Logged("!COM1: Error -307 (EOT character not ACKed) @ State=0"));
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, EotRepetition,
                         ::testing::Values(EotReplyCase{{}, BLK_ERR_EOT_NOT_ACKED, 10, false},
                                           EotReplyCase{{kNak}, BLK_ERR_EOT_NOT_ACKED, 10, true},
                                           EotReplyCase{{kCan}, BLK_ERR_CANCELLED, 5, false}));

TEST_F(SenderRig, TheEotWaitIsItsOwnSettingAndTheFailureSaysTheDataWasAcknowledged) {
  BLKDEBUG(1);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_EOT_WAIT, 250), 250);
  rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kEot) return std::vector<uint8_t>{};
    return std::nullopt;
  };
  Start(MakeFile("w", 100), 0, 0);
  EXPECT_EQ(Run(), BLK_ERR_EOT_NOT_ACKED);
  std::vector<uint32_t> eots;
  for (const auto &u : rx.units)
    if (u.kind == Unit::kEot) eots.push_back(u.tick);
  ASSERT_EQ(eots.size(), 10u);
  for (size_t i = 1; i < eots.size(); ++i) EXPECT_EQ(eots[i] - eots[i - 1], 251u);
  EXPECT_TRUE(Logged("COM1: every data block was ACKed; only the end of the file went unanswered"));
}

// A receiver that takes an EOT only after a quiet line NAKs a second EOT
// that came within its quiet time; the EOT that follows at once, then a
// quiet line, is taken.
TEST_F(SenderRig, ANakedEotGoesAgainAtOnceAndItsAnswerClockStartsAfresh) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  size_t eots = 0;
  rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind != Unit::kEot) return std::nullopt;
    ++eots;
    if (eots == 1) return std::vector<uint8_t>{kNak};
    return std::vector<uint8_t>{kAck};
  };
  Start(MakeFile("n", 100, 4), 0, 0);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(eots, 2u);
  std::vector<uint32_t> ticks;
  for (const auto &u : rx.units)
    if (u.kind == Unit::kEot) ticks.push_back(u.tick);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_LE(ticks[1] - ticks[0], 2u);
}

TEST_F(SenderRig, EotAckedAfterRepeatsEndsWithSuccess) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  const std::string path = MakeFile("e", 100, 9);
  size_t eots = 0;
  rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kEot && ++eots < 10) return std::vector<uint8_t>{};
    return std::nullopt;
  };
  Start(path, 0, 0);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(eots, 10u);
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(100, 9)));
}

// The tick count wraps to 0 every 2^32 ms; every wait is measured across it.
TEST_F(SenderRig, WaitsHoldAcrossTheWrapOfTheTickCount) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 10), 10);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 64), 64);
  PortClockSimulate(0xFFFFFFFFu - 40);
  const std::string path = MakeFile("w", 300, 7);
  Start(path, 0, 0);
  EXPECT_EQ(Run(), 0);
  EXPECT_LT(PortTickCount(), 0x80000000u) << "the run did not cross the wrap";
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(300, 7)));
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(CheckDelay(*blocks[0]), 25u);
  for (const Unit *b : blocks)
    EXPECT_EQ(b->dataTicks.back() - b->dataTicks.front(), 10u) << "two bursts 10 ms apart";
}

TEST_F(SenderRig, StartupTimeoutAcrossTheWrap) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 1), 1);
  PortClockSimulate(0xFFFFFFFFu - 300);
  const std::string path = MakeFile("t", 10);
  ASSERT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
  Step();
  Step();
  const uint32_t mark = Pc().MarkTime;
  while (Step() != 0) {
  }
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_NO_START_CHAR);
  EXPECT_EQ(PortTickCount() - mark, 1001u);
}

}  // namespace
}  // namespace sender_test

namespace sender_test {
namespace {

// Query 17: how long a host may sleep before the port's next timer.
TEST_F(SenderRig, TheNextTimerAnswersWhenTheWaitingStateMustLookAgain) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 3), 3);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_NEXT_TIMER), -1);  // idle
  ASSERT_EQ(BLKSTARTTX(kTx, MakeFile("t", 10).c_str(), 0, 0), 1);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_NEXT_TIMER), 0);  // 201 runs at once
  while (BLKDRIVER(kTx) != BLK_STATE_TX_AWAIT_START) {
  }
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_NEXT_TIMER), 3001);
  PortClockAdvance(1000);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_NEXT_TIMER), 2001);
  PortClockAdvance(2001);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_NEXT_TIMER), 0);
  EXPECT_EQ(BLKDRIVER(kTx), 0);  // and the step that was due ends the wait
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_NO_START_CHAR);

  // A receiver between start characters: WaitFactor x TimeUnit.
  ASSERT_EQ(BLKSTARTRX(kRx, "r.bin", 'C', 1), 1);
  while (BLKDRIVER(kRx) != BLK_STATE_RX_AWAIT_LEAD) {
  }
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_NEXT_TIMER), 401);
  BLKABORT(kRx);

  // A block's first transmission sleeps before its check value: the sleep
  // alone counts, the reply deadline follows it.
  rx = ScriptedReceiver{};
  Start(MakeFile("s", 10), 0, 0);
  int16_t r;
  while ((r = BLKDRIVER(kTx)) != BLK_STATE_TX_CLOSE_BLOCK) ASSERT_NE(r, 0);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_NEXT_TIMER), 25);
  PortClockAdvance(25);
  EXPECT_EQ(BLKDRIVER(kTx), BLK_STATE_TX_AWAIT_REPLY);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_NEXT_TIMER), 1001);  // ten units, then one tick
}

}  // namespace
}  // namespace sender_test
