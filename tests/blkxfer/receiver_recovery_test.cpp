// The receiver's recovery (BLK_SET_RECOVERY) against a scripted sender on
// the simulated clock: the limits of its answers to silence and junk, CAN
// pairs, the bounded start loop, and the EOT that must not end a file
// whose block was asked for again. Each case also runs with recovery off,
// where the receive ends as it always did.
#include <algorithm>
#include <string>

#include "receiver_fixture.h"

namespace rx_test {
namespace {

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class ReceiverRecovery : public ReceiverFixture {
 protected:
  static constexpr uint32_t kAnswerEvery = 4 * kTimeUnit;  // WaitFactor 4

  // The settings are the library's: a byte gap a test set goes back to
  // one time unit.
  void SetUp() override {
    ReceiverFixture::SetUp();
    BLKSETPARAMETER(0, BLK_SET_BYTE_GAP, -1);
  }
  void Recovery(bool on) { ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_RECOVERY, on ? 1 : 0), on); }

  // Drives on the simulated clock, a millisecond a call, until the receive
  // ends or limitMs pass; every reply is kept in replies_. Answers the
  // final code (1 when it has not ended).
  int32_t RunFor(uint32_t limitMs) {
    for (uint32_t t = 0; t < limitMs; ++t) {
      const int16_t r = Step();
      const Bytes got = Replies();
      replies_.insert(replies_.end(), got.begin(), got.end());
      if (r == 0 || r == BLK_ERR_TIMED_OUT) return Query(BLK_QUERY_LAST_CODE);
      PortClockAdvance(1);
    }
    return 1;
  }
  size_t Count(uint8_t b) const {
    return static_cast<size_t>(std::count(replies_.begin(), replies_.end(), b));
  }

  Bytes replies_;
};

// After an ACK the line stays silent: recovering, the receiver asks ten
// times, once per WaitFactor, and then times out; without, it times out
// at the first silence and asks nothing.
TEST_F(ReceiverRecovery, SilenceAfterAnAckIsAskedAboutTenTimesThenTimesOut) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "recovery on" : "recovery off");
    Replies();  // the cancel burst of the receive before
    Recovery(on);
    StartAndPrompt(on ? "s1.bin" : "s0.bin", 'C', 0);
    ASSERT_EQ(Exchange(Block(1, Text("one"), true)), Bytes{kAck});
    replies_.clear();
    const uint32_t begin = PortTickCount();
    EXPECT_EQ(RunFor(20 * kAnswerEvery), BLK_ERR_TIMED_OUT);
    const uint32_t took = PortTickCount() - begin;
    const size_t answers = on ? 10 : 0;
    EXPECT_EQ(Count(kNak), answers);
    EXPECT_EQ(replies_.size() - Count(kCan), answers) << "nothing but NAKs and the cancel burst";
    EXPECT_GE(took, (answers + 1) * kAnswerEvery);
    EXPECT_LE(took, (answers + 1) * (kAnswerEvery + 2));
  }
}

// Junk where a block is due: recovering, it is dropped until the line is
// quiet, then answered with NAK; junk after every answer ends the receive
// at the limit as out of retries (the line was not silent).
TEST_F(ReceiverRecovery, JunkAfterEveryAnswerEndsAtTheLimitAsOutOfRetries) {
  Recovery(true);
  StartAndPrompt("j.bin", 'C', 0);
  ASSERT_EQ(Exchange(Block(1, Text("one"), true)), Bytes{kAck});
  replies_.clear();
  for (int i = 0; i < 10; ++i) {
    Feed({'?', '!', kSoh});
    ASSERT_EQ(RunFor(2 * kTimeUnit), 1) << i;
    EXPECT_EQ(replies_, Bytes{kNak}) << "one NAK once the line is quiet, answer " << i;
    replies_.clear();
  }
  Feed({'?'});
  EXPECT_EQ(RunFor(2 * kTimeUnit), BLK_ERR_RETRY_LIMIT);
  EXPECT_EQ(FileText("j.bin").substr(0, 3), "one");
}

