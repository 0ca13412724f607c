// Recovery (BLK_SET_RECOVERY) against the reference peers on a simulated
// cable whose one scripted fault loses, damages or adds one byte: with
// recovery on, the engine's end recovers by itself, well before the peer's
// own timers would (set far out here), and the file arrives byte for byte;
// with recovery off the same fault ends the transfer with the code the
// engine always gave. Everything runs on the simulated clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "port_control.h"
#include "portsvc.h"
#include "reference_receiver.h"
#include "reference_sender.h"
#include "sim_cable.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using refpeer::RefFile;
using xfer_test::PatternBytes;
using xfer_test::ReadFileBytes;
using xfer_test::TempDir;
using xfer_test::WriteFileBytes;

constexpr int16_t kEngine = 0;
constexpr int16_t kReference = 1;
// The peer's own timers: far beyond the engine's, so that only the engine
// can have recovered within kRecoveredWithinMs.
constexpr uint32_t kPeerPatienceMs = 60000;
constexpr uint32_t kRecoveredWithinMs = 30000;
constexpr uint32_t kReplyWaitMs = 5000;  // what xfer sets
constexpr size_t kFileSize = 3 * 128;    // three whole blocks: no filler in single-file mode

// Offsets on the line, CRC-16 and 128-byte blocks (133 bytes each).
// Single file: block k begins at 133 (k - 1); the replies are 'C', then
// one ACK per block, then the EOT's. Batch: the header is bytes 0..132 and
// block k begins at 133 k; the replies are 'C', the header's ACK, 'C',
// one ACK per block, the EOT's.
struct Fault {
  const char *name;
  std::string data[2], replies[2];  // sim:// options, [single file, batch]
  int16_t withoutRecovery;          // the engine's code with recovery off
  bool batchOnly = false;
};

const Fault kReceiveFaults[] = {
    {"a byte lost in block 2's data", {"at=196:drop", "at=329:drop"}, {"", ""}, BLK_ERR_TIMED_OUT},
    // Without its lead byte, block 2's number (02) reads as STX.
    {"block 2's lead byte lost",
     {"at=133:drop", "at=266:drop"},
     {"", ""},
     BLK_ERR_BAD_PACKET_NUMBER},
    {"a byte lost in the first block (block 1, the header)",
     {"at=13:drop", "at=13:drop"},
     {"", ""},
     BLK_ERR_TIMED_OUT},
    {"block 2's number damaged",
     {"at=134:flip", "at=267:flip"},
     {"", ""},
     BLK_ERR_BAD_PACKET_NUMBER},
    {"block 2's data damaged", {"at=200:flip", "at=333:flip"}, {"", ""}, BLK_OK},
    {"the ACK of block 2 lost", {"", ""}, {"at=2:drop", "at=4:drop"}, BLK_ERR_TIMED_OUT},
    {"a stray CAN after block 2",
     {"at=265:insert:0x18", "at=398:insert:0x18"},
     {"", ""},
     BLK_ERR_CANCELLED},
};

const Fault kSendFaults[] = {
    {"a byte lost in block 2's data", {"at=196:drop", "at=329:drop"}, {"", ""}, BLK_ERR_TIMED_OUT},
    {"a byte lost in the first block (block 1, the header)",
     {"at=13:drop", "at=13:drop"},
     {"", ""},
     BLK_ERR_TIMED_OUT},
    {"the ACK of block 2 lost", {"", ""}, {"at=2:drop", "at=4:drop"}, BLK_ERR_TIMED_OUT},
    // 0x06 ^ 0x1E is 0x18.
    {"the ACK of block 2 turned into a CAN",
     {"", ""},
     {"at=2:flip:0x1E", "at=4:flip:0x1E"},
     BLK_ERR_CANCELLED},
    // (A single file's receiver has gone once it acknowledged the EOT.)
    {"the ACK of the EOT lost", {"", ""}, {"", "at=6:drop"}, BLK_OK, true},
};

