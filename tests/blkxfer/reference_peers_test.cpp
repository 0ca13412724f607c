// The engine's sender and receiver each against a reference peer written
// from the wire format alone (tests/support/reference_*.h), on a simulated
// cable and the simulated clock: a misreading of the protocol that both of
// the engine's ends share would pass their tests against each other, not
// these.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "portsvc.h"
#include "reference_receiver.h"
#include "reference_sender.h"
#include "sim_cable.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using refpeer::PadTo128;
using refpeer::RefFile;
using xfer_test::PatternBytes;
using xfer_test::ReadFileBytes;
using xfer_test::TempDir;
using xfer_test::WriteFileBytes;

constexpr int16_t kEngine = 0;     // the engine's port
constexpr int16_t kReference = 1;  // the reference peer's port
constexpr uint32_t kLimitMs = 600000;

struct Mode {
  const char *name;
  bool crc, oneK, batch;
};
const Mode kModes[] = {
    {"checksum", false, false, false},
    {"CRC-16", true, false, false},
    {"1K checksum", false, true, false},
    {"1K CRC-16", true, true, false},
    {"batch", true, false, true},
    {"batch 1K", true, true, true},
    {"batch 1K checksum", false, true, true},
};
// Sizes at and around the block boundaries.
const size_t kSizes[] = {1, 127, 128, 129, 1023, 1024, 1025, 2200};

class ReferencePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    BLKDEBUG(0);
  }
  void TearDown() override { BLKRELEASE(); }

  // The files of one case: single-file mode one file; a batch that file,
  // an empty one and a short one.
  static std::vector<RefFile> Files(const Mode &m, size_t size) {
    std::vector<RefFile> files = {{"first.bin", PatternBytes(size, static_cast<uint32_t>(size))}};
    if (m.batch) {
      files.push_back({"empty.txt", {}});
      files.push_back({"last.txt", PatternBytes(300, 7)});
    }
    return files;
  }

  // Drives the engine's port and the reference's Step until both are done.
  template <class Peer>
  bool Run(SimCablePair &cable, Peer &peer) {
    bool engineBusy = true;
    return cable.runUntil(
        [&] {
          if (engineBusy) {
            const int16_t r = BLKDRIVER(kEngine);
            engineBusy = r != BLK_STATE_IDLE && r != BLK_ERR_TIMED_OUT;
          }
          for (int i = 0; i < 4; ++i) peer.Step();
          return !engineBusy && peer.Done();
        },
        kLimitMs);
  }

  // Our sender, the reference receiver: every file arrives byte for byte
  // (the filler of the last 128-byte block included in single-file mode).
  void EngineSends(const Mode &m, const std::vector<RefFile> &files,
                   const std::string &engineEnd = "", const std::string &referenceEnd = "",
                   refpeer::ReceiverOptions ro = {}) {
    std::string list;
    for (const auto &f : files) {
      ASSERT_TRUE(WriteFileBytes(dir_.File(f.name), f.bytes));
      list += (list.empty() ? "" : ",") + dir_.File(f.name);
    }
    SimCablePair cable(kEngine, kReference, engineEnd, referenceEnd, 115200);
    ASSERT_TRUE(cable.ok());
    refpeer::ReferenceReceiver rx;
    ro.crc = m.crc;
    ro.batch = m.batch;
    rx.Start(kReference, ro);
    ASSERT_EQ(BLKSTARTTX(kEngine, list.c_str(), m.oneK, m.batch), 1);
    ASSERT_TRUE(Run(cable, rx)) << "no end";
    EXPECT_EQ(BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE), BLK_OK);
    ASSERT_EQ(rx.Result(), refpeer::kRefOk);
    ASSERT_EQ(rx.Received().size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const RefFile &got = rx.Received()[i];
      EXPECT_EQ(got.name, m.batch ? files[i].name : "");
      EXPECT_EQ(got.bytes, m.batch ? files[i].bytes : PadTo128(files[i].bytes)) << files[i].name;
    }
    repairs_ = rx.Naks();
  }

  // The reference sender, our receiver: every file is written byte for byte
  // (in single-file mode with the filler of the blocks the reference sent).
  void EngineReceives(const Mode &m, const std::vector<RefFile> &files,
                      const std::string &engineEnd = "", const std::string &referenceEnd = "",
                      refpeer::SenderOptions so = {}) {
    const std::string out = dir_.File("out");
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    SimCablePair cable(kEngine, kReference, engineEnd, referenceEnd, 115200);
    ASSERT_TRUE(cable.ok());
    ASSERT_EQ(BLKSETDIRECTORY(kEngine, out.c_str()), 0);
    refpeer::ReferenceSender tx;
    so.batch = m.batch;
    so.oneK = m.oneK;
    tx.Start(kReference, files, so);
    ASSERT_EQ(BLKSTARTRX(kEngine, m.batch ? nullptr : "got.bin", m.crc ? 'C' : 0x15, m.batch), 1);
    ASSERT_TRUE(Run(cable, tx)) << "no end";
    EXPECT_EQ(tx.Result(), refpeer::kRefOk);
    EXPECT_EQ(BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE), BLK_OK);
    for (size_t i = 0; i < files.size(); ++i) {
      Bytes got;
      ASSERT_TRUE(ReadFileBytes(out + "/" + (m.batch ? files[i].name : "got.bin"), &got));
      EXPECT_EQ(got, m.batch ? files[i].bytes : tx.Padded(i)) << files[i].name;
    }
    repairs_ = tx.Resends();
  }

  TempDir dir_;
  int repairs_ = 0;  // NAKs the reference receiver sent, blocks the reference sender resent
};

