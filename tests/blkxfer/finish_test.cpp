// The end of a transfer: the failure lines of each code family, the cancel
// burst, the file, and the host's abort. Port 0 is joined to port 1 by a
// simulated cable, so what the engine sends is read at port 1.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "file_io.h"
#include "finish.h"
#include "library_fixture.h"
#include "port_control.h"
#include "sim_cable.h"

using library_test::DrainLog;
using library_test::Format;

namespace {

constexpr int16_t kPort = 0;
constexpr int16_t kPeer = 1;

class Completion : public library_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_TRUE(cable.ok());
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
  }

  // Bytes that reach the peer within ms.
  std::vector<int> PeerReceives(uint32_t ms = 50) {
    cable.advance(ms);
    std::vector<int> bytes;
    for (int16_t b; (b = PortGetByte(kPeer)) >= 0;) bytes.push_back(b);
    return bytes;
  }

  // A file to hold open: answers its handle.
  int16_t OpenSomeFile() {
    std::snprintf(path, sizeof path, "/tmp/completion_testXXXXXX");
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    return blk::FileOpenRead(path);
  }
  void TearDown() override {
    if (path[0] != '\0') unlink(path);
    LibraryTest::TearDown();
  }

  SimCablePair cable{kPort, kPeer};
  char path[64] = "";
};

const std::vector<int> kCancel = {0x18, 0x18, 0x18};

}  // namespace

// The failure lines of each family, and the cancel burst, which goes only
// for codes of -100 and below and only after more than 3 bytes were sent.
TEST_F(Completion, FailureLinesAndCancelBurstByFamily) {
  const struct {
    int16_t code;
    uint32_t txTotal;
    const char *third;  // nullptr: two lines only
    bool cancel;
  } cases[] = {
      {BLK_ERR_RETRY_LIMIT, 4, "!COM1: Error -311 (Retry limit exceeded) @ State=213", true},
      {BLK_ERR_TIMED_OUT, 4,
       "!COM1: Error -313 (Timed out awaiting incoming character) @ State=213", true},
      {BLK_ERR_TIMED_OUT, 3,
       "!COM1: Error -313 (Timed out awaiting incoming character) @ State=213", false},
      {BLK_ERR_UNKNOWN, 100, "!COM1: Error -300 (Unknown error) @ State=213", true},
      {BLK_ERR_SHORT_PACKET, 0, "!COM1: Error -320 (Short packet) @ State=213", false},
      {PORT_NO_DATA, 4, "!COM1: Portlib Error -100 (No data) @ State=213", true},
      {PORT_ERR_SYSTEM, 4, "!COM1: Portlib Error -103 (Win32Error) @ State=213", true},
      {PORT_ERR_NOT_OPEN, 500, "!COM1: Port Error -3 (Port not open) @ State=213", false},
      {PORT_ERR_BAUD, 500, "!COM1: Port Error -8 (BaudRate) @ State=213", false},
      {PORT_ERR_BAD_PORT, 500, "!COM1: Port Error -1 (Bad port ID) @ State=213", false},
      {-104, 4, nullptr, true},
      {-299, 4, nullptr, true},
      {-321, 4, nullptr, true},
      {-321, 2, nullptr, false},
      {-9, 4, nullptr, false},
      {-99, 4, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    blk::PortControl &pc = blk::Control(kPort);
    pc.State = BLK_STATE_TX_AWAIT_REPLY;
    pc.TracedState = BLK_STATE_TX_AWAIT_REPLY;
    pc.TxTotal = c.txTotal;
    pc.LastTx = 0x42;
    const std::string queues =
        Format("RxQue=%d TxQue=%d\n", PortRxCount(kPort), PortTxCount(kPort));

    EXPECT_EQ(blk::FinishTransfer(kPort, c.code), c.code);
    EXPECT_EQ(pc.State, 0);
    EXPECT_EQ(pc.EndState, 0);
    EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), c.code);
    std::vector<std::string> expected = {Format("COM1: Error %d\n", c.code), queues};
    if (c.third != nullptr) expected.push_back(c.third);
    EXPECT_EQ(DrainLog(kPort), expected);
    EXPECT_EQ(PeerReceives(), c.cancel ? kCancel : std::vector<int>{});
    EXPECT_EQ(pc.TxTotal, c.txTotal) << "the CAN bytes are not counted";
    EXPECT_EQ(pc.LastTx, 0x42);
  }
}