class RecoveryReference : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    blk::g_settings = blk::Settings{};
  }
  void TearDown() override {
    BLKRELEASE();
    blk::g_settings = blk::Settings{};
  }

  bool Batch() const { return GetParam(); }

  void Configure(bool recovery) {
    ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_RECOVERY, recovery ? 1 : 0), recovery ? 1 : 0);
    ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_REPLY_WAIT, kReplyWaitMs), kReplyWaitMs);
  }

  // Drives the engine and the peer until the engine has ended and the
  // peer too (or, the engine having failed, at once). Answers the engine's
  // code; elapsed_ is the simulated time it took.
  template <class Peer>
  int32_t Run(SimCablePair &cable, Peer &peer) {
    bool busy = true;
    const uint32_t begin = PortTickCount();
    const bool ended = cable.runUntil(
        [&] {
          if (busy) {
            const int16_t r = BLKDRIVER(kEngine);
            busy = r != BLK_STATE_IDLE && r != BLK_ERR_TIMED_OUT;
          }
          for (int i = 0; i < 4; ++i) peer.Step();
          return !busy && (peer.Done() || BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE) != 0);
        },
        3 * kPeerPatienceMs);
    elapsed_ = PortTickCount() - begin;
    EXPECT_TRUE(ended) << "no end";
    return BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE);
  }

  // The reference sender, our receiver.
  void EngineReceives(const Fault &f, bool recovery) {
    Configure(recovery);
    const std::string out = dir_.File(std::string("out") + (recovery ? "1" : "0"));
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    const int16_t b = Batch() ? 1 : 0;
    SimCablePair cable(kEngine, kReference, f.replies[b], f.data[b]);
    ASSERT_TRUE(cable.ok());
    ASSERT_EQ(BLKSETDIRECTORY(kEngine, out.c_str()), 0);
    refpeer::ReferenceSender tx;
    refpeer::SenderOptions so;
    so.batch = Batch();
    so.replyMs = kPeerPatienceMs;
    so.resendOnStart = true;
    tx.Start(kReference, {{"f.bin", file_}}, so);
    ASSERT_EQ(BLKSTARTRX(kEngine, Batch() ? nullptr : "f.bin", 'C', b), 1);
    const int32_t code = Run(cable, tx);
    if (!recovery) {
      EXPECT_EQ(code, f.withoutRecovery);
      return;
    }
    ASSERT_EQ(code, BLK_OK);
    EXPECT_EQ(tx.Result(), refpeer::kRefOk);
    EXPECT_LT(elapsed_, kRecoveredWithinMs);
    Bytes got;
    ASSERT_TRUE(ReadFileBytes(out + "/f.bin", &got));
    EXPECT_EQ(got, file_) << "whole, and no block twice";
  }

  // Our sender, the reference receiver.
  void EngineSends(const Fault &f, bool recovery) {
    Configure(recovery);
    const std::string path = dir_.File("f.bin");
    ASSERT_TRUE(WriteFileBytes(path, file_));
    const int16_t b = Batch() ? 1 : 0;
    SimCablePair cable(kEngine, kReference, f.data[b], f.replies[b]);
    ASSERT_TRUE(cable.ok());
    refpeer::ReferenceReceiver rx;
    refpeer::ReceiverOptions ro;
    ro.batch = Batch();
    ro.byteMs = kPeerPatienceMs;
    ro.blockMs = kPeerPatienceMs;
    ro.promptMs = kPeerPatienceMs;
    rx.Start(kReference, ro);
    ASSERT_EQ(BLKSTARTTX(kEngine, path.c_str(), 0, b), 1);
    const int32_t code = Run(cable, rx);
    if (!recovery) {
      EXPECT_EQ(code, f.withoutRecovery);
      return;
    }
    ASSERT_EQ(code, BLK_OK);
    EXPECT_LT(elapsed_, kRecoveredWithinMs);
    ASSERT_EQ(rx.Result(), refpeer::kRefOk);
    ASSERT_EQ(rx.Received().size(), 1u);
    EXPECT_EQ(rx.Received()[0].bytes, file_);
  }

  TempDir dir_;
  Bytes file_ = PatternBytes(kFileSize, 5);
  uint32_t elapsed_ = 0;
};

TEST_P(RecoveryReference, ReceiverRecoversFromOneFault) {
  for (const Fault &f : kReceiveFaults) {
    for (bool recovery : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (recovery ? ", recovery on" : ", recovery off"));
      EngineReceives(f, recovery);
      std::error_code ec;
      std::filesystem::remove_all(dir_.File(std::string("out") + (recovery ? "1" : "0")), ec);
      BLKRELEASE();
      ASSERT_EQ(BLKACQUIRE(0, 1), 0);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(RecoveryReference, SenderRecoversFromOneFault) {
  for (const Fault &f : kSendFaults) {
    if (f.batchOnly && !Batch()) continue;
    for (bool recovery : {true, false}) {
      SCOPED_TRACE(std::string(f.name) + (recovery ? ", recovery on" : ", recovery off"));
      EngineSends(f, recovery);
      BLKRELEASE();
      ASSERT_EQ(BLKACQUIRE(0, 1), 0);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RecoveryReference, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? "batch" : "single";
                         });

}  // namespace
