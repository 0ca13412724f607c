// Our own sender and receiver on the two ends of one simulated cable, in
// every mode, clean and with seeded bit flips in the blocks' data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "peer_process.h"
#include "portsvc.h"
#include "reference_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int16_t kRx = 0;
constexpr int16_t kTx = 1;
using refpeer::kNak;
using refpeer::kPad;

struct Mode {
  const char *name;
  uint8_t ncg;  // the receiver's start character
  bool oneK;
  bool batch;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

const Mode kModes[] = {
    {"Checksum", kNak, false, false},     {"Crc", 'C', false, false},
    {"OneKChecksum", kNak, true, false},  {"OneKCrc", 'C', true, false},
    {"BatchChecksum", kNak, false, true}, {"BatchCrc", 'C', false, true},
    {"BatchOneK", 'C', true, true},       {"BatchOneKChecksum", kNak, true, true},
};

// Sizes around the block boundaries, an empty file among them.
const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 2500};

// Where the sender's blocks fall in the byte stream it sends, so that a
// scripted flip can land inside a chosen block's data. Mirrors the block
// sizes the sender picks: 1024 while at least 1024 bytes remain (when asked
// for 1K), else 128; each damaged attempt is followed by its repetition.
class FlipPlan {
 public:
  FlipPlan(uint32_t seed, bool crc) : rng_(seed), check_(crc ? 2 : 1) {}

  // One block of size data bytes; damaged with the given chance (at most
  // maxDamaged per file, so that the sender keeps its block size).
  void AddBlock(size_t size, double chance) {
    size_t length = 3 + size + check_;
    if (damagedInFile_ < 2 && std::uniform_real_distribution<double>(0, 1)(rng_) < chance) {
      size_t at = offset_ + 3 + std::uniform_int_distribution<size_t>(0, size - 1)(rng_);
      int bit = std::uniform_int_distribution<int>(0, 7)(rng_);
      options_ += "&at=" + std::to_string(at) + ":flip:" + std::to_string(1 << bit);
      offset_ += length;
      ++flips_;
      ++damagedInFile_;
    }
    offset_ += length;
  }
  void AddFile(size_t size, bool oneK, bool batch, double chance) {
    damagedInFile_ = 0;
    if (batch) AddBlock(128, chance);
    size_t left = size;
    while (left > 0) {
      size_t block = oneK && left >= 1024 ? 1024 : 128;
      AddBlock(block, chance);
      left -= std::min(left, block);
    }
    offset_ += 1;  // EOT
  }

  const std::string &Options() const { return options_; }
  int Flips() const { return flips_; }

 private:
  std::mt19937 rng_;
  size_t check_;
  size_t offset_ = 0;
  std::string options_;
  int flips_ = 0;
  int damagedInFile_ = 0;
};

class Loopback : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_EQ(::getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
    ASSERT_EQ(::mkdir("src", 0700), 0);
    PortClockSimulate(5000);
  }
  void TearDown() override {
    BLKRELEASE();
    PortClose(kRx);
    PortClose(kTx);
    PortClockReal();
    if (oldCwd_[0] != '\0') (void)::chdir(oldCwd_);
  }

  void Open(const std::string &senderOptions) {
    static int cable = 0;
    std::string name = "sim://loop" + std::to_string(::getpid()) + "_" + std::to_string(++cable);
    ASSERT_EQ(PortOpen(kRx, name.c_str(), 0), 0);
    ASSERT_EQ(PortOpen(kTx, (name + "?seed=1" + senderOptions).c_str(), 0), 0);
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    BLKDEBUG(0);
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 4);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100);
  }

  // Runs both ends until both are idle; the clock moves 1 ms per round.
  void Run() {
    int16_t rx = 1, tx = 1;
    for (int round = 0; round < 400000 && (rx != 0 || tx != 0); ++round) {
      if (rx != 0) rx = BLKDRIVER(kRx);
      if (tx != 0) tx = BLKDRIVER(kTx);
      PortClockAdvance(1);
    }
    ASSERT_EQ(rx, 0);
    ASSERT_EQ(tx, 0);
  }

  std::vector<std::string> MakeFiles(bool batch) {
    std::vector<std::string> names;
    if (!batch) {
      names.push_back("src/single.bin");
      EXPECT_TRUE(xfer_test::WriteFileBytes(names[0], xfer_test::PatternBytes(2500, 5)));
      return names;
    }
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      names.push_back("src/f" + std::to_string(kSizes[i]) + ".bin");
      EXPECT_TRUE(xfer_test::WriteFileBytes(
          names.back(), xfer_test::PatternBytes(kSizes[i], static_cast<uint32_t>(i + 1))));
    }
    return names;
  }

  static std::string Join(const std::vector<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += (s.empty() ? "" : ",") + n;
    return s;
  }

  // Every file arrived byte for byte: whole in batch mode, padded to its
  // last 128-byte block in single-file mode.
  void ExpectReceived(const std::vector<std::string> &names, bool batch) {
    for (const auto &n : names) {
      Bytes sent, got;
      ASSERT_TRUE(xfer_test::ReadFileBytes(n, &sent));
      std::string target = batch ? n.substr(4) : "got.bin";
      ASSERT_TRUE(xfer_test::ReadFileBytes(target, &got)) << target;
      if (!batch) sent.resize((sent.size() + 127) / 128 * 128, kPad);
      EXPECT_TRUE(got == sent) << target << ": " << got.size() << " bytes, expected "
                               << sent.size();
    }
  }

  void Transfer(const Mode &m, const std::vector<std::string> &names) {
    ASSERT_EQ(BLKSTARTRX(kRx, m.batch ? nullptr : "got.bin", m.ncg, m.batch), 1);
    ASSERT_EQ(BLKSTARTTX(kTx, Join(names).c_str(), m.oneK, m.batch), 1);
    Run();
    EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE), 0);
    EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), 0);
  }

  xfer_test::TempDir dir_;
  char oldCwd_[4096] = {};
};

