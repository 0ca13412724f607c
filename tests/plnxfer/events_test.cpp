// The engine's file events (PLNGETEVENT) and the peer's cancel of a send,
// on the simulated cable: five CANs end a send without flow control too,
// with -706, its line and the count of what the line took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plain_fixture.h"
#include "plnxfer.h"
#include "portsvc.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

class PlnEvents : public PlainTest {
 protected:
  static std::vector<PLNEvent> TakeEvents() {
    std::vector<PLNEvent> events;
    for (PLNEvent e; PLNGETEVENT(&e) == 1;) events.push_back(e);
    return events;
  }
};

// Without flow control the engine takes what the peer sends (an echo) at
// every step, so that it never fills the line; a broken run of CANs does
// nothing, five in a row end the send. The line count is what the line
// took: bytes still queued for the slow port are dropped, and the
// failure's CANs follow the counted bytes.
TEST_F(PlnEvents, FiveCansEndASendWithoutFlowControl) {
  SimCablePair cable(kEngine, kPeer, "", "", 9600);  // about a byte a millisecond
  const std::vector<uint8_t> text = PatternBytes(8192, 7);
  const std::string path = MakeFile("long.txt", text);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  auto drive = [&](int ms) {
    for (int i = 0; i < ms && PLNGETPARAMETER(PLN_QUERY_STATE) != PLN_STATE_IDLE; ++i) {
      Call();
      EXPECT_LE(PortTxCount(kEngine), PLN_TX_HIGH_WATER + 32) << "the queue is bounded";
      cable.advance(1);
    }
  };
  drive(300);
  SendText(kPeer, "echo\x18\x18\x18\x18x\x18\x18\x18\x18");
  drive(50);
  EXPECT_NE(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE) << "no run of five came";
  EXPECT_EQ(PortRxCount(kEngine), 0) << "the echo was taken";
  EXPECT_GT(PortTxCount(kEngine), 0) << "the port holds bytes as the cancel comes";
  SendText(kPeer, std::string(5, '\x18'));
  drive(50);
  ASSERT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  cable.advance(100);  // what was on its way arrives
  sent_ = [&] {
    std::vector<uint8_t> all = sent_;
    const std::vector<uint8_t> rest = TakeBytes(kPeer);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }();

  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANCELLED);
  EXPECT_EQ(PLNGETVALUE(PLN_VALUE_END_REASON), PLN_END_CAN);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Cancelled by receiver"});
  const int32_t took = PLNGETVALUE(PLN_VALUE_LINE_BYTES);
  ASSERT_GT(took, 0);
  ASSERT_LT(took, static_cast<int32_t>(text.size()));
  std::vector<uint8_t> want(text.begin(), text.begin() + took);
  want.insert(want.end(), 6, 0x18);
  EXPECT_EQ(sent_, want);

  const std::vector<PLNEvent> events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, PLN_EVENT_FILE_BEGAN);
  EXPECT_EQ(events[0].sending, 1);
  EXPECT_EQ(events[0].size, 8192);
  EXPECT_EQ(std::string(events[0].name), path);
  EXPECT_EQ(events[1].kind, PLN_EVENT_FILE_ENDED);
  EXPECT_EQ(events[1].code, PLN_ERR_CANCELLED);
  EXPECT_EQ(events[1].reason, PLN_END_CAN);
  EXPECT_EQ(events[1].lineBytes, took);
  EXPECT_EQ(events[1].bytes, PLNGETVALUE(PLN_VALUE_FILE_BYTES));
  EXPECT_GE(events[1].bytes, took);
}

// Under flow control the engine leaves the peer's bytes to the bursts
// (an XOFF may be among them), and the same run ends the send the same way
// (send_options_test has the run); here: no byte is taken between bursts.
TEST_F(PlnEvents, UnderFlowControlOnlyTheBurstsReadTheLine) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = MakeFile("f.txt", PatternBytes(2000, 3));
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 1);
  PLNSTARTTX(path.c_str(), 1, 0, 0);
  while (PLNGETPARAMETER(PLN_QUERY_STATE) != PLN_STATE_SEND_PAUSE) Call();
  SendText(kPeer, "abc");
  Call();  // a pause step
  EXPECT_EQ(PortRxCount(kEngine), 3);
}

// Each transfer's file begins once opened or created and ends with how it
// ended and what moved; a file that cannot be opened has no events; a
// start call empties the queue.
TEST_F(PlnEvents, EachTransferHasItsFilesBeginAndEnd) {
  struct Case {
    const char *what;
    bool send;
    std::string arriving;  // capture: what the peer sends
    bool abort;            // PLNABORT after the run
    int16_t code, reason;
    int64_t size, bytes;
  };
  const std::vector<uint8_t> text = PatternBytes(100, 2);
  const Case cases[] = {
      {"complete send", true, "", false, PLN_OK, PLN_END_FILE, 100, 100},
      {"capture to its end byte", false, "abc\x04z", false, PLN_OK, PLN_END_END_BYTE, -1, 3},
      {"capture ended by CAN", false, "ab\x18", false, PLN_OK, PLN_END_CAN, -1, 2},
      {"aborted capture", false, "abcd", true, PLN_OK, PLN_END_ABORTED, -1, 4},
  };
  const std::string sendPath = MakeFile("send.txt", text);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SimCablePair cable(kEngine, kPeer, "", "", 0);
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
    const std::string path = c.send ? sendPath : File("cap.txt");
    if (c.send) {
      PLNSTARTTX(path.c_str(), 0, 0, 0);
    } else {
      PLNSTARTRX(path.c_str(), 0x04, 5, 5, 0);
    }
    Run(3);
    SendText(kPeer, c.arriving);
    if (c.abort) {
      for (int i = 0; i < 4; ++i) Call();
      PLNABORT();
    } else {
      Run(1000);
    }
    const std::vector<PLNEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, PLN_EVENT_FILE_BEGAN);
    EXPECT_EQ(events[1].kind, PLN_EVENT_FILE_ENDED);
    for (const PLNEvent &e : events) {
      EXPECT_EQ(e.sending, c.send ? 1 : 0);
      EXPECT_EQ(e.size, c.size);
      EXPECT_EQ(std::string(e.name), path);
    }
    EXPECT_EQ(events[1].code, c.code);
    EXPECT_EQ(events[1].reason, c.reason);
    EXPECT_EQ(events[1].bytes, c.bytes);
    EXPECT_EQ(events[1].lineBytes, PLNGETVALUE(PLN_VALUE_LINE_BYTES));
  }
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(File("missing.txt").c_str(), 0, 0, 0);
  Run(3);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANNOT_OPEN);
  EXPECT_TRUE(TakeEvents().empty());
  PLNEvent e;
  EXPECT_EQ(PLNGETEVENT(nullptr), 0);
  // A start empties what a host left unread.
  PLNSTARTRX(File("cap2.txt").c_str(), 0x04, 5, 5, 0);
  Run(3);
  PLNSTARTRX(File("cap3.txt").c_str(), 0x04, 5, 5, 0);
  EXPECT_EQ(PLNGETEVENT(&e), 0);
  PLNABORT();
}

}  // namespace
}  // namespace plain_test
