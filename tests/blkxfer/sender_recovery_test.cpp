// The sender's recovery (BLK_SET_RECOVERY) against the scripted receiver on
// the simulated clock: a block sent again after the reply wait, and how
// often; a start character in reply to a first block; CAN pairs in every
// wait; what a streaming sender says when its receiver gives up. Each
// case also runs with recovery off, where the send ends as it always did.
#include <gtest/gtest.h>

#include "sender_harness.h"

namespace sender_test {
namespace {

using Reply = std::optional<std::vector<uint8_t>>;

class SenderRecovery : public SenderRig {
 protected:
  static constexpr int16_t kReplyWaitMs = 3000;

  void Recovery(bool on) {
    ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_RECOVERY, on ? 1 : 0), on ? 1 : 0);
    ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_REPLY_WAIT, kReplyWaitMs), kReplyWaitMs);
  }
  size_t Transmissions(uint8_t num) const {
    size_t n = 0;
    for (const Unit *b : rx.Blocks()) n += b->num == num;
    return n;
  }
};

// A receiver that never answers block 2: recovering, it goes four times
// in all, a reply wait apart, and the send times out after the fourth;
// without, it goes once and the first reply wait ends the send.
TEST_F(SenderRecovery, UnansweredBlockGoesFourTimesAReplyWaitApart) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "recovery on" : "recovery off");
    Recovery(on);
    const std::string path = MakeFile(on ? "u1" : "u0", 400, 4);
    Reopen("", "");
    rx = ScriptedReceiver{};
    rx.override = [](const Unit &u, size_t) -> Reply {
      if (u.kind == Unit::kBlock && u.num == 2) return std::vector<uint8_t>{};
      return std::nullopt;
    };
    Start(path, 0, 0);
    EXPECT_EQ(Run(), BLK_ERR_TIMED_OUT);
    const size_t sent = on ? 4 : 1;
    ASSERT_EQ(Transmissions(2), sent);
    const auto blocks = rx.Blocks();
    const Unit *first = blocks[1], *last = blocks.back();
    const uint32_t apart = last->leadTick - first->leadTick;
    EXPECT_GE(apart, (sent - 1) * kReplyWaitMs);
    EXPECT_LE(apart, (sent - 1) * (kReplyWaitMs + 5));
    EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_ERROR_COUNT), 0) << "silence is no NAK";
  }
}

// Replies that mix NAKs and silence use up the same four transmissions,
// and end the send as out of retries.
TEST_F(SenderRecovery, NaksAndSilenceShareTheLimit) {
  Recovery(true);
  const std::string path = MakeFile("m", 400, 4);
  int seen = 0;
  rx.override = [&](const Unit &u, size_t) -> Reply {
    if (u.kind != Unit::kBlock || u.num != 2) return std::nullopt;
    return ++seen % 2 ? std::vector<uint8_t>{kNak} : std::vector<uint8_t>{};
  };
  Start(path, 0, 0);
  EXPECT_EQ(Run(), BLK_ERR_RETRY_LIMIT);
  EXPECT_EQ(Transmissions(2), 4u);
}

