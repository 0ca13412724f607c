// The receive folder (BLKSETDIRECTORY): what it refuses, files of a batch
// arriving in it and counted by the progress queries, a symbolic link at a
// name, and a name the host gives for a single file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blkxfer.h"
#include "peer_process.h"
#include "portsvc.h"
#include "sim_cable.h"

using xfer_test::PatternBytes;
using xfer_test::ReadFileBytes;
using xfer_test::TempDir;
using xfer_test::WriteFileBytes;

namespace {

TEST(HostDirectory, RefusesWhatIsNotAnOpenableFolder) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(WriteFileBytes(dir.File("plain"), {1, 2, 3}));
  EXPECT_EQ(BLKSETDIRECTORY(0, dir.Path().c_str()), BLK_ERR_PORT_RANGE);  // nothing acquired
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  EXPECT_EQ(BLKSETDIRECTORY(1, dir.Path().c_str()), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKSETDIRECTORY(0, dir.File("missing").c_str()), BLK_ERR_CANNOT_OPEN);
  EXPECT_EQ(BLKSETDIRECTORY(0, dir.File("plain").c_str()), BLK_ERR_CANNOT_OPEN);
  EXPECT_EQ(BLKSETDIRECTORY(0, dir.Path().c_str()), 0);
  EXPECT_EQ(BLKSETDIRECTORY(0, nullptr), 0);
  EXPECT_EQ(BLKSETDIRECTORY(0, ""), 0);
  EXPECT_EQ(BLKRELEASE(), 0);
}

// A sender on port 0 and a receiver on port 1 of one simulated cable.
class HostBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(src.Ok());
    ASSERT_TRUE(dst.Ok());
    ASSERT_TRUE(cable.ok());
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
  }
  void TearDown() override { BLKRELEASE(); }

  std::string Source(const std::string &name, size_t size, uint32_t seed) {
    auto bytes = PatternBytes(size, seed);
    EXPECT_TRUE(WriteFileBytes(src.File(name), bytes));
    return src.File(name);
  }

  // Drives both ports until both are idle; records every value query 15
  // takes on each side.
  bool Run(std::vector<int32_t> &doneTx, std::vector<int32_t> &doneRx) {
    bool txOn = true, rxOn = true;
    return cable.runUntil(
        [&] {
          for (int i = 0; i < 50 && (txOn || rxOn); ++i) {
            if (txOn && BLKDRIVER(0) <= 0) txOn = false;
            if (rxOn && BLKDRIVER(1) <= 0) rxOn = false;
            int32_t t = BLKGETPARAMETER(0, BLK_QUERY_FILES_DONE),
                    r = BLKGETPARAMETER(1, BLK_QUERY_FILES_DONE);
            if (doneTx.empty() || doneTx.back() != t) doneTx.push_back(t);
            if (doneRx.empty() || doneRx.back() != r) doneRx.push_back(r);
          }
          return !txOn && !rxOn;
        },
        120000);
  }

  TempDir src, dst;
  SimCablePair cable{0, 1};
};

TEST_F(HostBatch, FilesArriveInTheFolderAndTheQueriesCountThem) {
  std::string a = Source("a.bin", 3000, 1), b = Source("b.txt", 1500, 2);
  ASSERT_EQ(BLKSETDIRECTORY(1, dst.Path().c_str()), 0);
  ASSERT_EQ(BLKSTARTTX(0, (a + "," + b).c_str(), 1, 1), 1);
  ASSERT_EQ(BLKSTARTRX(1, nullptr, 'C', 1), 1);
  std::vector<int32_t> doneTx, doneRx;
  ASSERT_TRUE(Run(doneTx, doneRx));
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(doneTx, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(doneRx, (std::vector<int32_t>{0, 1, 2}));
  // After the end of the batch no file is current.
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_FILE_BYTES), 0);
  EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_FILE_BYTES), 0);
  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadFileBytes(dst.File("a.bin"), &got));
  EXPECT_EQ(got, PatternBytes(3000, 1));
  ASSERT_TRUE(ReadFileBytes(dst.File("b.txt"), &got));
  EXPECT_EQ(got, PatternBytes(1500, 2));
  EXPECT_NE(access("a.bin", F_OK), 0) << "nothing lands in the current folder";
  // A new start counts from zero again.
  ASSERT_EQ(BLKSTARTRX(1, nullptr, 'C', 1), 1);
  EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_FILES_DONE), 0);
}

TEST_F(HostBatch, ASymbolicLinkAtTheNameIsNotFollowed) {
  TempDir outside;
  ASSERT_TRUE(WriteFileBytes(outside.File("victim"), {'k', 'e', 'e', 'p'}));
  ASSERT_EQ(symlink(outside.File("victim").c_str(), dst.File("a.bin").c_str()), 0);
  std::string a = Source("a.bin", 700, 3);
  ASSERT_EQ(BLKSETDIRECTORY(1, dst.Path().c_str()), 0);
  ASSERT_EQ(BLKSTARTTX(0, a.c_str(), 0, 1), 1);
  ASSERT_EQ(BLKSTARTRX(1, nullptr, 'C', 1), 1);
  std::vector<int32_t> doneTx, doneRx;
  ASSERT_TRUE(Run(doneTx, doneRx));
  EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadFileBytes(outside.File("victim"), &got));
  EXPECT_EQ(got, (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(HostBatch, ARelativeHostNameIsTakenInTheFolder) {
  std::string a = Source("a.bin", 900, 4);
  ASSERT_EQ(BLKSETDIRECTORY(1, dst.Path().c_str()), 0);
  ASSERT_EQ(BLKSTARTTX(0, a.c_str(), 0, 0), 1);
  ASSERT_EQ(BLKSTARTRX(1, "given.bin", 'C', 0), 1);
  std::vector<int32_t> doneTx, doneRx;
  ASSERT_TRUE(Run(doneTx, doneRx));
  EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_FILES_DONE), 1);
  // Acknowledged bytes stop at the file's size; written ones include the
  // filler of the last block.
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_FILE_BYTES), 900);
  EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_FILE_BYTES), 1024);
  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadFileBytes(dst.File("given.bin"), &got));
  ASSERT_GE(got.size(), 900u);  // XMODEM fills the last block
  got.resize(900);
  EXPECT_EQ(got, PatternBytes(900, 4));
}

}  // namespace
