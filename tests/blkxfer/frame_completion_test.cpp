// The end of a transfer: the failure lines of each code family, the cancel
// burst, the file, and the host's abort. Port 0 is joined to port 1 by a
// simulated cable, so what the engine sends is read at port 1.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "completion.h"
#include "file_io.h"
#include "frame_fixture.h"
#include "port_control.h"
#include "sim_cable.h"

using frame_test::DrainLog;
using frame_test::Format;

namespace {

constexpr int16_t kPort = 0;
constexpr int16_t kPeer = 1;

class Completion : public frame_test::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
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
    std::snprintf(path, sizeof path, "/tmp/frame_completionXXXXXX");
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    return blk::FileOpenRead(path);
  }
  void TearDown() override {
    if (path[0] != '\0') unlink(path);
    FrameTest::TearDown();
  }

  SimCablePair cable{kPort, kPeer};
  char path[64] = "";
};

const std::vector<int> kCancel = {0x18, 0x18, 0x18};

}  // namespace

TEST(StatusTexts, EveryFamily) {
  const struct {
    int16_t code;
    const char *text;
  } cases[] = {
      {-300, "Unknown error"},
      {-301, "?"},
      {-302, "Cannot open file"},
      {-303, "File is empty"},
      {-304, "Expected startup character (NAK or 'C') not received"},
      {-305, "Startup character was not NAK or 'C'"},
      {-306, "Disk read error"},
      {-307, "EOT character not ACKed"},
      {-308, "Internal error"},
      {-309, "Cancelled by other end"},
      {-310, "Out of sync"},
      {-311, "Retry limit exceeded"},
      {-312, "Bad packet number"},
      {-313, "Timed out awaiting incoming character"},
      {-314, "No such file"},
      {-315, "Port not active"},
      {-316, "Port range"},
      {-317, "Disk write error"},
      {-318, "Aborted by user"},
      {-319, "Cannot allocate memory"},
      {-320, "Short packet"},
      {-100, "No data"},
      {-101, "Range"},
      {-102, "Aborted"},
      {-103, "Win32Error"},
      {-1, "Bad port ID"},
      {-2, "Port already open"},
      {-3, "Port not open"},
      {-4, "Memory"},
      {-5, "Default"},
      {-6, "Hardware"},
      {-7, "Byte size"},
      {-8, "BaudRate"},
  };
  for (const auto &c : cases) {
    ASSERT_NE(blk::StatusText(c.code), nullptr) << c.code;
    EXPECT_STREQ(blk::StatusText(c.code), c.text) << c.code;
  }
  const int16_t untexted[] = {1, 0, -9, -99, -104, -299, -321, INT16_MIN};
  for (int16_t code : untexted) EXPECT_EQ(blk::StatusText(code), nullptr) << code;
}

// The failure lines of each family, and the cancel burst, which goes only
// for codes of -100 and below and only after more than 3 bytes were sent.
TEST_F(Completion, FailureLinesAndCancelBurstByFamily) {
  const struct {
    int16_t code;
    uint32_t txTotal;
    const char *third;  // nullptr: two lines only
    bool cancel;
  } cases[] = {
      {-311, 4, "!COM1: Error -311 (Retry limit exceeded) @ State=213", true},
      {-313, 4, "!COM1: Error -313 (Timed out awaiting incoming character) @ State=213", true},
      {-313, 3, "!COM1: Error -313 (Timed out awaiting incoming character) @ State=213", false},
      {-300, 100, "!COM1: Error -300 (Unknown error) @ State=213", true},
      {-320, 0, "!COM1: Error -320 (Short packet) @ State=213", false},
      {-100, 4, "!COM1: Portlib Error -100 (No data) @ State=213", true},
      {-103, 4, "!COM1: Portlib Error -103 (Win32Error) @ State=213", true},
      {-3, 500, "!COM1: Port Error -3 (Port not open) @ State=213", false},
      {-8, 500, "!COM1: Port Error -8 (BaudRate) @ State=213", false},
      {-1, 500, "!COM1: Port Error -1 (Bad port ID) @ State=213", false},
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
    pc.State = 213;
    pc.TracedState = 213;
    pc.TxTotal = c.txTotal;
    pc.LastTx = 0x42;
    const std::string queues =
        Format("RxQue=%d TxQue=%d\n", PortRxCount(kPort), PortTxCount(kPort));

    EXPECT_EQ(blk::FinishTransfer(kPort, c.code), c.code);
    EXPECT_EQ(pc.State, 0);
    EXPECT_EQ(pc.EndState, 0);
    EXPECT_EQ(BLKGETPARAMETER(kPort, 0), c.code);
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

  blk::FinishTransfer(kPort, -309);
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
  pc.State = 207;
  pc.FileHandle = OpenSomeFile();
  ASSERT_GE(pc.FileHandle, 1);
  const int16_t handle = pc.FileHandle;

  EXPECT_EQ(blk::FinishTransfer(kPort, 0), 0);
  EXPECT_EQ(pc.State, 0);
  EXPECT_EQ(pc.LastCode, 0);
  EXPECT_EQ(pc.FileHandle, handle);
  EXPECT_GE(blk::FileLength(handle), 0) << "still open";
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{});

  pc.State = 205;
  EXPECT_EQ(blk::FinishTransfer(kPort, -306), -306);
  EXPECT_EQ(pc.FileHandle, 0);
  EXPECT_EQ(blk::FileLength(handle), -1) << "closed";
}

TEST_F(Completion, AbortStopsAtOnceAndQuietly) {
  blk::PortControl &pc = blk::Control(kPort);
  pc.State = 308;
  pc.TxTotal = 50;
  pc.FileHandle = OpenSomeFile();
  const int16_t handle = pc.FileHandle;
  blk::LogLine(kPort, 0, "unread");
  PortPutByte(kPeer, 'x');
  cable.advance(5);
  ASSERT_EQ(PortRxCount(kPort), 1);

  EXPECT_EQ(BLKABORT(kPort), 0);
  EXPECT_EQ(BLKGETPARAMETER(kPort, 0), -318);
  EXPECT_EQ(BLKGETPARAMETER(kPort, 1), 0);
  EXPECT_EQ(BLKGETPARAMETER(kPort, 3), 0);
  EXPECT_EQ(pc.FileHandle, 0);
  EXPECT_EQ(blk::FileLength(handle), -1);
  EXPECT_EQ(PortRxCount(kPort), 0) << "the receive queue is cleared";
  EXPECT_EQ(DrainLog(kPort), std::vector<std::string>{}) << "no line, and the unread one is gone";
  EXPECT_EQ(PeerReceives(), std::vector<int>{}) << "no cancel burst";
  EXPECT_EQ(BLKDRIVER(kPort), 0);
}

TEST_F(Completion, AbortOnAnIdlePortStillRecordsTheCode) {
  EXPECT_EQ(BLKABORT(kPort), 0);
  EXPECT_EQ(BLKGETPARAMETER(kPort, 0), -318);
  EXPECT_EQ(BLKABORT(5), -316);
}
