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

}  // namespace