TEST_F(ReferencePeers, EngineSenderToReferenceReceiverInEveryMode) {
  for (const Mode &m : kModes) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(size) + " bytes");
      EngineSends(m, Files(m, size), "latency=2", "latency=2");
      EXPECT_EQ(repairs_, 0);
      BLKRELEASE();
      ASSERT_EQ(BLKACQUIRE(0, 1), 0);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(ReferencePeers, ReferenceSenderToEngineReceiverInEveryMode) {
  for (const Mode &m : kModes) {
    for (size_t size : kSizes) {
      SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(size) + " bytes");
      EngineReceives(m, Files(m, size), "latency=2", "latency=2");
      EXPECT_EQ(repairs_, 0);
      std::error_code ec;
      std::filesystem::remove_all(dir_.File("out"), ec);
      BLKRELEASE();
      ASSERT_EQ(BLKACQUIRE(0, 1), 0);
      if (HasFatalFailure()) return;
    }
  }
}

// An empty file alone: the reference sender sends EOT at once, and the
// engine's receiver keeps an empty file.
TEST_F(ReferencePeers, EmptySingleFileFromTheReferenceSender) {
  EngineReceives(kModes[1], {{"none.bin", {}}});
}

// Repairs across the two implementations: a damaged block is refused and
// sent again; a lost ACK is made up for by the block's repetition, which is
// acknowledged and not kept twice.
TEST_F(ReferencePeers, DamagedBlocksAndLostAcksAreRepaired) {
  const Mode batch1k = kModes[5];
  const std::vector<RefFile> files = {{"a.bin", PatternBytes(3000, 3)}};
  // On the data side the header block takes bytes 0..132 and data block 1
  // bytes 133..1161, its CRC-16 the last two. The replies are 'C', the
  // header's ACK, 'C', then block 1's ACK (byte 3).
  struct Case {
    const char *name;
    std::string data, replies;
  } cases[] = {
      {"flipped data byte", "at=400:flip:0x40", ""},
      {"flipped check byte", "at=1160:flip", ""},
      {"lost ACK of a data block", "", "at=3:drop"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("engine sends");
      // The reference receiver asks again for a block that does not come
      // well before the engine's sender gives up waiting for its reply.
      refpeer::ReceiverOptions ro;
      ro.blockMs = 3000;
      EngineSends(batch1k, files, c.data, c.replies, ro);
      EXPECT_EQ(repairs_, 1);
    }
    BLKRELEASE();
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    {
      SCOPED_TRACE("engine receives");
      refpeer::SenderOptions so;
      so.replyMs = 2000;  // below the engine's wait for the next block
      EngineReceives(batch1k, files, c.replies, c.data, so);
      EXPECT_EQ(repairs_, 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_.File("out"), ec);
    BLKRELEASE();
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
