// The per-port file events (BLKGETEVENT) of both ends on the simulated
// cable: a batch with an empty file, a failure and a cancel mid-file, a file
// that never began, and the rule by which a full queue makes room.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blkxfer.h"
#include "peer_process.h"
#include "portsvc.h"
#include "sim_pair_fixture.h"

namespace {

constexpr int kBlock = 128;

// One expected event: kind, file, code, size, bytes, name ("" skips it).
struct Want {
  int16_t kind;
  int32_t file;
  int16_t code;
  int64_t size;
  int64_t bytes;
  std::string name;
};

class BlockEvents : public library_test::SimPair {
 protected:
  static void MakeFile(const std::string &path, size_t n) {
    ASSERT_TRUE(xfer_test::WriteFileBytes(path, std::vector<uint8_t>(n, 'x')));
  }

  // One round: each running end takes a step, both ends' events are
  // drained (unless kept for the overflow case), the clock moves 1 ms.
  void Round(bool drain = true) {
    if (rx_ != 0) rx_ = BLKDRIVER(kRx);
    if (tx_ != 0) tx_ = BLKDRIVER(kTx);
    if (drain) Drain();
    PortClockAdvance(1);
  }
  void Drain() {
    for (BLKEvent e; BLKGETEVENT(kRx, &e) == 1;) rxEvents_.push_back(e);
    for (BLKEvent e; BLKGETEVENT(kTx, &e) == 1;) txEvents_.push_back(e);
  }
  // Drives both ends until both are idle, or until stop says so.
  template <typename Stop>
  void RunUntil(Stop stop, bool drain = true) {
    for (long round = 0; round < 10000000 && (rx_ != 0 || tx_ != 0) && !stop(); ++round)
      Round(drain);
  }
  void Run(bool drain = true) {
    RunUntil([] { return false; }, drain);
    ASSERT_EQ(rx_, 0);
    ASSERT_EQ(tx_, 0);
  }

  static void Expect(const std::vector<BLKEvent> &got, const std::vector<Want> &want,
                     const char *end) {
    ASSERT_EQ(got.size(), want.size()) << end;
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(std::string(end) + " event " + std::to_string(i));
      EXPECT_EQ(got[i].kind, want[i].kind);
      EXPECT_EQ(got[i].file, want[i].file);
      EXPECT_EQ(got[i].code, want[i].code);
      EXPECT_EQ(got[i].size, want[i].size);
      EXPECT_EQ(got[i].bytes, want[i].bytes);
      if (!want[i].name.empty()) {
        EXPECT_EQ(std::string(got[i].name), want[i].name);
      }
    }
  }

  int16_t rx_ = 1, tx_ = 1;
  std::vector<BLKEvent> rxEvents_, txEvents_;
};

constexpr int16_t kBegan = BLK_EVENT_FILE_BEGAN;
constexpr int16_t kEnded = BLK_EVENT_FILE_ENDED;
constexpr int16_t kBatchEnded = BLK_EVENT_BATCH_ENDED;

// Each file of a batch begins and ends at both ends, the empty one too,
// and the batch's end follows the last; sizes are the real ones.
TEST_F(BlockEvents, BatchOfThreeWithAnEmptyFile) {
  MakeFile("src/a.txt", 300);
  MakeFile("src/empty", 0);
  MakeFile("src/c.bin", 2000);
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'C', 1), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "", 1, 1), 1);
  for (const char *n : {"src/a.txt", "src/empty", "src/c.bin"}) ASSERT_EQ(BLKADDTXFILE(kTx, n), 1);
  Run();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE), 0);
  Expect(txEvents_,
         {{kBegan, 0, 0, 300, 0, "src/a.txt"},
          {kEnded, 0, 0, 300, 300, "src/a.txt"},
          {kBegan, 1, 0, 0, 0, "src/empty"},
          {kEnded, 1, 0, 0, 0, "src/empty"},
          {kBegan, 2, 0, 2000, 0, "src/c.bin"},
          {kEnded, 2, 0, 2000, 2000, "src/c.bin"},
          {kBatchEnded, 3, 0, -1, 0, ""}},
         "sender");
  Expect(rxEvents_,
         {{kBegan, 0, 0, 300, 0, "a.txt"},
          {kEnded, 0, 0, 300, 300, "a.txt"},
          {kBegan, 1, 0, 0, 0, "empty"},
          {kEnded, 1, 0, 0, 0, "empty"},
          {kBegan, 2, 0, 2000, 0, "c.bin"},
          {kEnded, 2, 0, 2000, 2000, "c.bin"},
          {kBatchEnded, 3, 0, -1, 0, ""}},
         "receiver");
}

