// The receiver's waits on the simulated clock: the start character's
// interval, the deadlines inside and between blocks, and the reply wait.
#include <algorithm>
#include <string>

#include "operation_faults.h"
#include "receiver_fixture.h"

namespace rx_test {
namespace {

using ReceiverTiming = ReceiverFixture;

constexpr uint32_t kInterval = 4 * ReceiverFixture::kTimeUnit;  // WaitFactor x TimeUnit
constexpr uint32_t kBlockWait = 6 * ReceiverFixture::kTimeUnit;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST_F(ReceiverTiming, StartCharacterAtTheFourthCallAndEveryInterval) {
  ASSERT_EQ(BLKSTARTRX(kRx, "s.bin", 'C', 0), 1);
  EXPECT_EQ(Step(), BLK_STATE_RX_OPEN_FILE);
  EXPECT_EQ(Step(), BLK_STATE_RX_FIRST_BLOCK);
  EXPECT_EQ(Step(), BLK_STATE_RX_SEND_START);
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(Step(), BLK_STATE_RX_AWAIT_LEAD);
  EXPECT_EQ(Replies(), Bytes{'C'});
  // No deadline runs before the first lead byte: the prompt repeats without
  // end.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    PortClockAdvance(kInterval);
    EXPECT_EQ(Step(), BLK_STATE_RX_AWAIT_LEAD);  // the interval has not passed at its very end
    EXPECT_TRUE(Replies().empty());
    PortClockAdvance(1);
    EXPECT_EQ(Step(), BLK_STATE_RX_SEND_START);
    EXPECT_EQ(Step(), BLK_STATE_RX_AWAIT_LEAD);
    EXPECT_EQ(Replies(), Bytes{'C'});
  }
  EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 21);
}

TEST_F(ReceiverTiming, WaitFactorSetsTheInterval) {
  BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 2);
  StartAndPrompt("w.bin", kNak, 0);
  PortClockAdvance(2 * kTimeUnit);
  EXPECT_EQ(Step(), BLK_STATE_RX_AWAIT_LEAD);
  PortClockAdvance(1);
  EXPECT_EQ(Step(), BLK_STATE_RX_SEND_START);
  EXPECT_EQ(DriveToReply(), Bytes{kNak});
}

// A line full of junk (a floating input, /dev/zero) gets no more start
// characters than a silent one, and no fewer: one per interval, whatever
// arrives, also while the junk comes faster than the host calls (the queue
// never empties). The parameter: driver calls per ms, for 4 bytes a ms.
class StrayJunk : public ReceiverFixture, public ::testing::WithParamInterface<int> {};

TEST_P(StrayJunk, NeitherBringsForwardNorHoldsBackTheStartCharacter) {
  StartAndPrompt("x.bin", 'C', 0);
  Bytes prompts;
  for (uint32_t ms = 0; ms < 3 * kInterval; ++ms) {
    Feed(Bytes(4, ms % 2 ? 0x00 : '?'));
    for (int i = 0; i < GetParam(); ++i) Step();
    Bytes r = Replies();
    prompts.insert(prompts.end(), r.begin(), r.end());
    PortClockAdvance(1);
  }
  EXPECT_EQ(prompts, Bytes(2, 'C')) << "one after each interval that ended";
  EXPECT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_AWAIT_LEAD);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
}

INSTANTIATE_TEST_SUITE_P(CallsPerMs, StrayJunk, ::testing::Values(8, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                           return p.param > 4 ? std::string("HostOutpacesTheJunk")
                                              : std::string("JunkOutpacesTheHost");
                         });

TEST_F(ReceiverTiming, SilenceInsideABlockEndsSixUnitsAfterTheComplement) {
  StartAndPrompt("m.bin", 'C', 0);
  Bytes block = Block(1, Text("x"), true);
  Feed(Slice(block, 0, 3 + 50));
  for (int i = 0; i < 10; ++i) Step();
  ASSERT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_DATA);
  PortClockAdvance(kBlockWait);
  EXPECT_EQ(Step(), BLK_STATE_RX_DATA);
  PortClockAdvance(1);
  EXPECT_EQ(Step(), BLK_ERR_TIMED_OUT);
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_TIMED_OUT);
  Bytes replies = Replies();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), kNak), 0);
}

TEST_F(ReceiverTiming, SilenceBetweenFieldsEndsSixUnitsAfterTheLastOne) {
  // Cut after the lead byte, the number, the data and (CRC) the first check
  // byte: each field has 6 units from the one before.
  for (size_t keep : {size_t{1}, size_t{2}, size_t{131}, size_t{132}}) {
    SCOPED_TRACE(keep);
    StartAndPrompt("f.bin", 'C', 0);
    Feed(Slice(Block(1, Text("x"), true), 0, keep));
    for (int i = 0; i < 12; ++i) Step();
    PortClockAdvance(kBlockWait);
    EXPECT_NE(Step(), BLK_ERR_TIMED_OUT);
    PortClockAdvance(1);
    EXPECT_EQ(Step(), BLK_ERR_TIMED_OUT);
    Replies();
  }
}

