// BLKSETPARAMETER and BLKDEBUG: the range of each setting, what is stored
// and kept on a refusal, and the debug level's two bits.
#include <gtest/gtest.h>

#include "blkxfer.h"
#include "library_fixture.h"
#include "port_control.h"

using Settings = library_test::LibraryTest;

TEST_F(Settings, SettingsTakeTheirRanges) {
  const struct {
    int16_t type, value, answer;
  } cases[] = {
      {BLK_SET_WAIT_FACTOR, 0, PORT_ERR_RANGE},
      {BLK_SET_WAIT_FACTOR, 1, 1},
      {BLK_SET_WAIT_FACTOR, 10, 10},
      {BLK_SET_WAIT_FACTOR, 11, PORT_ERR_RANGE},
      {BLK_SET_PAD_CHAR, 255, -1},
      {BLK_SET_PAD_CHAR, 200, -56},
      {BLK_SET_PAD_CHAR, 0x11A, 26},
      {BLK_SET_STARTUP_TIMEOUT, 90, 90},
      {BLK_SET_STARTUP_TIMEOUT, -3, -3},
      {BLK_SET_TIME_UNIT, 250, 250},
      {BLK_SET_TIME_UNIT, -7, -7},
      {BLK_SET_MAX_BURST, 0, PORT_ERR_RANGE},
      {BLK_SET_MAX_BURST, 1, 1},
      {BLK_SET_MAX_BURST, 1023, 1023},
      {BLK_SET_MAX_BURST, 1024, PORT_ERR_RANGE},
      {BLK_SET_BURST_SLEEP, -1, PORT_ERR_RANGE},
      {BLK_SET_BURST_SLEEP, 0, 0},
      {BLK_SET_BURST_SLEEP, 4999, 4999},
      {BLK_SET_BURST_SLEEP, 5000, PORT_ERR_RANGE},
      {BLK_SET_FIRST_BLOCK_HOLD, -2, PORT_ERR_RANGE},
      {BLK_SET_FIRST_BLOCK_HOLD, -1, -1},
      {BLK_SET_FIRST_BLOCK_HOLD, 0, 0},
      {BLK_SET_FIRST_BLOCK_HOLD, 32767, 32767},
      {BLK_SET_EOT_WAIT, 0, PORT_ERR_RANGE},
      {BLK_SET_EOT_WAIT, -2, PORT_ERR_RANGE},
      {BLK_SET_EOT_WAIT, -1, -1},
      {BLK_SET_EOT_WAIT, 1, 1},
      {BLK_SET_RECOVERY, 2, PORT_ERR_RANGE},
      {BLK_SET_RECOVERY, -1, PORT_ERR_RANGE},
      {BLK_SET_RECOVERY, 1, 1},
      {BLK_SET_RECOVERY, 0, 0},
      {BLK_SET_BYTE_GAP, 0, PORT_ERR_RANGE},
      {BLK_SET_BYTE_GAP, -2, PORT_ERR_RANGE},
      {BLK_SET_BYTE_GAP, -1, -1},
      {BLK_SET_BYTE_GAP, 32767, 32767},
      {BLK_SET_REPLY_WAIT, 0, PORT_ERR_RANGE},
      {BLK_SET_REPLY_WAIT, -2, PORT_ERR_RANGE},
      {BLK_SET_REPLY_WAIT, -1, -1},
      {BLK_SET_REPLY_WAIT, 1, 1},
      {BLK_SET_WAIT_FACTOR - 1, 1, -1},
      {BLK_SET_REPLY_WAIT + 1, 1, -1},
      {BLK_QUERY_LAST_CODE, 0, -1},  // a query's type is no setting
  };
  for (const auto &c : cases) {
    EXPECT_EQ(BLKSETPARAMETER(-5, c.type, c.value), c.answer) << c.type << " = " << c.value;
  }
}