// A single file: the receiver's begins at the start with no size known,
// and it ends with what was written, filler and all.
TEST_F(BlockEvents, SingleFileReceiveHasNoSize) {
  MakeFile("src/one", 200);
  ASSERT_EQ(BLKSTARTRX(kRx, "got", 'C', 0), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "src/one", 0, 0), 1);
  Run();
  Expect(txEvents_, {{kBegan, 0, 0, 200, 0, "src/one"}, {kEnded, 0, 0, 200, 200, "src/one"}},
         "sender");
  Expect(rxEvents_, {{kBegan, 0, 0, -1, 0, "got"}, {kEnded, 0, 0, -1, 2 * kBlock, "got"}},
         "receiver");
}

// The receiver goes away mid-file: its file ends with -318 and what it
// wrote; the sender's ends with the code that ended it and what was
// acknowledged.
TEST_F(BlockEvents, FailureMidFileSaysWhatArrived) {
  MakeFile("src/big", 20 * kBlock);
  ASSERT_EQ(BLKSTARTRX(kRx, "big", 'C', 0), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "src/big", 0, 0), 1);
  RunUntil([] { return BLKGETPARAMETER(kRx, BLK_QUERY_FILE_BYTES) >= 5 * kBlock; });
  const int32_t written = BLKGETPARAMETER(kRx, BLK_QUERY_FILE_BYTES);
  ASSERT_EQ(BLKABORT(kRx), 0);
  rx_ = 0;
  Drain();
  const int32_t acked = BLKGETPARAMETER(kTx, BLK_QUERY_FILE_BYTES);
  Run();
  const int16_t txCode = static_cast<int16_t>(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE));
  ASSERT_LT(txCode, 0);
  Expect(rxEvents_,
         {{kBegan, 0, 0, -1, 0, "big"}, {kEnded, 0, BLK_ERR_ABORTED, -1, written, "big"}},
         "receiver");
  // The sender may see the ACK of the block in flight before it stops.
  ASSERT_EQ(txEvents_.size(), 2u);
  EXPECT_EQ(txEvents_[1].kind, kEnded);
  EXPECT_EQ(txEvents_[1].code, txCode);
  EXPECT_GE(txEvents_[1].bytes, acked);
  EXPECT_LE(txEvents_[1].bytes, written);
  EXPECT_LT(txEvents_[1].bytes, 20 * kBlock);
}

// A cancel during the batch's second file: the first ended whole, the
// second with -309 and the bytes acknowledged, and no end of batch.
TEST_F(BlockEvents, CancelEndsTheFileInHand) {
  MakeFile("src/first", 100);
  MakeFile("src/second", 30 * kBlock);
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'C', 1), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "", 0, 1), 1);
  ASSERT_EQ(BLKADDTXFILE(kTx, "src/first"), 1);
  ASSERT_EQ(BLKADDTXFILE(kTx, "src/second"), 1);
  RunUntil([this] {
    return rxEvents_.size() >= 3 && BLKGETPARAMETER(kRx, BLK_QUERY_FILE_BYTES) >= 4 * kBlock;
  });
  ASSERT_EQ(BLKABORT(kRx), 0);
  rx_ = 0;
  // The CANs come where the sender awaits a reply, as a receiver's cancel.
  RunUntil([] { return BLKGETPARAMETER(kTx, BLK_QUERY_STATE) == BLK_STATE_TX_AWAIT_REPLY; });
  for (int i = 0; i < BLK_CANCEL_RUN; ++i) ASSERT_GE(PortPutByte(kRx, BLK_CAN), 0);
  Run();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_CANCELLED);
  ASSERT_EQ(txEvents_.size(), 4u);
  Expect({txEvents_[0], txEvents_[1], txEvents_[2]},
         {{kBegan, 0, 0, 100, 0, "src/first"},
          {kEnded, 0, 0, 100, 100, "src/first"},
          {kBegan, 1, 0, 30 * kBlock, 0, "src/second"}},
         "sender");
  EXPECT_EQ(txEvents_[3].kind, kEnded);
  EXPECT_EQ(txEvents_[3].code, BLK_ERR_CANCELLED);
  EXPECT_EQ(txEvents_[3].file, 1);
  EXPECT_GE(txEvents_[3].bytes, 4 * kBlock);
  EXPECT_LT(txEvents_[3].bytes, 30 * kBlock);
  EXPECT_STREQ(txEvents_[3].name, "src/second");
}

