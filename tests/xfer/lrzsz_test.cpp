// xfer against an independent implementation (lrzsz's sx, rx, sb, rb) in
// both directions, Ctrl-C and SIGTERM in the middle of a transfer, and
// several ports at once. Each peer runs under the peer fixture: a pty for
// xfer, a socket for the peer, a hard time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <blkxfer.h>
#include <portsvc.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

// Runs xfer as a child process against a peer program and compares the files on both sides byte
// for byte. The peer starts first, because its line path is the port that xfer is given; then both
// are waited for, and only after that are the results read. Every test works in temporary folders,
// with the receiving side in a folder of its own so that equal file names don't meet. The signal
// tests watch a file grow and interrupt in the middle. This limit is passed to every process, so a
// hung exchange ends as a failure.
constexpr auto kLimit = std::chrono::seconds(40);

class XferLrzsz : public ::testing::Test {
 protected:
  // All four programs are looked up before every test, even though a single test uses only some of
  // them.
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    for (const char *peer : {"/usr/bin/sb", "/usr/bin/rb", "/usr/bin/sx", "/usr/bin/rx"})
      XFER_REQUIRE_PROGRAM(!FindProgram(peer).empty(), std::string("lrzsz's ") + peer);
  }
  // Returns the bytes it wrote, so a test compares with what it meant to send and not with a
  // source file read back later.
  std::vector<uint8_t> Make(const std::string &path, size_t size, uint32_t seed) {
    auto bytes = PatternBytes(size, seed);
    // EXPECT is used because ASSERT returns without a value, which a function with a result can't
    // do.
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return bytes;
  }
  static std::vector<uint8_t> Read(const std::string &path) {
    std::vector<uint8_t> v;
    EXPECT_TRUE(ReadFileBytes(path, &v)) << path;
    return v;
  }
  // Starts xfer with args and --port for each line.
  void StartXfer(Child &c, std::vector<std::string> args, const std::vector<std::string> &lines) {
    std::vector<std::string> ports;
    for (const auto &l : lines) ports.insert(ports.end(), {"-p", l});
    // The ports go in right behind the command word, so args must hold at least that word:
    // {"send", "-k", "in.bin"} becomes send -p LINE -k in.bin. The order of lines is also the
    // order of the ports in the report.
    args.insert(args.begin() + 1, ports.begin(), ports.end());
    ASSERT_TRUE(c.Start(XferArgv(args), dir.Path(), kLimit));
  }
  // Size of the file that is being received in the staging folder of in.
  static off_t StagedSize(const std::string &in) {
    // Stays -1 when there is no staging folder or no file in it, which differs from an empty
    // file's 0.
    off_t size = -1;
    for (const std::string &n : ListFolder(in)) {
      // rfind with position 0 is a test for the beginning of the name only.
      if (n.rfind(".xfer-receiving-", 0) != 0) continue;
      for (const std::string &f : ListFolder(in + "/" + n)) {
        struct stat st;
        // The folder is read while xfer is working in it, so a file can vanish between the listing
        // and stat; it is then passed over. Names with a leading dot are not counted.
        if (f[0] != '.' && stat((in + "/" + n + "/" + f).c_str(), &st) == 0) size = st.st_size;
      }
    }
    return size;
  }
  TempDir dir;
};