// A block cut short: recovering, dropped after the byte gap and asked for
// again (NAK for a data block, the start character for block 1); the
// repetition is stored once. Without recovery the receive times out.
TEST_F(ReceiverRecovery, BlockCutShortIsAskedForAgainAndStoredOnce) {
  struct Case {
    int number;
    uint8_t answer;
  } cases[] = {{1, 'C'}, {2, kNak}};
  for (const Case &c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(testing::Message() << "block " << c.number << (on ? ", recovery on" : ", off"));
      Replies();
      Recovery(on);
      const std::string name = "c" + std::to_string(c.number) + (on ? "1" : "0") + ".bin";
      StartAndPrompt(name.c_str(), 'C', 0);
      if (c.number == 2) {
        ASSERT_EQ(Exchange(Block(1, Text("one"), true)), Bytes{kAck});
      }
      const Bytes block = Block(c.number, Text("two"), true);
      Feed(Slice(block, 0, 70));
      replies_.clear();
      if (!on) {
        EXPECT_EQ(RunFor(10 * kTimeUnit), BLK_ERR_TIMED_OUT);
        EXPECT_TRUE(replies_.empty());
        continue;
      }
      ASSERT_EQ(RunFor(kTimeUnit + 10), 1);
      EXPECT_EQ(replies_, Bytes{c.answer});
      replies_.clear();
      Feed(block);
      ASSERT_EQ(RunFor(10), 1);
      EXPECT_EQ(replies_, Bytes{kAck});
      EXPECT_EQ(SendEot(), Bytes{kAck});
      const std::string text = FileText(name);
      EXPECT_EQ(text.size(), 128u * static_cast<size_t>(c.number));
      EXPECT_EQ(text.substr(128u * static_cast<size_t>(c.number - 1), 3), "two");
    }
  }
}

// A block answered with NAK, or block 1 with the start character, is not in
// the file: a lone EOT in its place ends the receive out of sync (the
// sender took the answer for an ACK). An 04 with bytes right behind it is
// the late rest of the broken block (a CRC's high byte), stray bytes: the
// block is asked for again and its repetition stored. Bytes where a lead
// byte was due were such a block only when a block's worth came: a
// damaged EOT or a burst of noise was none, and the next EOT ends the file.
TEST_F(ReceiverRecovery, EotWhereABrokenBlockIsDue) {
  struct Case {
    const char *name;
    int number;  // the block awaited
    Bytes stray;
    Bytes eot;     // what comes next
    int32_t code;  // 1: the block is asked for again
  } cases[] = {
      {"block 1 cut short, a lone EOT",
       1,
       Slice(Block(1, Text("one"), true), 0, 50),
       {kEot},
       BLK_ERR_OUT_OF_SYNC},
      {"block 1 cut short, its late check bytes",
       1,
       Slice(Block(1, Text("one"), true), 0, 50),
       {kEot, 0x35},
       1},
      {"block 2 without its lead byte, a lone EOT",
       2,
       Slice(Block(2, Text("two"), true), 1, 132),
       {kEot},
       BLK_ERR_OUT_OF_SYNC},
      {"block 2 cut short, its late check bytes",
       2,
       Slice(Block(2, Text("two"), true), 0, 20),
       {kEot, 0x35},
       1},
      {"a damaged EOT", 2, {0x00}, {kEot}, BLK_OK},
      {"a burst of noise", 2, Bytes(12, 0x55), {kEot}, BLK_OK},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recovery(true);
    const std::string name = "s" + std::to_string(++n) + ".bin";
    StartAndPrompt(name.c_str(), 'C', 0);
    if (c.number == 2) {
      EXPECT_EQ(Exchange(Block(1, Text("one"), true)), Bytes{kAck});
    }
    const Bytes askAgain{c.number == 1 ? uint8_t{'C'} : kNak};
    replies_.clear();
    Feed(c.stray);
    ASSERT_EQ(RunFor(kTimeUnit + 10), 1);
    ASSERT_EQ(replies_, askAgain);
    replies_.clear();
    Feed(c.eot);
    if (c.code != 1) {
      EXPECT_EQ(RunFor(kTimeUnit), c.code);
      if (c.code == BLK_OK) {
        EXPECT_EQ(FileText(name).substr(0, 3), "one");
      }
      continue;
    }
    ASSERT_EQ(RunFor(kAnswerEvery + 10), 1) << "the 04 ends nothing";
    EXPECT_EQ(replies_, askAgain);
    replies_.clear();
    Feed(Block(c.number, Text(c.number == 1 ? "one" : "two"), true));
    ASSERT_EQ(RunFor(10), 1);
    EXPECT_EQ(replies_, Bytes{kAck});
    Feed({kEot});
    EXPECT_EQ(RunFor(kTimeUnit), BLK_OK);
    EXPECT_EQ(FileText(name).substr(0, 3), "one");
  }
}