TEST_F(ReceiverTiming, NextLeadByteWithinTheIntervalAfterAStoredBlock) {
  StartAndPrompt("n.bin", 'C', 0);
  EXPECT_EQ(Exchange(Block(1, Text("x"), true)), Bytes{kAck});
  Step();  // 305 arms the wait for the next lead byte
  PortClockAdvance(kInterval);
  EXPECT_EQ(Step(), BLK_STATE_RX_LEAD);
  PortClockAdvance(1);
  EXPECT_EQ(Step(), BLK_ERR_TIMED_OUT);
}

TEST_F(ReceiverTiming, NextHeaderWithinSixUnitsOfTheEot) {
  StartAndPrompt(nullptr, 'C', 1);
  EXPECT_EQ(Exchange(Header("a", 0, true)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});  // asking for the next header
  PortClockAdvance(kInterval + 1);
  EXPECT_EQ(DriveToReply(), Bytes{'C'});  // prompted again, still within the EOT's deadline
  PortClockAdvance(kBlockWait - kInterval - 1);
  EXPECT_EQ(Step(), BLK_STATE_RX_AWAIT_LEAD);
  PortClockAdvance(1);
  EXPECT_EQ(Step(), BLK_ERR_TIMED_OUT);
}

TEST_F(ReceiverTiming, RepeatedBlockAfterANakWithinWhatIsLeft) {
  StartAndPrompt("r.bin", 'C', 0);
  Bytes bad = Block(1, Text("x"), true);
  bad[4] ^= 1;
  Feed(bad);
  // To the first CRC byte: the second one has 6 units from it.
  for (int i = 0; i < 20 && Query(BLK_QUERY_STATE) != BLK_STATE_RX_CHECK2; ++i) Step();
  ASSERT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_CHECK2);
  PortClockAdvance(kBlockWait / 2);
  EXPECT_EQ(DriveToReply(), Bytes{kNak});
  PortClockAdvance(kBlockWait / 2);
  EXPECT_EQ(Step(), BLK_STATE_RX_LEAD);
  PortClockAdvance(1);
  EXPECT_EQ(Step(), BLK_ERR_TIMED_OUT);
}

// ---- the reply wait ----------------------------------------------------------

TEST_F(ReceiverTiming, HeldRepliesWaitAcrossCallsAndTheBlockIsStoredOnce) {
  StartAndPrompt("h.bin", 'C', 0);
  ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
  Feed(Block(1, Text("first"), true));
  for (int i = 0; i < 50; ++i) {
    int16_t r = Step();
    ASSERT_TRUE(r >= BLK_STATE_RX_FIRST && r <= BLK_STATE_RX_LAST) << r;
    PortClockAdvance(5);
  }
  EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 1);  // only the start character was handed over
  EXPECT_TRUE(Replies().empty());
  ASSERT_EQ(PortSimSetReady(kRx, 1), 0);
  EXPECT_EQ(DriveToReply(), Bytes{kAck});

  // A NAK waits the same way, and is counted once.
  ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
  Bytes bad = Block(2, Text("second"), true);
  bad[6] ^= 2;
  Feed(bad);
  for (int i = 0; i < 30; ++i) Step();
  EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 2);
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 0);
  ASSERT_EQ(PortSimSetReady(kRx, 1), 0);
  EXPECT_EQ(DriveToReply(), Bytes{kNak});
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 1);
  EXPECT_EQ(Exchange(Block(2, Text("second"), true)), Bytes{kAck});

  // The ACK of an EOT never waits.
  ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_TX), kAck);
  ASSERT_EQ(PortSimSetReady(kRx, 1), 0);
  EXPECT_EQ(FileText("h.bin").substr(0, 5), "first");
  EXPECT_EQ(FileText("h.bin").substr(128, 6), "second");
  EXPECT_EQ(FileText("h.bin").size(), 256u);
}

TEST_F(ReceiverTiming, StartCharacterAndEndOfBatchAckNeverWait) {
  StartAndPrompt(nullptr, 'C', 1);
  ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
  PortClockAdvance(kInterval + 1);
  Step();
  Step();
  EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 2);  // the prompt went out while held
  Feed(Block(0, HeaderField(""), true, 128, 0));
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_TX), kAck);
  EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 3);
}

