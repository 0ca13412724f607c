// BLKGETPARAMETER and BLKGETFILENAME: what a fresh port answers, each
// query from the port's block, the queries that need no port, the types
// that are no query, and the progress queries of a host.
#include <gtest/gtest.h>

#include <cstring>

#include "blkxfer.h"
#include "library_fixture.h"
#include "port_control.h"

using Queries = library_test::LibraryTest;

namespace {

// The gap between the query types: no query.
constexpr int16_t kNoQuery = BLK_QUERY_FILE_BYTES - 1;

}  // namespace

TEST_F(Queries, FreshPortAnswersZeroToEveryQuery) {
  ASSERT_EQ(BLKACQUIRE(3, 5), 0);
  // The loop relies on these types being consecutive numbers; the types from BLK_QUERY_FILE_BYTES
  // on have their own test below.
  for (int16_t type = BLK_QUERY_LAST_CODE; type <= BLK_QUERY_DRIVER_CALLS; ++type)
    EXPECT_EQ(BLKGETPARAMETER(4, type), 0) << type;
  char name[16] = "junk";
  EXPECT_EQ(BLKGETFILENAME(4, name, sizeof name), 0);
  EXPECT_STREQ(name, "");
}

TEST_F(Queries, QueriesAnswerFromTheBlock) {
  ASSERT_EQ(BLKACQUIRE(0, 1), 0);
  blk::PortControl &pc = blk::Control(1);
  pc.LastCode = BLK_ERR_RETRY_LIMIT;
  pc.Packet = 300;
  pc.State = BLK_STATE_TX_AWAIT_REPLY;
  pc.FileSize = 70000;
  pc.ErrorCount = 3;
  // The last bytes are answered as signed 8-bit values: 0x80 gives -128 and 0xFF gives -1. The
  // totals are answered as signed 32-bit values, so 0xFFFFFFFF gives -1 too.
  pc.LastRx = 0x80;
  pc.LastTx = 0xFF;
  pc.RxTotal = 0xFFFFFFFFu;
  pc.TxTotal = 123456;
  pc.DriverCalls = 77;
  const struct {
    int16_t type;
    int32_t answer;
  } cases[] = {{BLK_QUERY_LAST_CODE, BLK_ERR_RETRY_LIMIT},
               {BLK_QUERY_END_STATE, 0},
               {BLK_QUERY_PACKET, 300},
               {BLK_QUERY_STATE, BLK_STATE_TX_AWAIT_REPLY},
               {BLK_QUERY_FILE_SIZE, 70000},
               {BLK_QUERY_ERROR_COUNT, 3},
               {BLK_QUERY_ZERO, 0},
               {BLK_QUERY_LAST_RX, -128},
               {BLK_QUERY_LAST_TX, -1},
               {BLK_QUERY_RX_TOTAL, -1},
               {BLK_QUERY_TX_TOTAL, 123456},
               {BLK_QUERY_DRIVER_CALLS, 77},
               {BLK_QUERY_CONSTANT, BLK_QUERY_CONSTANT_VALUE},
               {kNoQuery, -1},
               {-1, -1},
               {BLK_SET_WAIT_FACTOR, -1}};  // a setting's type is no query
  for (const auto &c : cases) EXPECT_EQ(BLKGETPARAMETER(1, c.type), c.answer) << "type " << c.type;
}

// These two queries are answered before the port check. Any other type meets that check first, so
// on a bad port an unknown type gives BLK_ERR_PORT_RANGE and not -1. Port 0 is bad here as well,
// because nothing is acquired.
TEST_F(Queries, QueriesSixAndTwelveNeedNoPort) {
  const int16_t anyPort[] = {-1, 0, 99};
  for (int16_t port : anyPort) {
    EXPECT_EQ(BLKGETPARAMETER(port, BLK_QUERY_CONSTANT), 578);
    EXPECT_EQ(BLKGETPARAMETER(port, BLK_QUERY_ZERO), 0);
    EXPECT_EQ(BLKGETPARAMETER(port, kNoQuery), BLK_ERR_PORT_RANGE);
  }
}

TEST_F(Queries, FileNameCopiesAtMostSizeBytes) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  blk::PortControl &pc = blk::Control(0);
  std::strcpy(pc.NameList, "A.TXT,B.TXT");
  // The NUL replaces the comma at index 5, as when the first name has been split off. "B.TXT" then
  // starts at index 6, which is the value FileName holds.
  pc.NameList[5] = '\0';
  pc.FileName = 6;  // the second name of a consumed list
  const struct {
    int16_t size;
    // Counts the characters copied, without the NUL. Size 6 holds "B.TXT" and its NUL, but size 5
    // holds the five characters alone and still answers 5, so a caller must not take the buffer
    // for a terminated text.
    int16_t answer;
    const char *written;  // the bytes written, NUL included when it fits
    int writtenCount;
  } cases[] = {
      {16, 5, "B.TXT", 6}, {6, 5, "B.TXT", 6}, {5, 5, "B.TXT", 5},
      {3, 3, "B.T", 3},    {0, 0, "", 0},      {-4, 0, "", 0},
  };
  for (const auto &c : cases) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(BLKGETFILENAME(0, buffer, c.size), c.answer) << "size " << c.size;
    // Compared by count because a short copy has no NUL to end a string comparison.
    EXPECT_EQ(std::memcmp(buffer, c.written, static_cast<size_t>(c.writtenCount)), 0)
        << "size " << c.size;
    EXPECT_EQ(buffer[c.writtenCount], '#') << "nothing past the copy, size " << c.size;
  }
}

TEST_F(Queries, NewTypesOnAFreshPortAndTheirNeighbours) {
  ASSERT_EQ(BLKACQUIRE(0, 1), 0);
  // The types one below the first new query and one above the last are no queries and answer -1,
  // while the new ones answer 0 on a fresh port.
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_FILE_BYTES - 1), -1);
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_FILE_BYTES), 0);
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_FILES_DONE), 0);
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_FILE_SIZE_KNOWN), 0);
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_FILE_SIZE_KNOWN + 1), -1);
  // Port 5 lies outside the acquired 0 to 1, so the new queries need a valid port like the older
  // ones that read the block.
  EXPECT_EQ(BLKGETPARAMETER(5, BLK_QUERY_FILES_DONE), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKRELEASE(), 0);
}