// A start character in reply to the first block of a file (block 1, or in
// a batch the header and block 1): recovering, the receiver did not get
// it, and it goes again at once; it is no NAK. Elsewhere it is noise, as
// any byte that is no reply: the block goes again after the reply wait.
// Without recovery both are out of sync.
TEST_F(SenderRecovery, StartCharacterInReplyToAFirstBlockSendsItAgain) {
  struct Case {
    const char *name;
    bool batch;
    uint8_t num;
    bool header;
    uint8_t reply;
    bool atOnce;  // with recovery on: again at once, not after the reply wait
  } cases[] = {
      {"'C' for block 1", false, 1, false, 'C', true},
      {"'C' for a header", true, 0, true, 'C', true},
      {"'C' for block 1 of a batch", true, 1, false, 'C', true},
      {"'C' for block 2", false, 2, false, 'C', false},
      {"a damaged ACK for block 2", false, 2, false, 0x07, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on ? ", recovery on" : ", recovery off"));
      Recovery(on);
      const std::string path = MakeFile("s" + std::to_string(++n), 400, 6);
      Reopen("", "");
      rx = ScriptedReceiver{};
      bool asked = false;
      rx.override = [&](const Unit &u, size_t) -> Reply {
        const bool isHeader = c.batch && rx.files.size() == 0;
        if (asked || u.kind != Unit::kBlock || u.num != c.num || isHeader != c.header)
          return std::nullopt;
        asked = true;
        return std::vector<uint8_t>{c.reply};
      };
      Start(path, 0, c.batch ? 1 : 0);
      const int32_t code = Run();
      if (!on) {
        EXPECT_EQ(code, BLK_ERR_OUT_OF_SYNC);
        continue;
      }
      ASSERT_EQ(code, BLK_OK);
      std::vector<uint32_t> leads;
      for (const Unit *b : rx.Blocks())
        if (b->num == c.num) leads.push_back(b->leadTick);
      ASSERT_GE(leads.size(), 2u);
      const uint32_t apart = leads[1] - leads[0];
      if (c.atOnce) {
        EXPECT_LT(apart, 1000u) << "at once, after the first-block hold";
      } else {
        EXPECT_GE(apart, static_cast<uint32_t>(kReplyWaitMs));
      }
      ASSERT_EQ(rx.files.size(), 1u);
      EXPECT_EQ(rx.files[0].bytes, c.batch ? Bytes(400, 6) : PadTo128(Bytes(400, 6)));
      EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_ERROR_COUNT), 0);
    }
  }
}

// The receiver's first 'C' turned into a NAK by the line: the header goes
// with a checksum. Recovering, the receiver's 'C' that asks for it again
// also chooses the check: the header and the data go with CRC-16 from
// then on. Kept on the checksum, every block stayed a byte short of what
// the receiver waited for, and was dropped by it each time.
TEST_F(SenderRecovery, StartCharacterThatAsksForAHeaderAgainChoosesItsCheck) {
  Recovery(true);
  const std::string path = MakeFile("k", 300, 5);
  Reopen("", "");
  rx = ScriptedReceiver{};
  rx.starts = {kNak, kCrcStart};
  rx.override = [&](const Unit &u, size_t) -> Reply {
    if (u.kind != Unit::kBlock || u.num != 0 || rx.startsSent != 1) return std::nullopt;
    rx.SendStart();
    return std::vector<uint8_t>{};
  };
  Start(path, 0, 1);
  ASSERT_EQ(Run(), BLK_OK);
  const auto blocks = rx.Blocks();
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]->check.size(), 1u);
  for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i]->check.size(), 2u) << i;
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].bytes, Bytes(300, 5));
}

// A 1K block takes longer to cross a 2400-baud line than the reply wait:
// the wait that runs out with the block still in the port's queue runs
// once more, and the block goes once. Sent again then, each copy queued
// behind the last and kept the line busy until every try was spent.
TEST_F(SenderRecovery, ReplyWaitRunsOnceMoreWhileTheBlockIsStillQueued) {
  constexpr int32_t kSlowBaud = 2400;  // 1029 bytes: about 4300 ms
  Recovery(true);
  const std::string path = MakeFile("q", 1024, 8);
  Reopen("", "", kSlowBaud);
  rx = ScriptedReceiver{};
  Start(path, 1, 0);
  ASSERT_EQ(Run(), BLK_OK);
  EXPECT_EQ(Transmissions(1), 1u);
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].bytes, xfer_test::PatternBytes(1024, 8));
}

