// The receiver's file writes: gathered into batches instead of one call a
// subpacket, and a failed write still reported with what the file holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "faulty_file_calls.h"
#include "zm_pair.h"

namespace {

using namespace zmtest;
using xfer_test::FaultyFileCalls;
using xfer_test::FileCall;
using xfer_test::FileFault;

constexpr size_t kBatch = 65536;  // the receiver's write batch

int Writes(const FaultyFileCalls &files) {
  const auto &log = files.Log();
  return static_cast<int>(std::count(log.begin(), log.end(), FileCall::kWrite));
}

TEST(ZmDisk, WritesInBatches) {
  for (const size_t size : {size_t{1000}, kBatch - 1, kBatch, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    FaultyFileCalls files;
    ZmPair pair;
    pair.AddSource("f.bin", Pattern(size));
    files.Reset();
    ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
    EXPECT_EQ(pair.Received("f.bin"), pair.Source("f.bin"));
    // A subpacket may take the batch past its size: one write per batch.
    EXPECT_LE(Writes(files), static_cast<int>(size / kBatch + 1));
  }
}

// A write that fails ends the receive with the disk error; the file's end
// event says how far the file holds the sender's bytes, and it holds them.
TEST(ZmDisk, FailedWriteIsReportedWithWhatArrived) {
  struct Case {
    const char *what;
    uint64_t write;  // which write fails
    FileFault fault;
  };
  const Case cases[] = {
      {"first write, no space", 1, FileFault::kNoSpace},
      {"third write, I/O error", 3, FileFault::kIoError},
  };
  const size_t size = 5 * kBatch + 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FaultyFileCalls files;
    ZmPair pair;
    pair.AddSource("f.bin", Pattern(size));
    files.FailCallOfKind(FileCall::kWrite, c.write, c.fault);
    ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
    EXPECT_TRUE(files.Reached());
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_ERR_DISK_WRITE) << pair.Logs();
    EXPECT_NE(ZMGETPARAMETER(kTx, ZM_QUERY_LAST_CODE), ZM_OK);
    const auto ends = ZmPair::OfKind(pair.rxEvents, ZM_EVENT_FILE_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].code, ZM_ERR_DISK_WRITE);
    const Bytes got = pair.Received("f.bin");
    EXPECT_EQ(ends[0].offset, static_cast<int64_t>(got.size()));
    EXPECT_EQ(static_cast<int64_t>(got.size()), static_cast<int64_t>((c.write - 1) * kBatch));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), pair.Source("f.bin").begin()));
  }
}

}  // namespace