TEST_P(Loopback, Clean) {
  const Mode &m = GetParam();
  std::vector<std::string> names = MakeFiles(m.batch);
  Open("");
  Transfer(m, names);
  ExpectReceived(names, m.batch);
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_ERROR_COUNT), 0);
}

TEST_P(Loopback, SeededFlipsInBlockData) {
  const Mode &m = GetParam();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<std::string> names = MakeFiles(m.batch);
    FlipPlan plan(seed, m.ncg != kNak);
    for (const auto &n : names) {
      Bytes b;
      ASSERT_TRUE(xfer_test::ReadFileBytes(n, &b));
      plan.AddFile(b.size(), m.oneK, m.batch, 0.4);
    }
    ASSERT_GT(plan.Flips(), 0);
    Open(plan.Options());
    Transfer(m, names);
    ExpectReceived(names, m.batch);
    // Each flip cost exactly one NAK and one repetition.
    EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_ERROR_COUNT), plan.Flips());
    PortSimStats stats{};
    ASSERT_EQ(PortSimGetStats(kTx, &stats), 0);
    EXPECT_EQ(stats.flipped, static_cast<uint32_t>(plan.Flips()));
    BLKRELEASE();
    PortClose(kRx);
    PortClose(kTx);
  }
}

// YMODEM-g: the receiver asks with 'G', the sender streams. The blocks go
// unanswered: the receiver sends only its start characters and the ACK of
// each EOT and of the end of the batch, however many blocks there are.
TEST_F(Loopback, StreamingBatchArrivesWholeWithoutAnswersToBlocks) {
  for (const bool oneK : {false, true}) {
    SCOPED_TRACE(oneK ? "1024-byte blocks" : "128-byte blocks");
    std::vector<std::string> names = MakeFiles(true);
    Open("");
    Transfer(Mode{"Streaming", 'G', oneK, true}, names);
    ExpectReceived(names, true);
    const int32_t files = static_cast<int32_t>(names.size());
    // 'G' before each header and after it, an ACK per EOT, the last 'G'
    // and the ACK of the end of the batch.
    EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_TX_TOTAL), 3 * files + 2);
    BLKRELEASE();
    PortClose(kRx);
    PortClose(kTx);
  }
}

TEST_F(Loopback, StreamingEndsTheWholeTransferAtTheFirstBadBlock) {
  std::vector<std::string> names = MakeFiles(true);
  // Block 1 of the first file that has one (f1.bin, after f0.bin's header
  // and EOT): a flipped data byte.
  Open("&at=" + std::to_string(133 + 1 + 133 + 3 + 40) + ":flip:4");
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'G', 1), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, Join(names).c_str(), 1, 1), 1);
  Run();
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE), BLK_ERR_RETRY_LIMIT);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_CANCELLED);
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_FILES_DONE), 1);  // f0.bin, before the bad block
}

// A header lost to the line is not sent again while streaming, and the
// receiver's next 'G' reads to the sender as the call for the data: an
// empty first file then comes as a bare EOT. That EOT must not pass for a
// repeated one, or the file would be missing from a batch both ends call
// complete.
TEST_F(Loopback, StreamingNeverTakesTheEotOfAFileWhoseHeaderWasLost) {
  std::vector<std::string> names = MakeFiles(true);  // f0.bin is empty
  Open("&at=0:flip:1");                              // its header's lead byte
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, 'G', 1), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, Join(names).c_str(), 1, 1), 1);
  Run();
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE), BLK_ERR_OUT_OF_SYNC);
  EXPECT_NE(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_OK);
  EXPECT_EQ(BLKGETPARAMETER(kRx, BLK_QUERY_FILES_DONE), 0);
}

// Nothing is sent again while streaming: a file's only block, its lead byte
// destroyed by the line, reaches the receiver as bytes that begin no block,
// and the EOT follows at once. With no size to compare against (a single
// file) the receive must still not end as a success.
TEST_F(Loopback, StreamingFailsOnALoneBlockThatLostItsLeadByte) {
  ASSERT_TRUE(xfer_test::WriteFileBytes("src/one.bin", xfer_test::PatternBytes(100, 3)));
  Open("&at=0:flip:1");  // the block's SOH
  ASSERT_EQ(BLKSTARTRX(kRx, "got.bin", 'G', 0), 1);
  ASSERT_EQ(BLKSTARTTX(kTx, "src/one.bin", 0, 0), 1);
  Run();
  EXPECT_NE(BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE), BLK_OK);
  EXPECT_NE(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_OK);
}

INSTANTIATE_TEST_SUITE_P(Modes, Loopback, ::testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<Mode> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