// The ACK of a header lost, the receiver's call for the data behind it
// taken as a call for the header: the header goes again, and the receiver
// acknowledges the repetition without asking once more. Recovering, the
// data go after the EOT wait on the call taken before; the same when the
// receiver's wait for block 1 runs out with NAK instead. Without recovery
// the call in reply to the header is out of sync.
TEST_F(SenderRecovery, HeaderSentAgainForACallGoesOnToTheDataWithoutAnother) {
  for (bool nakLater : {false, true}) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(nakLater ? "NAK later" : "silence") + (on ? ", on" : ", off"));
      Recovery(on);
      if (nakLater) BLKSETPARAMETER(0, BLK_SET_EOT_WAIT, 30000);
      const std::string path =
          MakeFile(std::string("h") + (nakLater ? "n" : "s") + (on ? "1" : "0"), 300, 3);
      Reopen("", "");
      rx = ScriptedReceiver{};
      rx.promptAfterHeader = false;
      int headers = 0;
      rx.override = [&](const Unit &u, size_t) -> Reply {
        if (u.kind != Unit::kBlock || u.num != 0 || !rx.files.empty()) return std::nullopt;
        if (++headers == 1) return std::vector<uint8_t>{'C'};
        if (nakLater) return std::vector<uint8_t>{kAck};
        return std::nullopt;
      };
      Start(path, 0, 1);
      if (nakLater) {
        for (int i = 0;
             i < 20000 && BLKGETPARAMETER(kTx, BLK_QUERY_STATE) != BLK_STATE_TX_AWAIT_START; ++i)
          Step();
        for (int i = 0; i < 2000; ++i) Step();
        if (on) rx.Put({kNak});
      }
      const int32_t code = Run();
      if (!on) {
        EXPECT_EQ(code, BLK_ERR_OUT_OF_SYNC);
        continue;
      }
      ASSERT_EQ(code, BLK_OK);
      EXPECT_EQ(headers, 2);
      const auto blocks = rx.Blocks();
      ASSERT_GE(blocks.size(), 3u);
      const uint32_t waited = blocks[2]->leadTick - blocks[1]->leadTick;
      if (nakLater) {
        EXPECT_LT(waited, 5000u) << "the NAK, not the EOT wait, brought block 1";
      } else {
        EXPECT_GE(waited, blk::EotWaitMs());
      }
      ASSERT_EQ(rx.files.size(), 1u);
      EXPECT_EQ(rx.files[0].bytes, Bytes(300, 3));
    }
  }
}

// CANs where a reply is due: recovering, one is noise (the block goes
// again after the reply wait) and two cancel; without, one cancels. While
// the start character or the EOT's answer is awaited one is dropped at
// either setting, and two cancel only when recovering.
TEST_F(SenderRecovery, OneCanIsNoiseAndTwoCancelInEveryWait) {
  enum Where { kReply, kEotReply, kStart };
  struct Case {
    const char *name;
    Where where;
    std::vector<uint8_t> cans;
    int32_t on, off;
  } cases[] = {
      {"one CAN for a reply", kReply, {kCan}, BLK_OK, BLK_ERR_CANCELLED},
      {"two CANs for a reply", kReply, {kCan, kCan}, BLK_ERR_CANCELLED, BLK_ERR_CANCELLED},
      {"one CAN for the EOT's answer", kEotReply, {kCan}, BLK_OK, BLK_OK},
      {"two CANs for the EOT's answer", kEotReply, {kCan, kCan}, BLK_ERR_CANCELLED, BLK_OK},
      {"two CANs for the start", kStart, {kCan, kCan}, BLK_ERR_CANCELLED, BLK_OK},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (on ? ", recovery on" : ", recovery off"));
      Recovery(on);
      const std::string path = MakeFile("c" + std::to_string(++n), 300, 2);
      Reopen("", "");  // nothing left on the line by the case before
      rx = ScriptedReceiver{};
      bool done = false;
      rx.override = [&](const Unit &u, size_t) -> Reply {
        if (done) return std::nullopt;
        if (c.where == kReply && u.kind == Unit::kBlock && u.num == 2) {
          done = true;
          return c.cans;
        }
        if (c.where == kEotReply && u.kind == Unit::kEot) {
          done = true;
          std::vector<uint8_t> r = c.cans;
          r.push_back(kNak);  // the EOT again: its next answer is the ACK
          return r;
        }
        return std::nullopt;
      };
      rx.batch = false;
      ASSERT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
      if (c.where == kStart) {
        rx.Put(c.cans);
        for (int i = 0; i < 10; ++i) Step();
      }
      if (BLKGETPARAMETER(kTx, BLK_QUERY_STATE) != BLK_STATE_IDLE) rx.SendStart();
      const int32_t code = Run();
      EXPECT_EQ(code, on ? c.on : c.off);
      if (code == BLK_OK) {
        EXPECT_EQ(rx.files.at(0).bytes, PadTo128(Bytes(300, 2)));
      }
    }
  }
}