// CANs where a lead byte is due: recovering, one is noise and two cancel;
// without, one cancels. CANs inside a block are data at either setting.
TEST_F(ReceiverRecovery, OneCanIsNoiseTwoCancelAndCansInABlockAreData) {
  Bytes cans(128, kCan);
  // Ctrl-X typed five times where a block broke off: recovering, the
  // broken block is dropped byte by byte, and the run ends the receive.
  Bytes typed = Slice(Block(2, Text("two"), true), 0, 40);
  typed.insert(typed.end(), 5, kCan);
  struct Case {
    const char *name;
    Bytes before;
    int32_t on, off;
  } cases[] = {
      {"one CAN", {kCan}, BLK_OK, BLK_ERR_CANCELLED},
      {"two CANs", {kCan, kCan}, BLK_ERR_CANCELLED, BLK_ERR_CANCELLED},
      {"a block of CANs", Block(2, cans, true), BLK_OK, BLK_OK},
      {"five CANs after a block broke off", typed, BLK_ERR_CANCELLED, BLK_ERR_TIMED_OUT},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on ? ", recovery on" : ", recovery off"));
      Replies();
      Recovery(on);
      const std::string name = "can" + std::to_string(++n) + ".bin";
      StartAndPrompt(name.c_str(), 'C', 0);
      ASSERT_EQ(Exchange(Block(1, Text("one"), true)), Bytes{kAck});
      Feed(c.before);
      const int32_t expect = on ? c.on : c.off;
      if (expect != BLK_OK) {
        EXPECT_EQ(RunFor(10 * kTimeUnit), expect);
        continue;
      }
      ASSERT_EQ(RunFor(kTimeUnit / 4), 1);
      EXPECT_EQ(Exchange(Block(c.before.size() > 1 ? 3 : 2, Text("end"), true)), Bytes{kAck});
      EXPECT_EQ(SendEot(), Bytes{kAck});
      EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_OK);
    }
  }
}

// Recovering, a lone CAN in the start loop is noise, dropped: no stray
// byte (the data of a block whose lead byte was lost), so the EOT of an
// empty file right behind it still ends the file. Taken as stray, every
// EOT went unanswered until the next start character, a whole WaitFactor
// later, by when a sender repeating its EOT each time unit had sent its
// ten and failed.
TEST_F(ReceiverRecovery, LoneCanInTheStartLoopLeavesTheEotBehindIt) {
  Recovery(true);
  StartAndPrompt(nullptr, 'C', 1);
  ASSERT_EQ(Exchange(Header("empty.bin", 0, true)), Bytes{kAck});
  ASSERT_EQ(DriveToReply(), Bytes{'C'});
  Feed({kCan});
  ASSERT_EQ(RunFor(kTimeUnit / 4), 1);
  EXPECT_EQ(SendEot(), Bytes{kAck});
}

