// End to end: the sender on a pty, real receivers that nobody here wrote on
// the other side (lrzsz's rx and rb, python3-xmodem), byte-exact
// comparison of what they wrote. XMODEM receivers keep the filler of the
// last block; YMODEM receivers cut at the announced size. A peer that is
// not installed skips its tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "peer_process.h"
#include "port_control.h"
#include "portsvc.h"
#include "reference_wire.h"

namespace {

using namespace std::chrono_literals;
using xfer_test::PeerProcess;
using xfer_test::TempDir;

constexpr int16_t kPort = 0;

// Receives one file with python3-xmodem on its standard input and output.
// argv: mode ("xmodem" or "xmodem1k"), crc (1: ask with 'C', 0: with NAK),
// output path.
const std::string kPythonReceiver = std::string(xfer_test::kPythonLineIo) + R"PY(
import xmodem

mode, crc, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]

x = xmodem.XMODEM(getc, putc, mode=mode)
with open(path, 'wb') as f:
    n = x.recv(f, crc_mode=crc, retry=16, timeout=10, quiet=True)
sys.exit(0 if n else 1)
)PY";

using refpeer::PadTo128;

class PeerSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    blk::g_settings = blk::Settings{};
    PortClockReal();
    BLKDEBUG(2);
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
    // Short waits where the peers answer at once; see UseTimeUnit.
    UseTimeUnit(300);
    ASSERT_EQ(BLKSETPARAMETER(kPort, BLK_SET_STARTUP_TIMEOUT, 15), 15);  // StartupTimeout s
  }

  // The unit of the EOT repetition, the reply deadline (10 units) and the
  // pause before the first block's check value (a quarter).
  void UseTimeUnit(int16_t ms) { ASSERT_EQ(BLKSETPARAMETER(kPort, BLK_SET_TIME_UNIT, ms), ms); }
  void TearDown() override {
    PortClose(kPort);
    BLKRELEASE();
    BLKDEBUG(0);
    blk::g_settings = blk::Settings{};
  }

  std::string MakeFile(const std::string &name, size_t size, uint32_t seed) {
    const std::string path = dir.File("out/" + name);
    EXPECT_TRUE(xfer_test::WriteFileBytes(path, xfer_test::PatternBytes(size, seed)));
    return path;
  }

  // Starts the peer in dir/in (where it writes what it receives).
  bool StartPeer(PeerProcess &peer, const std::vector<std::string> &argv,
                 std::chrono::seconds limit) {
    return peer.Start(argv, dir.File("in"), limit);
  }

  // Sends text to the peer and runs the transfer to its end, within the
  // peer's time limit. Answers the final code.
  int32_t Send(PeerProcess &peer, const std::string &text, int16_t oneK, int16_t batch) {
    EXPECT_EQ(PortOpen(kPort, peer.LinePath().c_str(), 115200), 0);
    EXPECT_EQ(BLKSTARTTX(kPort, text.c_str(), oneK, batch), 1);
    int16_t r;
    char line[128];
    for (;;) {
      r = BLKDRIVER(kPort);
      while (BLKGETMESSAGE(kPort, line, sizeof line) == 1) {
        const std::string l(line);
        if (l.find("[S=") != std::string::npos) starts.push_back(l.substr(l.find("[S=")));
        if (l.find(": Packet=") != std::string::npos && l.ends_with(" Size=1024")) ++largeBlocks;
        if (l.find("NAKed") != std::string::npos) ++naks;
        if (l[0] == '!' || l.find("Error") != std::string::npos) errors += l + "\n";
      }
      if (r == 0 || r == BLK_ERR_TIMED_OUT) break;
      if (peer.TimeIsUp()) {
        ADD_FAILURE() << "time limit reached in state " << r;
        peer.Kill();
        break;
      }
      if (r == BLK_SLEEPING || r == BLK_STATE_TX_AWAIT_START || r == BLK_STATE_TX_AWAIT_REPLY ||
          r == BLK_STATE_TX_AWAIT_EOT_ACK)
        PortWait(2);
    }
    PortClose(kPort);  // what is still queued goes out first
    return BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE);
  }

  void SetUpDirs() {
    ASSERT_TRUE(std::filesystem::create_directory(dir.File("in")));
    ASSERT_TRUE(std::filesystem::create_directory(dir.File("out")));
  }

  void ExpectReceived(const std::string &name, const std::vector<uint8_t> &want) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(xfer_test::ReadFileBytes(dir.File("in/" + name), &got)) << name << " not written";
    EXPECT_EQ(got.size(), want.size()) << name;
    EXPECT_TRUE(got == want) << name << " differs";
  }

  TempDir dir;
  std::vector<std::string> starts;  // "[S=21]" / "[S=67]" lines, in order
  int largeBlocks = 0;
  int naks = 0;
  std::string errors;
};

