// PLNABORT: its line, the CAN bytes, and the file and failure it clears.
#include <cstring>

#include "message_queue.h"
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

using PlnAbort = PlainTest;

TEST_F(PlnAbort, AbortWhileIdleQueuesSendsCanAndClears) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  SendText(kPeer, "stale");
  ASSERT_EQ(PortRxCount(kEngine), 5);
  EXPECT_EQ(PLNABORT(), 0);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"Aborting..."});
  EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
  EXPECT_EQ(PortRxCount(kEngine), 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
}

TEST_F(PlnAbort, AbortClosesTheFileAndClearsTheFailure) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTRX(File("cap.txt").c_str(), 0, 1, 1, 0);
  EXPECT_EQ(PLNDRIVER(), 0);  // 300
  EXPECT_EQ(PLNDRIVER(), 0);  // 301 creates
  const int16_t handle = Record().FileHandle;
  ASSERT_TRUE(DescriptorOpen(handle));
  PortSimCut(kPeer);
  EXPECT_EQ(PLNDRIVER(), 1);  // 302 fails on the cut line
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_TRUE(DescriptorOpen(handle));  // a failure leaves the file open
  EXPECT_EQ(PLNABORT(), 0);
  EXPECT_FALSE(DescriptorOpen(handle));
  EXPECT_EQ(Record().FileHandle, -1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), 0);
}

}  // namespace
}  // namespace plain_test
