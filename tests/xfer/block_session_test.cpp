// The host loop's cost while the peer is silent, counted on the simulated
// clock (PortWait moves it instead of sleeping): a 30 s wait must take a
// few hundred wake-ups and driver calls, not a busy loop.
#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "sessions/block_session.h"
#include "sessions/engine_api.h"

using namespace xfer;

namespace {

class XferLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(xfer_test::WriteFileBytes(dir.File("a.bin"), xfer_test::PatternBytes(500, 1)));
    PortClockSimulate(1000);
    ASSERT_EQ(PortOpen(0, "sim://silent-peer", 115200), 0);
    ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  }
  void TearDown() override {
    BLKRELEASE();
    PortClose(0);
    PortClockReal();
    BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 60);
  }
  xfer_test::TempDir dir;
};

TEST_F(XferLoop, ASenderWaitingThirtySecondsForItsReceiverCostsLittle) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 30), 30);  // the sender gives up after 30 s
  BlockSession s(false, Progress::Mode::kQuiet);
  auto j = std::make_unique<Job>();
  j->port = 0;
  j->device = j->label = "sim://silent-peer";
  j->paths = {dir.File("a.bin")};
  j->sizes = {500};
  s.Add(std::move(j));
  uint32_t start = PortTickCount();
  EXPECT_EQ(s.Run(), 0);
  EXPECT_EQ(s.jobs()[0]->code, BLK_ERR_NO_START_CHAR);
  uint32_t waited = PortTickCount() - start;
  EXPECT_GE(waited, 30000u);
  EXPECT_LT(waited, 31000u);
  // At most a wake-up a second of waiting, a call or two per wake-up.
  EXPECT_LE(s.wakeUps(), 32u);
  EXPECT_LE(s.driverCalls(), 70u);
  std::printf("30 s wait for a receiver: %llu wake-ups, %llu driver calls\n",
              static_cast<unsigned long long>(s.wakeUps()),
              static_cast<unsigned long long>(s.driverCalls()));
}

// Both ends of one transfer in one loop, over a simulated cable: a turn
// ends at the first driver call that changes nothing, and the loop then
// waits. A loop that went round once more before it waited would make one
// call more per port and wake-up, each finding the same.
TEST_F(XferLoop, AfterACallThatChangesNothingTheLoopWaits) {
  constexpr int kBlocks = 16;
  const std::vector<uint8_t> data = xfer_test::PatternBytes(kBlocks * 1024, 3);
  ASSERT_TRUE(xfer_test::WriteFileBytes(dir.File("b.bin"), data));
  ASSERT_EQ(PortOpen(1, "sim://loop", 115200), 0);
  ASSERT_EQ(PortOpen(2, "sim://loop", 115200), 0);
  ASSERT_EQ(BLKACQUIRE(1, 2), 0);
  BlockSession s(false, Progress::Mode::kQuiet);
  auto tx = std::make_unique<Job>();
  tx->port = 1;
  tx->device = tx->label = "sim://loop";
  tx->paths = {dir.File("b.bin")};
  tx->sizes = {kBlocks * 1024};
  tx->oneK = true;
  auto rx = std::make_unique<Job>();
  rx->port = 2;
  rx->device = rx->label = "sim://loop";
  rx->sending = false;
  rx->receiveName = dir.File("got.bin");
  s.Add(std::move(tx));
  s.Add(std::move(rx));
  EXPECT_EQ(s.Run(), 0);
  PortClose(1);
  PortClose(2);
  EXPECT_EQ(s.jobs()[0]->code, BLK_OK);
  EXPECT_EQ(s.jobs()[1]->code, BLK_OK);
  std::vector<uint8_t> got;
  ASSERT_TRUE(xfer_test::ReadFileBytes(dir.File("got.bin"), &got));
  EXPECT_EQ(got, data);
  // Each port's turn ends in one call that changes nothing, and then the
  // loop waits (or a port ended): at most one such call per port and wait.
  const uint64_t rounds = s.wakeUps() + 1;
  EXPECT_LE(s.idleCalls(), 2 * rounds) << s.driverCalls() << " driver calls";
  EXPECT_GT(s.wakeUps(), static_cast<uint64_t>(kBlocks)) << "a wait a block at least";
}

}  // namespace