// Recovering, stray bytes in the start loop (the sender's first EOT
// damaged) are one block read byte by byte only while they keep coming:
// an EOT after the line has stayed quiet for the byte gap belongs to no
// such block, and ends the file. Taken as stray, the sender's every EOT
// went unanswered until the next start character, a whole WaitFactor on.
TEST_F(ReceiverRecovery, EotAfterTheByteGapFollowsNoStrayBlock) {
  Recovery(true);
  StartAndPrompt(nullptr, 'C', 1);
  ASSERT_EQ(Exchange(Header("empty.bin", 0, true)), Bytes{kAck});
  ASSERT_EQ(DriveToReply(), Bytes{'C'});
  Feed({'u'});
  ASSERT_EQ(RunFor(kTimeUnit / 2), 1);
  Feed({kEot});
  ASSERT_EQ(RunFor(kEotQuiet + 2), 1);
  EXPECT_TRUE(replies_.empty()) << "within the byte gap the EOT is one of the stray bytes";
  ASSERT_EQ(RunFor(kTimeUnit), 1);
  EXPECT_EQ(SendEot(), Bytes{kAck});
}

// The same with a byte gap longer than the sender's EOT wait: each EOT it
// repeats comes within the byte gap of the last. The second EOT in a row
// after a pause is no block's data but the sender repeating it, and ends
// the file; taken as stray, every EOT went unanswered until the sender
// had sent its ten.
TEST_F(ReceiverRecovery, EotRepeatedWithinALongByteGapEndsTheFile) {
  Recovery(true);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_BYTE_GAP, 3 * kTimeUnit), 3 * kTimeUnit);
  StartAndPrompt(nullptr, 'C', 1);
  ASSERT_EQ(Exchange(Header("empty.bin", 0, true)), Bytes{kAck});
  ASSERT_EQ(DriveToReply(), Bytes{'C'});
  Feed({'u'});  // the first EOT, damaged
  ASSERT_EQ(RunFor(kTimeUnit), 1);
  Feed({kEot});
  ASSERT_EQ(RunFor(kTimeUnit), 1);
  EXPECT_TRUE(replies_.empty()) << "one EOT after a pause may still be a block's 04";
  Feed({kEot});
  ASSERT_EQ(RunFor(kEotQuiet + 5), 1);
  EXPECT_EQ(replies_, Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), 1);
}

// Recovering, a 1K block 1 whose lead byte and number the line damaged
// is stray bytes in the start loop, drained in a call or a few as a broken
// block is: its repetition right behind is taken at once. Read one byte a
// call, the receiver fell behind the repetitions its start characters
// called for, and the sender ran out of tries.
TEST_F(ReceiverRecovery, StrayBlockInTheStartLoopIsDrainedAtOnce) {
  Recovery(true);
  StartAndPrompt("drain.bin", 'C', 0);
  const Bytes good = Block(1, Text("drained"), true, 1024);
  Bytes damaged = good;
  damaged[0] = damaged[1] = 'U';
  Bytes both = damaged;
  both.insert(both.end(), good.begin(), good.end());
  Feed(both);
  ASSERT_EQ(RunFor(kTimeUnit), 1);
  EXPECT_EQ(replies_, Bytes{kAck});
}

// After a header's ACK the start character asks for block 1. Recovering,
// a silent line is asked ten times more, then the receive times out;
// without, what was left of the header's deadline ends it.
TEST_F(ReceiverRecovery, StartLoopAfterAHeaderIsBoundedByItsCount) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "recovery on" : "recovery off");
    Replies();  // the cancel burst of the receive before
    Recovery(on);
    StartAndPrompt(nullptr, 'C', 1);
    Feed(Header(on ? "h1.bin" : "h0.bin", 300, true));
    replies_.clear();
    EXPECT_EQ(RunFor(60 * kAnswerEvery), BLK_ERR_TIMED_OUT);
    EXPECT_EQ(replies_.front(), kAck);
    EXPECT_EQ(Count('C'), on ? 11u : 2u) << "the first, then one per answer";
  }
}