// ---- lrzsz: rx (XMODEM, XMODEM-1K) ---------------------------------------

// lrzsz's receivers answer an EOT only after a second of silence on the
// line; an EOT repeated within that second is taken for a bad block header.
// So their tests run with EOTs 1.5 s apart.
constexpr int16_t kLrzszTimeUnit = 1500;

struct RxCase {
  const char *label;
  std::vector<std::string> options;
  int16_t oneK;
  size_t size;
  const char *start;  // the start character the receiver must have asked with
};
void PrintTo(const RxCase &c, std::ostream *os) { *os << c.label; }

class LrzszRx : public PeerSend, public ::testing::WithParamInterface<RxCase> {};

TEST_P(LrzszRx, ReceivesTheFileWithFiller) {
  const std::string rx = xfer_test::FindProgram("/usr/bin/rx");
  XFER_REQUIRE_PROGRAM(!rx.empty(), "lrzsz's rx");
  const RxCase &c = GetParam();
  SetUpDirs();
  const std::string path = MakeFile("data.bin", c.size, 21);
  UseTimeUnit(kLrzszTimeUnit);
  std::vector<std::string> argv = {rx, "-b"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back("data.bin");
  PeerProcess peer;
  ASSERT_TRUE(StartPeer(peer, argv, 60s));
  const int32_t code = Send(peer, path, c.oneK, 0);
  EXPECT_EQ(code, 0) << errors << peer.ErrorOutput();
  EXPECT_EQ(peer.WaitExit(), 0) << peer.ErrorOutput();
  ExpectReceived("data.bin", PadTo128(xfer_test::PatternBytes(c.size, 21)));
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), c.start);
  if (c.oneK != 0 && c.size >= 1024) {
    EXPECT_GT(largeBlocks, 0) << "no 1024-byte block went out";
  } else {
    EXPECT_EQ(largeBlocks, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LrzszRx,
                         ::testing::Values(RxCase{"checksum", {}, 0, 5000, "[S=21]"},
                                           RxCase{"crc", {"-c"}, 0, 5000, "[S=67]"},
                                           RxCase{"crc_1k", {"-c"}, 1, 20000 + 77, "[S=67]"},
                                           RxCase{"checksum_1k", {}, 1, 3 * 1024 + 5, "[S=21]"},
                                           RxCase{"crc_one_byte", {"-c"}, 1, 1, "[S=67]"}),
                         [](const auto &param) { return std::string(param.param.label); });

TEST_F(PeerSend, LrzszRxTakesAFileOfMoreThan32767Blocks) {
  const std::string rx = xfer_test::FindProgram("/usr/bin/rx");
  XFER_REQUIRE_PROGRAM(!rx.empty(), "lrzsz's rx");
  BLKDEBUG(0);
  UseTimeUnit(kLrzszTimeUnit);
  SetUpDirs();
  const size_t size = size_t{32770} * 128 - 40;  // 32770 blocks of 128
  const std::string path = MakeFile("big.bin", size, 33);
  PeerProcess peer;
  ASSERT_TRUE(StartPeer(peer, {rx, "-b", "-c", "big.bin"}, 90s));
  EXPECT_EQ(Send(peer, path, 0, 0), 0) << errors << peer.ErrorOutput();
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_PACKET), 32770);
  EXPECT_EQ(peer.WaitExit(), 0) << peer.ErrorOutput();
  ExpectReceived("big.bin", PadTo128(xfer_test::PatternBytes(size, 33)));
}