// A streaming receiver that gives up: the sender's failure says that the
// blocks went unacknowledged.
TEST_F(SenderRecovery, StreamingSenderSaysNothingWasAcknowledged) {
  const std::string path = MakeFile("g", 3000, 1);
  rx.starts = {'G'};
  rx.override = [](const Unit &u, size_t) -> Reply {
    if (u.kind == Unit::kBlock && u.num == 2) return std::vector<uint8_t>{kCan, kCan, kCan};
    return std::vector<uint8_t>{};
  };
  Start(path, 1, 0);
  EXPECT_EQ(Run(), BLK_ERR_CANCELLED);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STREAMED), 1);
  bool said = false;
  for (const auto &l : log) said = said || l.find("none acknowledged") != std::string::npos;
  EXPECT_TRUE(said);
}

// The engine's own reply wait (ten time units) against a receiver that asks
// again after as long a silence: block 2 loses a byte, and the receiver's
// NAK for it crosses the repetition that the reply wait sent, the line
// adding a little delay each way. The crossed NAK is held; the answer to
// the repetition that follows stands in its place (an ACK, or a NAK when
// the repetition was damaged too, which sends the block once more). Taken
// at once, the NAK sent block 2 a third time, and the ACK of the second was
// taken for the third's, the third's for block 3's: the ends one reply out
// of step: a NAK for block 3 then read as the EOT's, and the EOT sent again
// ended the file a block short at the receiver, both ends calling it done.
TEST_F(SenderRecovery, RequestThatCrossesARepetitionIsHeldForItsAnswer) {
  constexpr uint32_t kTenUnitsMs = 10000;  // the reply wait at load, at the load time unit
  struct Case {
    const char *name;
    std::string faults;  // on the sender's line
    bool nakBlock3;      // the receiver refuses block 3 once
    size_t sent;         // transmissions of block 2
  } cases[] = {
      {"the repetition arrives", "at=200:drop", false, 2},
      {"the repetition damaged too", "at=200:drop&at=332:flip", false, 3},
      {"block 3 refused once after it", "at=200:drop", true, 2},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_RECOVERY, 1), 1);
    const std::string path = MakeFile("x" + std::to_string(++n), 3 * 128, 7);
    Reopen("latency=2&" + c.faults, "latency=2");
    rx = ScriptedReceiver{};
    // Its NAK leaves just before the reply wait runs out at the sender and
    // arrives just after.
    rx.partialTimeoutMs = kTenUnitsMs - 2;
    bool refused = false;
    rx.override = [&](const Unit &u, size_t) -> Reply {
      if (!c.nakBlock3 || refused || u.kind != Unit::kBlock || u.num != 3) return std::nullopt;
      refused = true;
      return std::vector<uint8_t>{kNak};
    };
    Start(path, 0, 0);
    EXPECT_EQ(Run(), BLK_OK);
    EXPECT_EQ(rx.partialsDropped, 1u);  // the first, cut short
    EXPECT_EQ(Transmissions(2) + rx.partialsDropped, c.sent);
    EXPECT_EQ(Transmissions(3), c.nakBlock3 ? 2u : 1u) << "one answer for each transmission";
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].bytes, Bytes(3 * 128, 7));
  }
}

}  // namespace
}  // namespace sender_test
