// The receiver against independent senders running as separate programs on
// a pseudo-terminal: lrzsz's sx and sb, and python3-xmodem. Each test skips
// when its program is absent and gives every transfer a hard time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "peer_process.h"
#include "portsvc.h"
#include "reference_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using xfer_test::PeerProcess;

constexpr int16_t kPort = 0;
using refpeer::kNak;
constexpr auto kLimit = std::chrono::seconds(30);

// Sends one file with python3-xmodem; the line is standard input and output.
const std::string kPythonSender = std::string(xfer_test::kPythonLineIo) + R"PY(
from xmodem import XMODEM

modem = XMODEM(getc, putc, mode=sys.argv[2])
with open(sys.argv[1], 'rb') as f:
    ok = modem.send(f, retry=16, timeout=5)
sys.exit(0 if ok else 1)
)PY";

class ReceiverPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_EQ(::getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    sendDir_ = dir_.File("send");
    recvDir_ = dir_.File("recv");
    ASSERT_EQ(::mkdir(sendDir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(recvDir_.c_str(), 0700), 0);
    // The receiver creates its files in the current folder.
    ASSERT_EQ(::chdir(recvDir_.c_str()), 0);
    PortClockReal();
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
    BLKDEBUG(0);
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 4);
    // A quicker prompt than the default 4 s: a peer that clears its input
    // as it starts then waits for the next one less long.
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 250);
  }
  void TearDown() override {
    BLKRELEASE();
    PortClose(kPort);
    if (oldCwd_[0] != '\0') (void)::chdir(oldCwd_);
  }

  std::string MakeFile(const std::string &name, size_t size, uint32_t seed) {
    EXPECT_TRUE(
        xfer_test::WriteFileBytes(sendDir_ + "/" + name, xfer_test::PatternBytes(size, seed)));
    return name;
  }

  // Runs the receive against the peer until it ends; answers its final code.
  int32_t Receive(PeerProcess &peer, const char *name, uint8_t ncg, int batch) {
    int16_t opened = PortOpen(kPort, peer.LinePath().c_str(), 115200);
    EXPECT_EQ(opened, 0) << "cannot open " << peer.LinePath();
    if (opened != 0) {
      peer.Kill();
      return opened;
    }
    EXPECT_EQ(BLKSTARTRX(kPort, name, ncg, static_cast<int16_t>(batch)), 1);
    int16_t r = 1;
    while (r != 0 && r != BLK_ERR_TIMED_OUT && !peer.TimeIsUp()) {
      r = BLKDRIVER(kPort);
      if (r == BLK_STATE_RX_AWAIT_LEAD || r == BLK_STATE_RX_LEAD || r == BLK_STATE_RX_DATA ||
          r == BLK_STATE_RX_NUMBER || r == BLK_STATE_RX_COMPLEMENT || r == BLK_STATE_RX_CHECK1 ||
          r == BLK_STATE_RX_CHECK2)
        PortWait(2);
    }
    EXPECT_FALSE(peer.TimeIsUp()) << "no end within the time limit; peer said: "
                                  << peer.ErrorOutput();
    // The last reply may still wait in the transmit queue: keep the line
    // moving until the peer has taken it and exited.
    while (!peer.Exited() && !peer.TimeIsUp()) {
      PortTxCount(kPort);
      PortWait(5);
    }
    int status = peer.WaitExit();
    EXPECT_EQ(status, 0) << peer.ErrorOutput();
    if (BLKGETPARAMETER(kPort, BLK_QUERY_STATE) != 0) BLKABORT(kPort);
    return BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE);
  }

  // The received single-file copy: the data, then only filler up to the
  // end of its last block.
  void ExpectPadded(const std::string &sent, const std::string &got) {
    Bytes a, b;
    ASSERT_TRUE(xfer_test::ReadFileBytes(sendDir_ + "/" + sent, &a));
    ASSERT_TRUE(xfer_test::ReadFileBytes(recvDir_ + "/" + got, &b));
    ASSERT_GE(b.size(), a.size());
    EXPECT_EQ(b.size() % 128, 0u);
    EXPECT_LT(b.size() - a.size(), 1024u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << "data differs";
    for (size_t i = a.size(); i < b.size(); ++i)
      ASSERT_EQ(b[i], refpeer::kPad) << "filler at " << i;
  }

  void ExpectSame(const std::string &name) {
    Bytes a, b;
    ASSERT_TRUE(xfer_test::ReadFileBytes(sendDir_ + "/" + name, &a));
    ASSERT_TRUE(xfer_test::ReadFileBytes(recvDir_ + "/" + name, &b)) << name << " not received";
    EXPECT_TRUE(a == b) << name << ": " << b.size() << " bytes, expected " << a.size();
  }

  xfer_test::TempDir dir_;
  std::string sendDir_, recvDir_;
  char oldCwd_[4096] = {};
};