TEST_F(ReceiverTiming, HeaderAckWaitsAndTheFileIsCreatedOnce) {
  StartAndPrompt(nullptr, 'C', 1);
  ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
  Feed(Header("once.txt", 2, true));
  for (int i = 0; i < 30; ++i) Step();
  EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 1);
  ASSERT_EQ(PortSimSetReady(kRx, 1), 0);
  EXPECT_EQ(DriveToReply(), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(Block(1, Text("ok"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("once.txt"), "ok");
}

// The block's deadline holds while its ACK waits, whether the host comes
// back once past it or calls every millisecond, and bytes behind the block
// do not move it on: the waiting step can take none of them, so a host
// calling on time is no late host.
TEST_F(ReceiverTiming, ReplyHeldPastTheBlockDeadlineTimesOut) {
  struct Case {
    size_t bytesBehind;
    bool everyMillisecond;
  };
  int round = 0;
  for (const Case c : {Case{0, false}, Case{0, true}, Case{5, false}, Case{5, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.bytesBehind << " bytes behind, every ms " << c.everyMillisecond);
    StartAndPrompt(("late" + std::to_string(round++) + ".bin").c_str(), 'C', 0);
    ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
    Bytes block = Block(1, Text("x"), true);
    block.insert(block.end(), c.bytesBehind, 'z');
    Feed(block);
    for (int i = 0; i < 12; ++i) Step();
    ASSERT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_STORE);
    uint32_t waited = 0;
    int16_t r = BLK_STATE_RX_STORE;
    if (c.everyMillisecond) {
      while (r == BLK_STATE_RX_STORE && waited <= 2 * kBlockWait) {
        PortClockAdvance(1);
        ++waited;
        r = Step();
      }
    } else {
      PortClockAdvance(kBlockWait + 1);
      waited = kBlockWait + 1;
      r = Step();
    }
    EXPECT_EQ(r, BLK_ERR_TIMED_OUT);
    EXPECT_EQ(waited, kBlockWait + 1);
    EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 1);  // no ACK was handed over
    ASSERT_EQ(PortSimSetReady(kRx, 1), 0);
  }
}

TEST_F(ReceiverTiming, NoReplyWaitWhenThePortWasHeldAtTheStart) {
  // FlowWait takes what PortSendReady said at the start: 0 turns the wait off.
  ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
  ASSERT_EQ(BLKSTARTRX(kRx, "f.bin", 'C', 0), 1);
  for (int i = 0; i < 4; ++i) Step();
  Feed(Block(1, Text("x"), true));
  for (int i = 0; i < 12 && Query(BLK_QUERY_TX_TOTAL) < 2; ++i) Step();
  EXPECT_EQ(Query(BLK_QUERY_TX_TOTAL), 2);
  EXPECT_EQ(Query(BLK_QUERY_LAST_TX), kAck);
}

TEST_F(ReceiverTiming, ALineGoneBeforeTheDataEndsAtOnceWithThePortsCode) {
  StartAndPrompt("gone.bin", 'C', 0);
  Feed(Slice(Block(1, Text("x"), true), 0, 3));
  for (int i = 0; i < 12 && Query(BLK_QUERY_STATE) != BLK_STATE_RX_DATA; ++i) Step();
  ASSERT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_DATA);
  ASSERT_EQ(PortSimCut(kPeer), 0);
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
}

TEST_F(ReceiverTiming, AFailingBlockReadEndsWithThePortsCodeNotAsAShortBlock) {
  StartAndPrompt("fail.bin", 'C', 0);
  Feed(Block(1, Text("x"), true));
  for (int i = 0; i < 12 && Query(BLK_QUERY_STATE) != BLK_STATE_RX_DATA; ++i) Step();
  ASSERT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_DATA);
  portsvc::plantOperationFault(kRx, 2, PORT_ERR_SYSTEM);  // PortRxCount, then PortReadBlock
  EXPECT_EQ(Step(), 0);
  EXPECT_TRUE(portsvc::operationWatch().reached);
  EXPECT_EQ(portsvc::operationWatch().reachedOp, portsvc::Operation::ReadBlock);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), PORT_ERR_SYSTEM);
  portsvc::clearOperationFault();
}

TEST_F(ReceiverTiming, AFailingSendEndsWithThePortsCode) {
  ASSERT_EQ(BLKSTARTRX(kRx, "cut.bin", 'C', 0), 1);
  EXPECT_EQ(Step(), BLK_STATE_RX_OPEN_FILE);
  EXPECT_EQ(Step(), BLK_STATE_RX_FIRST_BLOCK);
  EXPECT_EQ(Step(), BLK_STATE_RX_SEND_START);
  ASSERT_EQ(PortSimCut(kRx), 0);
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_EQ(Step(), 0);
}

}  // namespace
}  // namespace rx_test
