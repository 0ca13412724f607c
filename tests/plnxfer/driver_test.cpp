// PLNDRIVER's refusals: before PLNINIT, and on a state it does not serve.
#include <cstring>

#include "message_queue.h"
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

using PlnDriver = PlainTest;

TEST_F(PlnDriver, DriverBeforeInitFailsWithoutTouchingAnyPort) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  SendText(kPeer, "waiting");  // must stay in port 0's receive queue
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(PLNDRIVER(), 1);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_NOT_INITIALISED);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE),
              call == 0 ? PLN_STATE_UNINITIALISED : PLN_STATE_IDLE);
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Error=-700 (State=0)"});
  }
  EXPECT_EQ(PortRxCount(kEngine), 7);
  EXPECT_TRUE(TakeBytes(kPeer).empty());
  // PLNABORT before PLNINIT keeps its hands off the port too.
  EXPECT_EQ(PLNABORT(), 0);
  EXPECT_EQ(PortRxCount(kEngine), 7);
  EXPECT_TRUE(TakeBytes(kPeer).empty());
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"Aborting..."});
}

TEST_F(PlnDriver, BadStateQueuesItsLineThenFails) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  const int16_t unserved = PLN_STATE_SEND_OPEN + 1;  // the gap before PLN_STATE_SEND_READ
  Record().State = unserved;
  EXPECT_EQ(PLNDRIVER(), 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_BAD_STATE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), unserved);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  EXPECT_EQ(DrainLines(), (std::vector<std::string>{"INTERNAL ERROR: Bad state = 201\n",
                                                    "plnDriver: Error=-705 (State=201)"}));
  EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
  EXPECT_EQ(PLNDRIVER(), 1);  // idle now
}

}  // namespace
}  // namespace plain_test