// A whole block keeps the six time units it has with recovery off while it
// is judged and its reply waits: the byte gap that ran for its last check
// byte is no limit once nothing more of it is due. A held reply or a late
// host within six units goes on; past them the receive times out, at
// either setting.
TEST_F(ReceiverRecovery, WholeBlockKeepsSixUnitsForItsVerdictAndReply) {
  static constexpr uint32_t kBlockWait = 6 * kTimeUnit;
  struct Case {
    const char *name;
    bool crc, header, held;
    int16_t waitIn;  // the state the receiver waits in
    uint8_t reply;
  } cases[] = {
      {"late host at the verdict, checksum", false, false, false, BLK_STATE_RX_VERDICT, kAck},
      {"late host at the verdict, CRC", true, false, false, BLK_STATE_RX_VERDICT, kAck},
      {"ACK held by the port", true, false, true, BLK_STATE_RX_STORE, kAck},
      {"late host after a header's ACK", true, true, false, BLK_STATE_RX_SEND_START, 'C'},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool on : {true, false}) {
      for (uint32_t waited : {kBlockWait / 2, kBlockWait + 1}) {
        SCOPED_TRACE(testing::Message() << c.name << (on ? ", recovery on" : ", recovery off")
                                        << ", " << waited << " ms");
        Replies();
        Recovery(on);
        const std::string name = "w" + std::to_string(++n) + ".bin";
        StartAndPrompt(c.header ? nullptr : name.c_str(), c.crc ? 'C' : kNak, c.header ? 1 : 0);
        if (c.held) {
          ASSERT_EQ(PortSimSetReady(kRx, 0), 0);
        }
        Feed(c.header ? Header(name, 3, c.crc) : Block(1, Text("one"), c.crc));
        for (int i = 0; i < 20 && Query(BLK_QUERY_STATE) != c.waitIn; ++i) Step();
        ASSERT_EQ(Query(BLK_QUERY_STATE), c.waitIn);
        replies_ = Replies();  // a header's ACK
        int16_t r = c.waitIn;
        if (c.held) {
          // The host calls every 10 ms while the port holds the ACK.
          for (uint32_t t = 0; t < waited && r == c.waitIn; t += 10) {
            PortClockAdvance(std::min<uint32_t>(10, waited - t));
            r = Step();
          }
          ASSERT_EQ(PortSimSetReady(kRx, 1), 0);
        } else {
          PortClockAdvance(waited);
          r = Step();
        }
        if (waited > kBlockWait) {
          EXPECT_EQ(r, BLK_ERR_TIMED_OUT);
          continue;
        }
        if (r == BLK_ERR_TIMED_OUT) {
          ADD_FAILURE() << "timed out within six time units";
          continue;
        }
        ASSERT_EQ(RunFor(10), 1);
        EXPECT_EQ(replies_.back(), c.reply);
        if (c.header) {
          EXPECT_EQ(Exchange(Block(1, Text("one"), c.crc)), Bytes{kAck});
        }
        EXPECT_EQ(SendEot(), Bytes{kAck});
        EXPECT_EQ(FileText(name).substr(0, 3), "one");
      }
    }
  }
}

// Recovering, the end of a batch stands only once the line is quiet after
// it: bytes right behind it show a block that slipped into its shape, and
// it is asked for again (the start character: a header is awaited).
TEST_F(ReceiverRecovery, BytesRightAfterAnEndOfBatchShowASlippedBlock) {
  Recovery(true);
  StartAndPrompt(nullptr, kNak, 1);
  const Bytes end = Block(0, HeaderField(""), false, 128, 0);
  Bytes slipped = end;
  slipped.push_back('x');
  Feed(slipped);
  ASSERT_EQ(RunFor(2 * kTimeUnit), 1);
  EXPECT_EQ(replies_, Bytes{kNak}) << "no ACK";
  replies_.clear();
  Feed(end);
  EXPECT_EQ(RunFor(kTimeUnit), BLK_OK);
  EXPECT_EQ(replies_, Bytes{kAck});
}

// A streaming receive that fails cancels, so that the sender stops,
// though it has sent no more than its start character.
TEST_F(ReceiverRecovery, StreamingReceiveThatFailsCancelsTheSender) {
  StartAndPrompt("g.bin", 'G', 0);
  Bytes bad = Block(1, Text("one"), true);
  bad[10] ^= 1;
  Feed(bad);
  EXPECT_EQ(RunFor(kTimeUnit), BLK_ERR_RETRY_LIMIT);
  EXPECT_GE(Count(kCan), 2u);
}

}  // namespace
}  // namespace rx_test