TEST_F(Settings, SettingsStoreWhatTheyTakeAndKeepOnRefusal) {
  // These checks must come before the first set call, since they read the starting values.
  EXPECT_EQ(blk::g_settings.WaitFactor, 4);
  EXPECT_EQ(blk::g_settings.PadChar, 0x1A);
  EXPECT_EQ(blk::g_settings.StartupTimeout, 60000);
  EXPECT_EQ(blk::g_settings.TimeUnit, 1000);
  EXPECT_EQ(blk::g_settings.MaxBurst, 1024);
  EXPECT_EQ(blk::g_settings.BurstSleep, 0);

  // The starting 1024 lies above the settable maximum of 1023, so once replaced it cannot be
  // restored through this call.
  EXPECT_EQ(BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 1024), PORT_ERR_RANGE);
  EXPECT_EQ(blk::g_settings.MaxBurst, 1024) << "the load value survives a refused value";
  // 100 differs from the starting value, so the check tells keeping the last accepted value from
  // falling back to the default.
  BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 100);
  BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 0);
  EXPECT_EQ(blk::g_settings.MaxBurst, 100);
  // The timeout is given in seconds and stored in milliseconds: 90 becomes 90000, which no longer
  // fits an int16_t.
  BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 90);
  EXPECT_EQ(blk::g_settings.StartupTimeout, 90000);
  BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, -32768);
  EXPECT_EQ(blk::g_settings.StartupTimeout, -32768000);
  // The stored byte is unsigned, 0xFF, although the call answers -1 for it.
  BLKSETPARAMETER(0, BLK_SET_PAD_CHAR, 255);
  EXPECT_EQ(blk::g_settings.PadChar, 0xFF);
  BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, -2);
  EXPECT_EQ(blk::g_settings.TimeUnit, -2);
  BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 7);
  BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 11);
  EXPECT_EQ(blk::g_settings.WaitFactor, 7);
  BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 300);
  BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 5000);
  EXPECT_EQ(blk::g_settings.BurstSleep, 300);

  ASSERT_EQ(BLKACQUIRE(0, 3), 0);
  ASSERT_EQ(BLKRELEASE(), 0);
  EXPECT_EQ(blk::g_settings.WaitFactor, 7) << "acquiring and releasing keeps the settings";
  EXPECT_EQ(blk::g_settings.BurstSleep, 300);
}

// The expected level is the argument & 3: 6 is binary 110 and leaves 2, -1 has every bit set and
// leaves 3, and -32768 has only its top bit set and leaves 0.
TEST_F(Settings, DebugLevelTakesTheLowTwoBits) {
  const int16_t cases[][2] = {{0, 0}, {1, 1},  {3, 3},      {4, 0},
                              {6, 2}, {-1, 3}, {-32768, 0}, {32767, 3}};
  for (const auto &c : cases) {
    // The answer is the new level, not the one it replaces.
    EXPECT_EQ(BLKDEBUG(c[0]), c[1]) << c[0];
    EXPECT_EQ(blk::g_settings.DebugLevel, c[1]);
  }
}

TEST_F(Settings, RecoveryIsOffAndItsWaitsFollowTheTimeUnitUntilSet) {
  EXPECT_FALSE(blk::Recovering());
  BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 300);
  EXPECT_EQ(blk::ByteGapMs(), 300u);
  EXPECT_EQ(blk::ReplyWaitMs(), 3000u);
  BLKSETPARAMETER(0, BLK_SET_BYTE_GAP, 700);
  BLKSETPARAMETER(0, BLK_SET_REPLY_WAIT, 4500);
  BLKSETPARAMETER(0, BLK_SET_REPLY_WAIT, 0);  // refused: the value set stays
  EXPECT_EQ(blk::ByteGapMs(), 700u);
  EXPECT_EQ(blk::ReplyWaitMs(), 4500u);
  BLKSETPARAMETER(0, BLK_SET_BYTE_GAP, -1);
  EXPECT_EQ(blk::ByteGapMs(), 300u);
  BLKSETPARAMETER(0, BLK_SET_RECOVERY, 1);
  EXPECT_TRUE(blk::Recovering());
}