struct SxCase {
  const char *name;
  std::vector<std::string> options;
  uint8_t ncg;
};

TEST_F(ReceiverPeer, LrzszSx) {
  std::string sx = xfer_test::FindProgram("sx");
  XFER_REQUIRE_PROGRAM(!sx.empty(), "lrzsz's sx");
  const SxCase cases[] = {
      {"checksum", {}, kNak},
      {"crc", {}, 'C'},
      {"onek", {"-k"}, 'C'},
      {"onek-checksum", {"-k"}, kNak},
  };
  uint32_t seed = 1;
  for (const SxCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = MakeFile(std::string(c.name) + ".src", 3000, seed++);
    std::string out = std::string(c.name) + ".out";
    PeerProcess peer;
    std::vector<std::string> argv = {sx, "-q"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(file);
    ASSERT_TRUE(peer.Start(argv, sendDir_, kLimit));
    EXPECT_EQ(Receive(peer, out.c_str(), c.ncg, 0), 0);
    PortClose(kPort);
    ExpectPadded(file, out);
  }
}

TEST_F(ReceiverPeer, LrzszSbBatch) {
  std::string sb = xfer_test::FindProgram("sb");
  XFER_REQUIRE_PROGRAM(!sb.empty(), "lrzsz's sb");
  const size_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 5000};
  for (bool oneK : {false, true}) {
    SCOPED_TRACE(oneK ? "sb -k" : "sb");
    std::vector<std::string> argv = {sb, "-q"};
    if (oneK) argv.push_back("-k");
    std::vector<std::string> names;
    uint32_t seed = oneK ? 100 : 200;
    for (size_t size : sizes) {
      names.push_back(MakeFile((oneK ? "k" : "b") + std::to_string(size) + ".dat", size, seed++));
      argv.push_back(names.back());
    }
    PeerProcess peer;
    ASSERT_TRUE(peer.Start(argv, sendDir_, kLimit));
    EXPECT_EQ(Receive(peer, nullptr, 'C', 1), 0);
    PortClose(kPort);
    for (const auto &n : names) ExpectSame(n);
    EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_FILE_SIZE), 5000);  // the last file's announced size
  }
}

TEST_F(ReceiverPeer, PythonXmodem) {
  XFER_REQUIRE_PROGRAM(xfer_test::PythonXmodemPresent(), "python3-xmodem");
  ASSERT_TRUE(xfer_test::WriteFileBytes(sendDir_ + "/sender.py",
                                        Bytes(kPythonSender.begin(), kPythonSender.end())));
  struct Case {
    const char *mode;
    uint8_t ncg;
  } cases[] = {{"xmodem", kNak}, {"xmodem", 'C'}, {"xmodem1k", 'C'}, {"xmodem1k", kNak}};
  uint32_t seed = 50;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << static_cast<int>(c.ncg));
    std::string file = MakeFile("py" + std::to_string(seed) + ".src", 2100, seed);
    std::string out = "py" + std::to_string(seed) + ".out";
    ++seed;
    PeerProcess peer;
    ASSERT_TRUE(
        peer.Start({xfer_test::kSystemPython, "sender.py", file, c.mode}, sendDir_, kLimit));
    EXPECT_EQ(Receive(peer, out.c_str(), c.ncg, 0), 0);
    PortClose(kPort);
    ExpectPadded(file, out);
  }
}

}  // namespace
