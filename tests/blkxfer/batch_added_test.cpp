// A batch whose files are added one call each (BLKADDTXFILE): as many
// files as memory holds, names taken whole, and the calls that are refused.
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

using Bytes = std::vector<uint8_t>;

class AddedBatch : public library_test::SimPair {
 protected:
  // Drives both ends until both are idle; the clock moves 1 ms a round.
  void Run() {
    int16_t rx = 1, tx = 1;
    for (long round = 0; round < 100000000 && (rx != 0 || tx != 0); ++round) {
      if (rx != 0) rx = BLKDRIVER(kRx);
      if (tx != 0) tx = BLKDRIVER(kTx);
      PortClockAdvance(1);
    }
    ASSERT_EQ(rx, 0);
    ASSERT_EQ(tx, 0);
  }
};

// Far more files than the start call's 1023-character list could name:
// each arrives whole, in a batch started with an empty list.
TEST_F(AddedBatch, TenThousandFilesArriveInOneBatch) {
  constexpr int kFiles = 10000;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("src/f" + std::to_string(i) + ".bin");
    ASSERT_TRUE(xfer_test::WriteFileBytes(names.back(), {static_cast<uint8_t>(i)}));
  }
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'G', 1), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "", 1, 1), 1);
  for (const std::string &n : names) ASSERT_EQ(BLKADDTXFILE(kTx, n.c_str()), 1);
  Run();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_FILES_DONE), kFiles);
  for (int i = 0; i < kFiles; ++i) {
    Bytes got;
    ASSERT_TRUE(xfer_test::ReadFileBytes(names[i].substr(4), &got)) << names[i];
    ASSERT_EQ(got, Bytes{static_cast<uint8_t>(i)}) << names[i];
  }
}

// The start call's list goes first, then the added files in their order;
// an added name keeps its comma (the list would have split it).
TEST_F(AddedBatch, AddedFilesFollowTheListWithTheirNamesWhole) {
  const std::vector<std::string> names = {"src/a.bin", "src/b.bin", "src/c,d.bin"};
  auto content = [](size_t i) { return Bytes(300 * (i + 1), static_cast<uint8_t>('a' + i)); };
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(xfer_test::WriteFileBytes(names[i], content(i)));
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'C', 1), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "src/a.bin,src/b.bin", 0, 1), 1);
  ASSERT_EQ(BLKADDTXFILE(kTx, "src/c,d.bin"), 1);
  Run();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_FILES_DONE), 3);
  for (size_t i = 0; i < names.size(); ++i) {
    Bytes got;
    ASSERT_TRUE(xfer_test::ReadFileBytes(names[i].substr(4), &got)) << names[i];
    EXPECT_EQ(got, content(i)) << names[i];
  }
}

// Refusals change nothing: the batch that runs afterwards is the one the
// accepted calls made.
TEST_F(AddedBatch, RefusesWhatNoBatchSendCanTake) {
  const std::string tooLong(1024, 'n');
  EXPECT_EQ(BLKADDTXFILE(kTx, "src/a.bin"), BLK_ERR_PORT_NOT_ACTIVE) << "nothing runs";
  EXPECT_EQ(BLKADDTXFILE(5, "src/a.bin"), BLK_ERR_PORT_RANGE);
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'C', 1), 1);
  EXPECT_EQ(BLKADDTXFILE(kRx, "src/a.bin"), BLK_ERR_PORT_NOT_ACTIVE) << "a receive";
  ASSERT_EQ(BLKSTARTTX(kTx, "src/a.bin", 0, 0), 1);
  EXPECT_EQ(BLKADDTXFILE(kTx, "src/b.bin"), BLK_ERR_PORT_NOT_ACTIVE) << "not a batch";
  ASSERT_EQ(BLKSTARTTX(kTx, "", 0, 1), 1);
  EXPECT_EQ(BLKADDTXFILE(kTx, nullptr), PORT_ERR_RANGE);
  EXPECT_EQ(BLKADDTXFILE(kTx, ""), PORT_ERR_RANGE);
  EXPECT_EQ(BLKADDTXFILE(kTx, tooLong.c_str()), PORT_ERR_RANGE);
  EXPECT_EQ(BLKADDTXFILE(kTx, tooLong.substr(1).c_str()), 1) << "1023 characters";
  BLKABORT(kTx);
  EXPECT_EQ(BLKADDTXFILE(kTx, "src/a.bin"), BLK_ERR_PORT_NOT_ACTIVE) << "aborted";
}

}  // namespace