// A file that cannot be opened never begins: the batch's events stop at
// the file before it, and the transfer's code says why.
TEST_F(BlockEvents, FileThatCannotBeOpenedNeverBegins) {
  MakeFile("src/here", 10);
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'C', 1), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "", 0, 1), 1);
  ASSERT_EQ(BLKADDTXFILE(kTx, "src/here"), 1);
  ASSERT_EQ(BLKADDTXFILE(kTx, "src/missing"), 1);
  RunUntil([] { return BLKGETPARAMETER(kTx, BLK_QUERY_STATE) == BLK_STATE_IDLE; });
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  Expect(txEvents_, {{kBegan, 0, 0, 10, 0, "src/here"}, {kEnded, 0, 0, 10, 10, "src/here"}},
         "sender");
}

// A host that never drains: begin events give way first, so every end
// event of a batch that fits the queue stays, in order; past that only the
// newest ends stay. Query 20 counts what gave way, and a start empties it.
// The second batch runs on the port the first one ended on.
TEST_F(BlockEvents, FullQueueDropsBeginsBeforeEnds) {
  struct Case {
    int files;
    int firstEndKept;  // the oldest file whose end event stays
  };
  // 20 files: 41 events, 9 begins give way. 40 files: 81 events; only
  // ends and the batch's end are left, the newest 31 ends among them.
  for (const Case c : {Case{20, 0}, Case{40, 9}}) {
    SCOPED_TRACE(c.files);
    for (int i = 0; i < c.files; ++i) MakeFile("src/f" + std::to_string(i), 1);
    rx_ = tx_ = 1;
    ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'G', 1), 1);
    ASSERT_EQ(BLKSTARTTX(kTx, "", 0, 1), 1);
    for (int i = 0; i < c.files; ++i)
      ASSERT_EQ(BLKADDTXFILE(kTx, ("src/f" + std::to_string(i)).c_str()), 1);
    Run(false);
    ASSERT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), 0);
    const int total = 2 * c.files + 1;
    EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_EVENTS_LOST), total - BLK_EVENT_QUEUE);
    txEvents_.clear();
    Drain();
    ASSERT_EQ(txEvents_.size(), static_cast<size_t>(BLK_EVENT_QUEUE));
    int nextEnd = c.firstEndKept;
    int lastBegan = -1;
    for (const BLKEvent &e : txEvents_) {
      if (e.kind == kEnded) {
        EXPECT_EQ(e.file, nextEnd++);
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.bytes, 1);
      } else if (e.kind == kBegan) {
        EXPECT_GT(e.file, lastBegan);  // the newest begins stay, in order
        lastBegan = e.file;
      }
    }
    EXPECT_EQ(nextEnd, c.files);
    EXPECT_EQ(txEvents_.back().kind, kBatchEnded);
  }
  // A new transfer starts with an empty queue and no loss counted.
  ASSERT_EQ(BLKSTARTTX(kTx, "src/f0", 0, 0), 1);
  BLKEvent e;
  EXPECT_EQ(BLKGETEVENT(kTx, &e), 0);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_EVENTS_LOST), 0);
  EXPECT_EQ(BLKGETEVENT(kTx, nullptr), 0);
  EXPECT_EQ(BLKGETEVENT(5, &e), BLK_ERR_PORT_RANGE);
  BLKABORT(kTx);
}

}  // namespace
