// xfer as people use it every day, through the program on a real pty: the
// test plays the far end on the master. Captures that say how they ended
// and never empty FILE for nothing, text-sends with maps and a peer's
// Ctrl-X, Ctrl-C reporting what really moved, receives that give up without
// a sender, cut XMODEM filler, refuse without claiming to receive, and
// files that keep their dates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <blkxfer.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "lines_io.h"
#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

constexpr auto kLimit = std::chrono::seconds(20);
constexpr int64_t kMtime = 981173106;  // 2001-02-03 04:05:06 UTC

class XferEveryday : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(pty.ok());
  }
  // xfer on the pty's slave device.
  void StartDevice(Child &c, std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-p", pty.path()});
    ASSERT_TRUE(c.Start(XferArgv(args), dir.Path(), kLimit));
  }
  // xfer with --port -, the pty's master as its standard input and output.
  void StartStdio(Child &c, std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-p", "-"});
    ASSERT_TRUE(c.Start(XferArgv(args), dir.Path(), kLimit, pty.master(), pty.master()));
  }
  void Put(const std::string &bytes) {
    ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // What the far end has read so far.
  std::string Got() {
    char buf[4096];
    for (;;) {
      pollfd p{pty.master(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      const ssize_t n = ::read(pty.master(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The private file a capture writes beside FILE ("" when there is none).
  std::string PrivateFile(const std::string &file) {
    for (const std::string &n : ListFolder(dir.Path()))
      if (n.rfind("." + file + ".xfer-capture-", 0) == 0) return dir.File(n);
    return "";
  }
  bool Capturing(Child &x, const std::string &file) {
    return x.CaptureHasBegun(dir.Path(), file, pty.path());
  }
  nlohmann::json Report(const std::string &name) {
    return nlohmann::json::parse(ReadText(dir.File(name)));
  }
  void MakeText(const std::string &name, const std::string &text) {
    ASSERT_TRUE(WriteFileBytes(dir.File(name), std::vector<uint8_t>(text.begin(), text.end())));
  }

  TempDir dir;
  PtyPair pty{PtyMode::kRaw};
  std::string got;
};

TEST_F(XferEveryday, ACaptureSaysHowItEndedAndNeverEmptiesFileForNothing) {
  struct Case {
    std::vector<std::string> options;
    std::string arriving;  // empty: nothing comes
    int status;
    std::string file;  // what FILE holds afterwards
    const char *why;
  } cases[] = {
      {{"--idle", "1"},
       std::string("a\0b\r\n", 5),
       0,
       std::string("a\0b\r\n", 5),
       "the line fell silent for 1 s"},  // no end byte: a NUL is data
      {{"--end", "0x04"}, "abc\x04zz", 0, "abc", "the end byte 0x04 came"},
      {{}, "ab\x18zz", 0, "ab", "the sender cancelled (CAN)"},
      {{"--first-wait", "1"}, "", 1, "what was there", "nothing arrived within 1 s"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    MakeText("dump.txt", "what was there");
    std::vector<std::string> args = {"capture", "--report", "r.json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("dump.txt");
    Child x;
    StartDevice(x, args);
    ASSERT_TRUE(WaitUntil([&] { return !x.Running() || Capturing(x, "dump.txt"); }, kLimit));
    EXPECT_EQ(ReadText(dir.File("dump.txt")), "what was there") << "FILE waits for a byte";
    if (!c.arriving.empty()) Put(c.arriving);
    EXPECT_EQ(x.Wait(), c.status) << x.Err();
    EXPECT_EQ(ReadText(dir.File("dump.txt")), c.file);
    EXPECT_NE(x.Err().find(c.why), std::string::npos) << x.Err();
    EXPECT_EQ(PrivateFile("dump.txt"), "") << "no private file is left";
    const auto f = Report("r.json")["ports"][0]["files"][0];
    EXPECT_EQ(f["note"], c.why);
    EXPECT_EQ(f["bytes"], c.status == 0 ? c.file.size() : 0u);
  }
}

TEST_F(XferEveryday, CtrlCInACaptureReportsWhatIsInTheFile) {
  Child x;
  StartDevice(x, {"capture", "--report", "r.json", "dump.txt"});
  ASSERT_TRUE(WaitUntil([&] { return !x.Running() || Capturing(x, "dump.txt"); }, kLimit));
  const std::string text(1920, 'x');
  Put(text);
  // The capture is in FILE from its first byte on; Ctrl-C once all of it
  // is there.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadText(dir.File("dump.txt")) == text || !x.Running(); }, kLimit));
  x.Signal(SIGINT);
  EXPECT_EQ(x.Wait(), 130) << x.Err();
  EXPECT_EQ(ReadText(dir.File("dump.txt")), text);
  EXPECT_NE(x.Err().find("captured 1.9 KiB into dump.txt"), std::string::npos) << x.Err();
  EXPECT_NE(x.Err().find("interrupted"), std::string::npos) << x.Err();
  EXPECT_EQ(Report("r.json")["ports"][0]["files"][0]["bytes"], 1920);
}

TEST_F(XferEveryday, TextSendMapsLineEndsAndCountsWhatTheLineTook) {
  MakeText("conf.txt", "hostname sw1\ninterface ge0\n");
  Child x;
  StartDevice(x, {"text-send", "--map", "lf-to-crlf", "--line-delay", "5", "--report", "r.json",
                  "conf.txt"});
  EXPECT_EQ(x.Wait(), 0) << x.Err();
  ASSERT_TRUE(WaitUntil([&] { return Got().size() >= 29; }, kLimit));
  EXPECT_EQ(Got(), "hostname sw1\r\ninterface ge0\r\n");
  const auto f = Report("r.json")["ports"][0]["files"][0];
  EXPECT_EQ(f["size"], 29);
  EXPECT_EQ(f["bytes"], 29);
  EXPECT_EQ(f["sent"], true);
}

TEST_F(XferEveryday, ATextSendStopsOnCtrlCOrOnFiveCansAndSaysWhatWentOut) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  MakeText("long.txt", text);
  for (bool byPeer : {false, true}) {
    SCOPED_TRACE(byPeer ? "five CANs" : "Ctrl-C");
    got.clear();
    Child x;
    // 32 characters per burst, then 32 x 10 ms: a slow send.
    StartDevice(x, {"text-send", "--char-delay", "10", "long.txt"});
    ASSERT_TRUE(WaitUntil([&] { return Got().size() >= 64 || !x.Running(); }, kLimit));
    if (byPeer) {
      Put(std::string(5, '\x18'));
    } else {
      x.Signal(SIGINT);
    }
    EXPECT_EQ(x.Wait(), byPeer ? 1 : 130) << x.Err();
    // What the line took comes first; the CANs of the cancel follow.
    ASSERT_TRUE(WaitUntil([&] { return Got().find('\x18') != std::string::npos; }, kLimit));
    const size_t sent = Got().find('\x18');
    std::smatch m;
    const std::string err = x.Err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("sent (\\d+) B of long.txt"))) << err;
    EXPECT_EQ(std::stoul(m[1]), sent) << err;
    EXPECT_LT(sent, text.size());
    EXPECT_NE(err.find(byPeer ? "the peer cancelled (CAN)" : "interrupted"), std::string::npos)
        << err;
  }
}

// A peer that echoes everything ends a send whose file holds five CANs:
// the count is what the line took before the cancel's own CANs, also when
// the port still held bytes as the cancel came.
TEST_F(XferEveryday, ATextSendEndedByItsOwnEchoCountsWhatTheLineTook) {
  constexpr size_t kCansAt = 1000;
  std::string text;
  for (int i = 0; text.size() < kCansAt; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(kCansAt);
  text += std::string(5, '\x18');
  while (text.size() < 256 * 1024) text += "after the cans\n";
  MakeText("cans.txt", text);
  Child x;
  StartDevice(x, {"text-send", "--report", "r.json", "cans.txt"});
  const auto until = std::chrono::steady_clock::now() + kLimit;
  char buf[4096];
  for (bool more = true; more && std::chrono::steady_clock::now() < until;) {
    more = x.Running();
    pollfd p{pty.master(), POLLIN, 0};
    if (::poll(&p, 1, more ? 20 : 200) <= 0 || !(p.revents & POLLIN)) continue;
    const ssize_t n = ::read(pty.master(), buf, sizeof buf);
    if (n <= 0) break;
    // The echo, as far as the file's CANs.
    const size_t echo =
        std::min(static_cast<size_t>(n), kCansAt + 5 - std::min(got.size(), kCansAt + 5));
    got.append(buf, static_cast<size_t>(n));
    if (echo > 0) {
      ASSERT_TRUE(lines::writeAll(pty.master(), std::vector<uint8_t>(buf, buf + echo), 5000));
    }
    more = true;
  }
  EXPECT_EQ(x.Wait(), 1) << x.Err() << got.size() << " bytes came";
  const size_t burst = got.find('\x18', kCansAt + 5);
  ASSERT_NE(burst, std::string::npos) << "the cancel's CANs";
  EXPECT_EQ(got.substr(0, burst), text.substr(0, burst));
  EXPECT_EQ(Report("r.json")["ports"][0]["files"][0]["bytes"], burst) << x.Err();
}

TEST_F(XferEveryday, CtrlXFiveTimesAtATerminalEndsATransferBeforeItBegins) {
  // xfer runs at a terminal with --port -: the line is the terminal, where
  // Ctrl-C is a data byte. Ctrl-X is typed five times, again while xfer
  // runs (a receiver drops what came before each file's start).
  ASSERT_TRUE(WriteFileBytes(dir.File("a.bin"), PatternBytes(2000, 6)));
  const std::vector<std::string> cases[] = {
      {"send", "a.bin"},  // waiting for the receiver's first start character
      {"send", "-y", "a.bin"},
      {"receive", "-y"},  // the receiver's start loop
      {"receive", "in.bin"},
  };
  for (const std::vector<std::string> &c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    std::vector<std::string> args = c;
    args.insert(args.begin() + 1, {"-p", "-"});
    Child x;
    ASSERT_TRUE(x.Start(XferArgv(args), dir.Path(), kLimit, pty.slave(), pty.slave()));
    for (int typed = 0; typed < 50 && x.Running(); ++typed) {
      Put(std::string(5, '\x18'));
      WaitUntil([&] { return !x.Running(); }, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(x.Wait(), 1) << x.Err();
    EXPECT_NE(x.Err().find("Cancelled by other end (-309)"), std::string::npos) << x.Err();
  }
}

// --wait bounds the start of every receive, batch or XMODEM, and a receive
// that nothing reached leaves nothing behind (no empty FILE.part).
TEST_F(XferEveryday, AReceiveWithoutASenderGivesUp) {
  ASSERT_EQ(::mkdir(dir.File("in").c_str(), 0700), 0);
  const std::vector<std::vector<std::string>> cases = {{"-y", "--dir", "in"}, {"in/f.bin"}};
  for (const std::vector<std::string> &c : cases) {
    SCOPED_TRACE(c[0]);
    std::vector<std::string> args = {"receive", "--wait", "1", "--report", "r.json"};
    args.insert(args.end(), c.begin(), c.end());
    Child x;
    StartDevice(x, args);
    EXPECT_EQ(x.Wait(), 1) << x.Err();
    EXPECT_NE(x.Err().find("no sender began within 1 s"), std::string::npos) << x.Err();
    EXPECT_EQ(Report("r.json")["ports"][0]["status"], BLK_ERR_TIMED_OUT);
    EXPECT_TRUE(ListFolder(dir.File("in")).empty()) << ListFolder(dir.File("in")).size();
  }
}

TEST_F(XferEveryday, StripPadCutsTheFillerOfTheLastBlockOnly) {
  // The file ends in 0x1A bytes of its own, in the block before the last.
  std::vector<uint8_t> data = PatternBytes(300, 4);
  for (size_t i = 120; i < 128; ++i) data[i] = 0x1A;
  data[299] = 'z';
  ASSERT_TRUE(WriteFileBytes(dir.File("in.bin"), data));
  for (bool strip : {false, true}) {
    ::unlink(dir.File("out.bin").c_str());
    Child tx, rx;
    StartStdio(tx, {"send", "in.bin"});
    std::vector<std::string> args = {"receive", "out.bin"};
    if (strip) args.insert(args.begin() + 1, "--strip-pad");
    StartDevice(rx, args);
    EXPECT_EQ(tx.Wait(), 0) << tx.Err();
    EXPECT_EQ(rx.Wait(), 0) << rx.Err();
    std::vector<uint8_t> out;
    ASSERT_TRUE(ReadFileBytes(dir.File("out.bin"), &out));
    EXPECT_EQ(out.size(), strip ? 300u : 384u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  }
}

TEST_F(XferEveryday, BatchFilesKeepTheirDatesAndARefusedOneIsNotReceived) {
  auto data = PatternBytes(3000, 5);
  ASSERT_TRUE(WriteFileBytes(dir.File("dated.bin"), data));
  struct timespec times[2] = {{0, UTIME_OMIT}, {kMtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("dated.bin").c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(dir.File("dated.bin").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir(dir.File("in").c_str(), 0700), 0);
  const mode_t mask = ::umask(022);
  struct Case {
    std::vector<std::string> sendExtra;
    bool dated;
  } cases[] = {{{}, true}, {{"--no-times"}, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dated ? "with times" : "--no-times");
    ::unlink(dir.File("in/dated.bin").c_str());
    Child tx, rx;
    std::vector<std::string> send = {"send", "-y"};
    send.insert(send.end(), c.sendExtra.begin(), c.sendExtra.end());
    send.push_back("dated.bin");
    StartStdio(tx, send);
    StartDevice(rx, {"receive", "-y", "--dir", "in"});
    EXPECT_EQ(tx.Wait(), 0) << tx.Err();
    EXPECT_EQ(rx.Wait(), 0) << rx.Err();
    struct stat st;
    ASSERT_EQ(::stat(dir.File("in/dated.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime == kMtime, c.dated);
    EXPECT_EQ(st.st_mode & 0777, c.dated ? 0640u : 0644u);
  }
  // Once more: the name is taken, and the file is refused, not received.
  Child tx, rx;
  StartStdio(tx, {"send", "-y", "dated.bin"});
  StartDevice(rx, {"receive", "-y", "--dir", "in"});
  EXPECT_EQ(tx.Wait(), 0) << tx.Err();
  EXPECT_EQ(rx.Wait(), 1) << rx.Err();
  const std::string err = rx.Err();
  EXPECT_NE(err.find("refused the received file"), std::string::npos) << err;
  EXPECT_EQ(err.find("received dated.bin"), std::string::npos) << err;
  EXPECT_NE(err.find("received 0 files, refused 1"), std::string::npos) << err;
  ::umask(mask);
}

// Twelve names of 100 characters come to 1211 as one list, more than the
// engine's start call takes: the batch goes all the same, file by file.
TEST_F(XferEveryday, ABatchWhoseNamesComeToMoreThan1023CharactersArrivesWhole) {
  ASSERT_EQ(::mkdir(dir.File("in").c_str(), 0700), 0);
  std::vector<std::string> send = {"send", "-y", "-k"};
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(std::string(98, 'n') + std::to_string(10 + i));
    ASSERT_TRUE(WriteFileBytes(
        dir.File(names.back()),
        PatternBytes(700 + 300 * static_cast<size_t>(i), static_cast<uint32_t>(i + 1))));
    send.push_back(names.back());
  }
  Child tx, rx;
  StartStdio(tx, send);
  StartDevice(rx, {"receive", "-y", "--dir", "in"});
  EXPECT_EQ(tx.Wait(), 0) << tx.Err();
  EXPECT_EQ(rx.Wait(), 0) << rx.Err();
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> arrived;
    ASSERT_TRUE(ReadFileBytes(dir.File("in/" + names[i]), &arrived)) << names[i];
    EXPECT_EQ(arrived,
              PatternBytes(700 + 300 * static_cast<size_t>(i), static_cast<uint32_t>(i + 1)))
        << names[i];
  }
}

}  // namespace