TEST_F(Completion, QueueCountsAreReadBeforeTheBurstClearsTheTransmitQueue) {
  blk::PortControl &pc = blk::Control(kPort);
  pc.TxTotal = 10;
  PortPutByte(kPeer, 'a');
  PortPutByte(kPeer, 'b');
  cable.advance(5);
  ASSERT_EQ(PortRxCount(kPort), 2);
  const uint8_t data[40] = {};
  PortWriteBlock(kPort, data, sizeof data);
  const int16_t queued = PortTxCount(kPort);
  ASSERT_GT(queued, 3);

  blk::FinishTransfer(kPort, BLK_ERR_CANCELLED);
  const std::vector<std::string> lines = DrainLog(kPort);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], Format("RxQue=2 TxQue=%d\n", queued));
  EXPECT_EQ(lines[2], "!COM1: Error -309 (Cancelled by other end) @ State=0")
      << "the trace never ran";
  const std::vector<int> got = PeerReceives(2000);
  ASSERT_GE(got.size(), 3u);
  EXPECT_LT(got.size(), 40u + 3u) << "queued bytes were dropped";
  EXPECT_EQ(std::vector<int>(got.end() - 3, got.end()), kCancel);
}

TEST_F(Completion, FailureClosesTheFileSuccessLeavesIt) {
  blk::PortControl &pc = blk::Control(kPort);
  pc.State = BLK_STATE_TX_AWAIT_EOT_ACK;
  pc.FileHandle = OpenSomeFile();
  ASSERT_GE(pc.FileHandle, 1);
  const int16_t handle = pc.FileHandle;

  EXPECT_EQ(blk::FinishTransfer(kPort, 0), 0);
  EXPECT_EQ(pc.State, 0);
  EXPECT_EQ(pc.LastCode, 0);
  EXPECT_EQ(pc.FileHandle, handle);
  EXPECT_GE(blk::FileLength(handle), 0) << "still open";
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});

  pc.State = BLK_STATE_TX_FILL_BLOCK;
  EXPECT_EQ(blk::FinishTransfer(kPort, BLK_ERR_DISK_READ), BLK_ERR_DISK_READ);
  EXPECT_EQ(pc.FileHandle, 0);
  EXPECT_EQ(blk::FileLength(handle), -1) << "closed";
}

TEST_F(Completion, AbortStopsAtOnceAndQuietly) {
  blk::PortControl &pc = blk::Control(kPort);
  pc.State = BLK_STATE_RX_DATA;
  pc.TxTotal = 50;
  pc.FileHandle = OpenSomeFile();
  const int16_t handle = pc.FileHandle;
  blk::LogLine(kPort, 0, "unread");
  PortPutByte(kPeer, 'x');
  cable.advance(5);
  ASSERT_EQ(PortRxCount(kPort), 1);

  EXPECT_EQ(BLKABORT(kPort), 0);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_ERR_ABORTED);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_END_STATE), 0);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_STATE), 0);
  EXPECT_EQ(pc.FileHandle, 0);
  EXPECT_EQ(blk::FileLength(handle), -1);
  EXPECT_EQ(PortRxCount(kPort), 0) << "the receive queue is cleared";
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{}) << "no line, and the unread one is gone";
  EXPECT_EQ(PeerReceives(), std::vector<int>{}) << "no cancel burst";
  EXPECT_EQ(BLKDRIVER(kPort), 0);
}

TEST_F(Completion, AbortOnAnIdlePortStillRecordsTheCode) {
  EXPECT_EQ(BLKABORT(kPort), 0);
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_ERR_ABORTED);
  EXPECT_EQ(BLKABORT(5), BLK_ERR_PORT_RANGE);
}