TEST_F(XferLrzsz, XmodemToAndFromLrzsz) {
  auto data = Make(dir.File("in.bin"), 4000, 11);
  {  // xfer sends, rx receives with CRC
    // rx gets its own folder, which also keeps its out.bin apart from the one xfer writes below.
    TempDir peerDir;
    PeerProcess rx;
    ASSERT_TRUE(rx.Start({"/usr/bin/rx", "-c", "out.bin"}, peerDir.Path(), kLimit));
    Child x;
    StartXfer(x, {"send", "-k", "in.bin"}, {rx.LinePath()});
    EXPECT_EQ(x.Wait(), 0) << x.Err();
    EXPECT_EQ(rx.WaitExit(), 0) << rx.ErrorOutput();
    auto got = Read(peerDir.File("out.bin"));
    // XMODEM doesn't transmit the file's length, and the last block is filled up: 4000 bytes take
    // 32 blocks of 128, or 4096 bytes. So the result may be longer and only its beginning is
    // compared. The size check comes first because std::equal would otherwise read past the end of
    // a short result.
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  }
  {  // sx sends, xfer receives with the checksum
    PeerProcess sx;
    ASSERT_TRUE(sx.Start({"/usr/bin/sx", dir.File("in.bin")}, dir.Path(), kLimit));
    Child x;
    StartXfer(x, {"receive", "--checksum", "out.bin"}, {sx.LinePath()});
    EXPECT_EQ(x.Wait(), 0) << x.Err();
    EXPECT_EQ(sx.WaitExit(), 0) << sx.ErrorOutput();
    auto got = Read(dir.File("out.bin"));
    // The same holds in this direction, as xfer isn't told to strip the filler.
    ASSERT_GE(got.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  }
}

TEST_F(XferLrzsz, YmodemBatchToAndFromLrzsz) {
  auto a = Make(dir.File("a.bin"), 50000, 12);
  auto b = Make(dir.File("b.txt"), 777, 13);
  {  // xfer sends, rb receives
    TempDir peerDir;
    PeerProcess rb;
    ASSERT_TRUE(rb.Start({"/usr/bin/rb"}, peerDir.Path(), kLimit));
    Child x;
    StartXfer(x, {"send", "-y", "-k", "a.bin", "b.txt"}, {rb.LinePath()});
    EXPECT_EQ(x.Wait(), 0) << x.Err();
    EXPECT_EQ(rb.WaitExit(), 0) << rb.ErrorOutput();
    // A YMODEM header carries the file's size, so the result has to match exactly, without filler
    // at the end.
    EXPECT_EQ(Read(peerDir.File("a.bin")), a);
    EXPECT_EQ(Read(peerDir.File("b.txt")), b);
  }
  {  // sb sends, xfer receives
    // xfer runs in the folder that holds the originals, so it receives into a subfolder where
    // a.bin and b.txt are still free.
    ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
    PeerProcess sb;
    ASSERT_TRUE(
        sb.Start({"/usr/bin/sb", "-k", dir.File("a.bin"), dir.File("b.txt")}, dir.Path(), kLimit));
    Child x;
    StartXfer(x, {"receive", "-y", "--dir", "in"}, {sb.LinePath()});
    EXPECT_EQ(x.Wait(), 0) << x.Err();
    EXPECT_EQ(sb.WaitExit(), 0) << sb.ErrorOutput();
    EXPECT_EQ(Read(dir.File("in/a.bin")), a);
    EXPECT_EQ(Read(dir.File("in/b.txt")), b);
  }
}

// rx and rb take an EOT only after a second of quiet line. Through a relay
// that holds every chunk back 0..16 ms (a USB-serial adapter's latency
// timer), each file still ends with one EOT, or at most one more in all,
// and every run succeeds on both sides.
TEST_F(XferLrzsz, EndOfFileExchangeHoldsOnALineThatDelaysEachChunk) {
  auto data = Make(dir.File("a.bin"), 9000, 41);
  auto small = Make(dir.File("b.bin"), 300, 42);
  // Counts the log lines about a sent EOT. Stepping one character past each match keeps the search
  // from finding the same one again.
  auto EotsSent = [](const std::string &log) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find("EOT sent.", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Both counts run over all rounds: one file with rx and two with rb for each seed make 6 files,
  // so at most 7 EOTs may be logged. The spare one is shared by the whole test, not granted to
  // each file.
  size_t eots = 0, files = 0;
  for (const uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      TempDir peerDir;
      PeerProcess rx;
      // The delay is set before Start, so it covers the line from the first byte.
      rx.DelayLine(16, seed);
      ASSERT_TRUE(rx.Start({"/usr/bin/rx", "-c", "out.bin"}, peerDir.Path(), kLimit));
      Child x;
      // -v is needed here, since EotsSent counts lines of that log.
      StartXfer(x, {"send", "-v", "-q", "-k", "a.bin"}, {rx.LinePath()});
      EXPECT_EQ(x.Wait(), 0) << x.Err();
      EXPECT_EQ(rx.WaitExit(), 0) << rx.ErrorOutput();
      auto got = Read(peerDir.File("out.bin"));
      ASSERT_GE(got.size(), data.size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
      eots += EotsSent(x.Err());
      files += 1;
    }
    {
      TempDir peerDir;
      PeerProcess rb;
      // Another seed gives the batch different delays from the XMODEM run before it.
      rb.DelayLine(16, seed + 100);
      ASSERT_TRUE(rb.Start({"/usr/bin/rb"}, peerDir.Path(), kLimit));
      Child x;
      StartXfer(x, {"send", "-v", "-q", "-y", "-k", "a.bin", "b.bin"}, {rb.LinePath()});
      EXPECT_EQ(x.Wait(), 0) << x.Err();
      EXPECT_EQ(rb.WaitExit(), 0) << rb.ErrorOutput();
      EXPECT_EQ(Read(peerDir.File("a.bin")), data);
      EXPECT_EQ(Read(peerDir.File("b.bin")), small);
      eots += EotsSent(x.Err());
      files += 2;
    }
  }
  EXPECT_LE(eots, files + 1) << "EOTs for " << files << " files";
}

// YMODEM-g: xfer asks sb with 'G'; sb streams its blocks without waiting
// for answers, each file whole, a size that ends inside a block among them.
TEST_F(XferLrzsz, StreamingFromSbWhenTheReceiverAsksForIt) {
  auto a = Make(dir.File("a.bin"), 70000, 31);
  // With blocks of 1024 bytes, 1500 leaves 476 for the last one, so the file is right only if the
  // filler is cut at the size from the header.
  auto b = Make(dir.File("b.txt"), 1500, 32);
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  PeerProcess sb;
  ASSERT_TRUE(
      sb.Start({"/usr/bin/sb", "-k", dir.File("a.bin"), dir.File("b.txt")}, dir.Path(), kLimit));
  Child x;
  StartXfer(x, {"receive", "-g", "--dir", "in", "-v"}, {sb.LinePath()});
  EXPECT_EQ(x.Wait(), 0) << x.Err();
  EXPECT_EQ(sb.WaitExit(), 0) << sb.ErrorOutput();
  EXPECT_EQ(Read(dir.File("in/a.bin")), a);
  EXPECT_EQ(Read(dir.File("in/b.txt")), b);
  // The files would arrive whole without streaming too, so only the log can show which mode was
  // used.
  EXPECT_NE(x.Err().find("taken, streaming"), std::string::npos) << x.Err();
  EXPECT_EQ(x.Err().find("ACKed"), std::string::npos) << "no block is answered while streaming";
}

TEST_F(XferLrzsz, ANameFromThePeerIsShownEscapedAndStoredWithoutControls) {
  // ESC, BEL, a C1 control in UTF-8 and a raw 0x9B (CSI to an 8-bit
  // terminal) around a well-formed UTF-8 letter, which stays.
  const std::string evil =
      "a\x1b[2Jb\x07\xC3\xA9\xC2\x9B"
      "d\x9B.txt";
  // Each control character becomes one underscore. The C1 control is two bytes, C2 9B, but one
  // character and so gives one; the lone 9B gives another.
  const std::string stored = "a_[2Jb_\xC3\xA9_d_.txt";
  auto data = Make(dir.File(evil), 300, 18);
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  PeerProcess sb;
  ASSERT_TRUE(sb.Start({"/usr/bin/sb", dir.File(evil)}, dir.Path(), kLimit));
  Child x;
  StartXfer(x, {"receive", "-y", "--dir", "in", "--report", "r.json"}, {sb.LinePath()});
  EXPECT_EQ(x.Wait(), 0) << x.Err();
  EXPECT_EQ(sb.WaitExit(), 0) << sb.ErrorOutput();
  // A single entry also shows that the staging folder was removed.
  EXPECT_EQ(ListFolder(dir.File("in")), std::vector<std::string>{stored});
  EXPECT_EQ(Read(dir.File("in/" + stored)), data);
  std::string err = x.Err();
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
  // The accented letter is C3 A9, so its bytes can't set off this search; a 9B could only come
  // from an unescaped control.
  EXPECT_EQ(err.find('\x9B'), std::string::npos) << err;
  // For display the escaping works on bytes: the C1 control appears as \xC2\x9B, where the stored
  // name has one underscore.
  EXPECT_NE(err.find("a\\x1B[2Jb\\x07\xC3\xA9\\xC2\\x9Bd\\x9B.txt: stored as " + stored),
            std::string::npos)
      << err;
  auto r = nlohmann::json::parse(ReadText(dir.File("r.json")));
  const auto &f = r["ports"][0]["files"][0];
  EXPECT_EQ(f["name"],
            "a\x1b[2Jb\x07\xC3\xA9\xC2\x9B"
            "d\xEF\xBF\xBD.txt")
      << "the report keeps the name as sent (the byte that is no UTF-8 as U+FFFD)";
  EXPECT_EQ(f["saved_as"], "in/" + stored);
}

TEST_F(XferLrzsz, CtrlCCancelsThePeerAndKeepsThePartialFile) {
  // 6 MiB is far more than the 100000 bytes waited for below, which leaves the transfer plenty to
  // do when the signal arrives.
  Make(dir.File("big.bin"), 6 << 20, 14);
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  PeerProcess sb;
  ASSERT_TRUE(sb.Start({"/usr/bin/sb", "-k", dir.File("big.bin")}, dir.Path(), kLimit));
  Child x;
  StartXfer(x, {"receive", "-y", "--dir", "in", "--report", "r.json"}, {sb.LinePath()});
  // Interrupt once part of the file has arrived.
  WaitUntil([&] { return StagedSize(dir.File("in")) >= 100000 || !x.Running(); }, kLimit);
  // If xfer had already ended, the signal would interrupt nothing and the checks below would
  // mislead.
  ASSERT_TRUE(x.Running()) << x.Err();
  x.Signal(SIGINT);
  auto signalled = std::chrono::steady_clock::now();
  // The peer is waited for before xfer, so the time measured is its own and doesn't include xfer's
  // clean-up.
  int peerStatus = sb.WaitExit();
  auto peerGone = std::chrono::steady_clock::now() - signalled;
  EXPECT_NE(peerStatus, 0) << "the peer reports the cancel";
  EXPECT_LT(peerGone, std::chrono::seconds(2)) << sb.ErrorOutput();
  // 128 plus the signal's number, the shell's convention: SIGINT is 2, and SIGTERM in the next
  // test is 15, giving 143.
  EXPECT_EQ(x.Wait(), 130) << x.Err();
  struct stat st;
  ASSERT_EQ(stat(dir.File("in/big.bin.part").c_str(), &st), 0) << x.Err();
  // Strictly between nothing and the full size: data was kept, and the file really is a partial
  // one.
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(st.st_size, 6 << 20);
  EXPECT_EQ(StagedSize(dir.File("in")), -1) << "the staging folder is gone";
  auto r = nlohmann::json::parse(ReadText(dir.File("r.json")));
  EXPECT_EQ(r["interrupted"], "SIGINT");
  EXPECT_EQ(r["exit_status"], 130);
  EXPECT_EQ(r["ports"][0]["status"], BLK_ERR_ABORTED);
  EXPECT_EQ(r["ports"][0]["files"][0]["saved_as"], "in/big.bin.part");
}

TEST_F(XferLrzsz, SigtermWhileSendingCancelsThePeer) {
  Make(dir.File("big.bin"), 6 << 20, 15);
  TempDir peerDir;
  PeerProcess rb;
  ASSERT_TRUE(rb.Start({"/usr/bin/rb"}, peerDir.Path(), kLimit));
  Child x;
  StartXfer(x, {"send", "-y", "-k", "big.bin"}, {rb.LinePath()});
  struct stat st;
  // rb writes under the final name from the start, so its progress can be read from that file. The
  // first stat calls may fail because the file doesn't exist yet.
  auto partArrived = [&] {
    return stat(peerDir.File("big.bin").c_str(), &st) == 0 && st.st_size >= 100000;
  };
  WaitUntil([&] { return partArrived() || !x.Running(); }, kLimit);
  ASSERT_TRUE(x.Running()) << x.Err();
  x.Signal(SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  // A cancelled rb must not report success, and the time limit below shows that it was told to
  // stop and didn't just run into its own timeout.
  EXPECT_NE(rb.WaitExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2))
      << rb.ErrorOutput();
  EXPECT_EQ(x.Wait(), 143) << x.Err();
  EXPECT_NE(x.Err().find("big.bin"), std::string::npos)
      << "the summary names the file: " << x.Err();
}

TEST_F(XferLrzsz, ThreePortsAtOnceInterleaved) {
  auto a = Make(dir.File("a.bin"), 60000, 16);
  auto b = Make(dir.File("b.txt"), 5000, 17);
  // The three receivers get the same two names, so each needs its own folder.
  TempDir d0, d1, d2;
  TempDir *dirs[3] = {&d0, &d1, &d2};
  PeerProcess peers[3];
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peers[i].Start({"/usr/bin/rb"}, dirs[i]->Path(), kLimit));
    lines.push_back(peers[i].LinePath());
  }
  Child x;
  StartXfer(x, {"send", "-y", "-k", "--report", "send.json", "a.bin", "b.txt"}, lines);
  EXPECT_EQ(x.Wait(), 0) << x.Err();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(peers[i].WaitExit(), 0) << peers[i].ErrorOutput();
    EXPECT_EQ(Read(dirs[i]->File("a.bin")), a) << i;
    EXPECT_EQ(Read(dirs[i]->File("b.txt")), b) << i;
  }
  auto r = nlohmann::json::parse(ReadText(dir.File("send.json")));
  ASSERT_EQ(r["ports"].size(), 3u);
  // Takes the latest first block and the earliest end over all ports. Only ports that were all
  // active at one moment pass, so serving them one after another would fail.
  double lastFirstData = 0, firstEnd = 1e9;
  for (const auto &p : r["ports"]) {
    EXPECT_EQ(p["status"], 0);
    ASSERT_FALSE(p["first_data_seconds"].is_null());
    lastFirstData = std::max(lastFirstData, p["first_data_seconds"].get<double>());
    firstEnd = std::min(firstEnd, p["end_seconds"].get<double>());
  }
  EXPECT_LT(lastFirstData, firstEnd) << "every port's first block is out before any port finishes";

  // And three senders into one receiving xfer, each port into its own folder.
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  PeerProcess senders[3];
  // The lines of the first round belong to receivers that have finished; left in, they would be
  // opened again as ports.
  lines.clear();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(senders[i].Start({"/usr/bin/sb", "-k", dir.File("a.bin"), dir.File("b.txt")},
                                 dir.Path(), kLimit));
    lines.push_back(senders[i].LinePath());
  }
  Child y;
  StartXfer(y, {"receive", "-y", "--dir", "in", "--report", "receive.json"}, lines);
  EXPECT_EQ(y.Wait(), 0) << y.Err();
  auto rr = nlohmann::json::parse(ReadText(dir.File("receive.json")));
  ASSERT_EQ(rr["ports"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(senders[i].WaitExit(), 0) << senders[i].ErrorOutput();
    std::string folder =
        "in/" + lines[static_cast<size_t>(i)].substr(5);  // "/dev/pts/N" -> "pts/N"
    // With several ports, each folder is named after its device. rfind picks the last slash, so
    // in/pts/7 becomes in/pts_7 and the slash after "in" stays.
    folder[folder.rfind('/')] = '_';
    EXPECT_EQ(Read(dir.File(folder + "/a.bin")), a) << folder;
    EXPECT_EQ(Read(dir.File(folder + "/b.txt")), b) << folder;
    // The report lists ports in the order of the command line, so entry i belongs to sender i.
    EXPECT_EQ(rr["ports"][static_cast<size_t>(i)]["files"][0]["saved_as"], folder + "/a.bin");
  }
}

}  // namespace