// ---- lrzsz: rb (YMODEM batch) --------------------------------------------

class LrzszRb : public PeerSend, public ::testing::WithParamInterface<int16_t> {};

TEST_P(LrzszRb, ReceivesABatchAroundTheBlockBoundaries) {
  const std::string rb = xfer_test::FindProgram("/usr/bin/rb");
  XFER_REQUIRE_PROGRAM(!rb.empty(), "lrzsz's rb");
  const int16_t oneK = GetParam();
  UseTimeUnit(kLrzszTimeUnit);
  SetUpDirs();
  // Every size around the block boundaries with 1024-byte blocks; a shorter
  // list with 128-byte blocks only.
  const std::vector<size_t> sizes =
      oneK ? std::vector<size_t>{0, 1, 127, 128, 129, 1023, 1024, 1025, 300 * 1024 + 3}
           : std::vector<size_t>{0, 1025, 100 * 1024 + 1};
  std::string list;
  for (size_t i = 0; i < sizes.size(); ++i) {
    list +=
        (i ? "," : "") + MakeFile("f" + std::to_string(i), sizes[i], static_cast<uint32_t>(40 + i));
  }
  PeerProcess peer;
  ASSERT_TRUE(StartPeer(peer, {rb, "-b"}, 60s));
  EXPECT_EQ(Send(peer, list, oneK, 1), 0) << errors << peer.ErrorOutput();
  EXPECT_EQ(peer.WaitExit(), 0) << peer.ErrorOutput();
  for (size_t i = 0; i < sizes.size(); ++i) {
    ExpectReceived("f" + std::to_string(i),
                   xfer_test::PatternBytes(sizes[i], static_cast<uint32_t>(40 + i)));
  }
  EXPECT_EQ(largeBlocks > 0, oneK != 0);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, LrzszRb, ::testing::Values(int16_t{1}, int16_t{0}),
                         [](const auto &param) {
                           return param.param ? std::string("onek") : std::string("small");
                         });

// ---- python3-xmodem (XMODEM, XMODEM-1K receiver) --------------------------

struct PyCase {
  const char *label;
  const char *mode;
  int crc;
  int16_t oneK;
  size_t size;
};
void PrintTo(const PyCase &c, std::ostream *os) { *os << c.label; }

class PythonXmodem : public PeerSend, public ::testing::WithParamInterface<PyCase> {};

TEST_P(PythonXmodem, ReceivesTheFileWithFiller) {
  XFER_REQUIRE_PROGRAM(xfer_test::PythonXmodemPresent(), "python3-xmodem");
  const std::string python = xfer_test::kSystemPython;

  const PyCase &c = GetParam();
  SetUpDirs();
  const std::string path = MakeFile("data.bin", c.size, 51);
  PeerProcess peer;
  ASSERT_TRUE(StartPeer(
      peer, {python, "-c", kPythonReceiver, c.mode, std::to_string(c.crc), "data.bin"}, 60s));
  EXPECT_EQ(Send(peer, path, c.oneK, 0), 0) << errors << peer.ErrorOutput();
  EXPECT_EQ(peer.WaitExit(), 0) << peer.ErrorOutput();
  ExpectReceived("data.bin", PadTo128(xfer_test::PatternBytes(c.size, 51)));
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.front(), c.crc ? "[S=67]" : "[S=21]");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PythonXmodem,
    ::testing::Values(PyCase{"xmodem_crc", "xmodem", 1, 0, 4000},
                      PyCase{"xmodem_checksum", "xmodem", 0, 0, 4000},
                      PyCase{"xmodem1k_crc", "xmodem1k", 1, 1, 10 * 1024 + 300},
                      PyCase{"xmodem1k_checksum", "xmodem1k", 0, 1, 5 * 1024 + 1},
                      PyCase{"xmodem_one_byte", "xmodem", 1, 1, 1}),
    [](const auto &param) { return std::string(param.param.label); });

}  // namespace
