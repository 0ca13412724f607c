// Two xfer processes over one pseudo-terminal: one on the slave device, the
// other with --port - on the master as its standard input and output.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

// Every child started in this file gets this same limit, so neither end of a transfer is given
// less time than its peer.
constexpr auto kLimit = std::chrono::seconds(30);

// Google Test builds a new fixture for each test, so no files or terminal state carry over between
// tests. Loops inside one test do share both. Children run in the temporary folder, which is why
// the bare names in their arguments and dir.File(name) mean the same file.
class XferPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(pty.ok());
  }

  // Starts xfer on the slave device of the pty.
  void StartDevice(Child &c, std::vector<std::string> args, int stderrFd = -1) {
    // args[0] must be the command: the port option goes right after it, so {"send", "in.bin"}
    // becomes {"send", "-p", path, "in.bin"}. args is a copy, which leaves the case tables of the
    // callers unchanged.
    args.insert(args.begin() + 1, {"-p", pty.path()});
    // A fatal assertion leaves only this helper, not the test that called it, so after a failed
    // start the test still runs on to its Wait() checks.
    ASSERT_TRUE(c.Start(XferArgv(args), dir.Path(), kLimit, -1, -1, stderrFd));
  }
  // Starts xfer with --port -, its standard input and output the master.
  void StartStdio(Child &c, std::vector<std::string> args, int stderrFd = -1) {
    args.insert(args.begin() + 1, {"-p", "-"});
    // The master is one two-way descriptor, so it serves as both input and output; data and
    // acknowledgements pass through it in opposite directions.
    ASSERT_TRUE(c.Start(XferArgv(args), dir.Path(), kLimit, pty.master(), pty.master(), stderrFd));
  }

  // Returns the bytes it wrote, to be compared with what arrives. The check is EXPECT because a
  // fatal assertion cannot be used in a function that returns a value; the same holds for Read.
  std::vector<uint8_t> Make(const std::string &name, size_t size, uint32_t seed) {
    auto bytes = PatternBytes(size, seed);
    EXPECT_TRUE(WriteFileBytes(dir.File(name), bytes));
    return bytes;
  }
  std::vector<uint8_t> Read(const std::string &name) {
    std::vector<uint8_t> v;
    EXPECT_TRUE(ReadFileBytes(dir.File(name), &v)) << name;
    return v;
  }
  std::vector<std::string> Entries(const std::string &sub) { return ListFolder(dir.File(sub)); }

  TempDir dir;
  // Raw mode matters for binary blocks: a terminal in its usual mode would translate line ends and
  // act on control bytes such as 0x1A.
  PtyPair pty{PtyMode::kRaw};
};

struct XmodemCase {
  const char *title;
  std::vector<std::string> sendArgs, receiveArgs;
  bool senderOnStdio;
  size_t size;
};

TEST_F(XferPair, XmodemBothWaysAndBothChecks) {
  // 1000 bytes take eight blocks of 128, 1024 in all, so 24 fill bytes follow the data. 5000 bytes
  // grow to 5120 in the same way, while 3072 is exactly three blocks of 1024 and needs no fill.
  const XmodemCase cases[] = {
      {"crc, 128", {"send", "in.bin"}, {"receive", "out.bin"}, false, 1000},
      {"checksum, 1k", {"send", "-k", "in.bin"}, {"receive", "--checksum", "out.bin"}, true, 5000},
      {"crc, 1k, sender on the device",
       {"send", "--1k", "in.bin"},
       {"receive", "out.bin"},
       false,
       3072},
  };
  for (const XmodemCase &c : cases) {
    // The size doubles as the seed, so each case sends different content under the same name.
    auto data = Make("in.bin", c.size, static_cast<uint32_t>(c.size));
    ::unlink(dir.File("out.bin").c_str());  // an existing FILE is kept unless asked
    Child tx, rx;
    // Swapping the ends shows that either role works on the device as well as over standard input
    // and output.
    if (c.senderOnStdio) {
      StartStdio(tx, c.sendArgs);
      StartDevice(rx, c.receiveArgs);
    } else {
      StartDevice(tx, c.sendArgs);
      StartStdio(rx, c.receiveArgs);
    }
    EXPECT_EQ(tx.Wait(), 0) << c.title << tx.Err();
    EXPECT_EQ(rx.Wait(), 0) << c.title << rx.Err();
    auto got = Read("out.bin");
    // XMODEM carries no size: the last block is filled with 0x1A.
    ASSERT_GE(got.size(), data.size()) << c.title;
    EXPECT_EQ(got.size() % 128, 0u) << c.title;
    // Compares only the first data.size() bytes; the size assertion above keeps this from reading
    // past the end of got.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin())) << c.title;
    // Fatal, so a bad tail is reported once and not for every byte of it.
    for (size_t i = data.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0x1A) << c.title;
  }
}

// YMODEM sends each file's size ahead of its data, so the received files are compared whole,
// length included. Neither 70000 nor 333 is a multiple of 128, so fill bytes left at the end would
// fail the test.
TEST_F(XferPair, YmodemBatchLandsExactlyAndReportsEveryFile) {
  auto a = Make("a.bin", 70000, 1);
  auto b = Make("b.txt", 333, 2);
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  Child tx, rx;
  StartDevice(tx, {"send", "-y", "-k", "--report", "send.json", "a.bin", "b.txt"});
  StartStdio(rx, {"receive", "-y", "--dir", "in", "--report", "receive.json"});
  ASSERT_EQ(tx.Wait(), 0) << tx.Err();
  ASSERT_EQ(rx.Wait(), 0) << rx.Err();
  EXPECT_EQ(Read("in/a.bin"), a);
  EXPECT_EQ(Read("in/b.txt"), b);
  EXPECT_EQ(Entries("in"), (std::vector<std::string>{"a.bin", "b.txt"}))
      << "no staging folder is left";

  // Parsed only after both processes have exited, when the reports are complete. Text that is not
  // JSON makes parse throw, which fails the test.
  auto r = nlohmann::json::parse(ReadText(dir.File("receive.json")));
  EXPECT_EQ(r["report_version"], 1);
  EXPECT_EQ(r["command"], "receive");
  EXPECT_EQ(r["exit_status"], 0);
  ASSERT_EQ(r["ports"].size(), 1u);
  const auto &p = r["ports"][0];
  EXPECT_EQ(p["device"], "-");
  EXPECT_EQ(p["direction"], "receive");
  EXPECT_EQ(p["status"], 0);
  EXPECT_EQ(p["status_text"], "OK");
  ASSERT_EQ(p["files"].size(), 2u);
  EXPECT_EQ(p["files"][0]["name"], "a.bin");
  EXPECT_EQ(p["files"][0]["size"], 70000);
  EXPECT_EQ(p["files"][0]["bytes"], 70000);
  // The name is the one the sender gave; saved_as also carries the folder from --dir.
  EXPECT_EQ(p["files"][0]["saved_as"], "in/a.bin");
  EXPECT_EQ(p["files"][1]["name"], "b.txt");
  EXPECT_EQ(p["files"][1]["bytes"], 333);
  // Elapsed time differs from run to run, so here only the presence of the fields is checked.
  for (const char *key : {"seconds", "errors", "status", "status_text"})
    EXPECT_TRUE(p["files"][1].contains(key)) << key;

  auto s = nlohmann::json::parse(ReadText(dir.File("send.json")));
  const auto &sp = s["ports"][0];
  // Each report names the port as its own process was given it: the slave's path here, "-" in the
  // receiver's.
  EXPECT_EQ(sp["device"], pty.path());
  EXPECT_EQ(sp["direction"], "send");
  ASSERT_EQ(sp["files"].size(), 2u);
  EXPECT_EQ(sp["files"][0]["bytes"], 70000);
  EXPECT_EQ(sp["files"][1]["bytes"], 333);
  EXPECT_EQ(sp["files"][1]["sent"], true);
}

struct CollisionCase {
  const char *title;
  std::vector<std::string> extra;
  int exitStatus;
  std::vector<std::string> entries;
  const char *message;
};

// The refusal of one file must not end the batch: in the default case the receiver exits with 1,
// yet b.txt still arrives and the sender exits with 0.
TEST_F(XferPair, ABatchNeverDestroysAnExistingFileUnlessAsked) {
  const CollisionCase cases[] = {
      {"default", {}, 1, {"a.bin", "b.txt"}, "kept the existing"},
      {"--overwrite", {"--overwrite"}, 0, {"a.bin", "b.txt"}, ""},
      {"--rename", {"--rename"}, 0, {"a.bin", "a.bin.1", "b.txt"}, "stored as a.bin.1"},
  };
  auto a = Make("a.bin", 2000, 5);
  auto b = Make("b.txt", 100, 6);
  for (const CollisionCase &c : cases) {
    // Each case gets its own folder, so one case's results cannot collide with the next: substr(2)
    // drops the dashes, and "--rename" gives "in-rename".
    std::string in = std::string("in-") + (c.extra.empty() ? "default" : c.extra[0].substr(2));
    ASSERT_EQ(mkdir(dir.File(in).c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileBytes(dir.File(in + "/a.bin"), {'o', 'l', 'd'}));
    Child tx, rx;
    StartDevice(tx, {"send", "-y", "a.bin", "b.txt"});
    std::vector<std::string> args = {"receive", "-y", "--dir", in};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    StartStdio(rx, args);
    EXPECT_EQ(tx.Wait(), 0) << c.title << tx.Err();
    EXPECT_EQ(rx.Wait(), c.exitStatus) << c.title << rx.Err();
    EXPECT_NE(rx.Err().find(c.message), std::string::npos) << c.title << rx.Err();
    EXPECT_EQ(Entries(in), c.entries) << c.title;
    EXPECT_EQ(Read(in + "/b.txt"), b) << c.title;
    std::vector<uint8_t> old = {'o', 'l', 'd'};
    if (c.extra.empty()) {
      EXPECT_EQ(Read(in + "/a.bin"), old);
    } else if (c.extra[0] == "--overwrite") {
      EXPECT_EQ(Read(in + "/a.bin"), a);
    }
    if (!c.extra.empty() && c.extra[0] == "--rename") {
      EXPECT_EQ(Read(in + "/a.bin"), old);
      // The old file keeps its name and the newcomer takes the suffix, not the other way round.
      EXPECT_EQ(Read(in + "/a.bin.1"), a);
    }
  }
}

TEST_F(XferPair, TextSendAndCapture) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\twith a tab\r\n";
  ASSERT_TRUE(WriteFileBytes(dir.File("in.txt"), std::vector<uint8_t>(text.begin(), text.end())));
  Child tx, rx;
  // The receiver starts first here. Its ^Z and the sender's 0x1a are two spellings of the same end
  // byte.
  StartDevice(rx, {"capture", "--end", "^Z", "--first-wait", "10", "--idle", "5", "--echo",
                   "--report", "cap.json", "out.txt"});
  // A capture starts by clearing its receive queue: send only once it has
  // (FILE itself appears with the first byte).
  ASSERT_TRUE(WaitUntil(
      [&] { return !rx.Running() || rx.CaptureHasBegun(dir.Path(), "out.txt", pty.path()); },
      std::chrono::seconds(10)));
  EXPECT_NE(::access(dir.File("out.txt").c_str(), F_OK), 0) << "FILE waits for the first byte";
  // The wait above also ends when the receiver exits early; this tells that apart from a capture
  // that has begun.
  ASSERT_TRUE(rx.Running()) << rx.Err();
  StartStdio(tx, {"text-send", "--end", "0x1a", "in.txt"});
  EXPECT_EQ(tx.Wait(), 0) << tx.Err();
  EXPECT_EQ(rx.Wait(), 0) << rx.Err();
  // An exact match: tabs and CR LF pairs arrive unchanged, and the end byte is not stored.
  EXPECT_EQ(ReadText(dir.File("out.txt")), text);
  // rfind with position 0 tests for a prefix: it returns 0 only if the name starts with it.
  for (const std::string &n : ListFolder(dir.Path()))
    EXPECT_NE(n.rfind(".out.txt.xfer-capture-", 0), 0u) << "the private file became FILE: " << n;
  // The engine keeps five lines; some of the echo gets through, tabs intact.
  EXPECT_NE(rx.Err().find("\twith a tab"), std::string::npos) << "echo on standard error";
  auto r = nlohmann::json::parse(ReadText(dir.File("cap.json")));
  EXPECT_EQ(r["command"], "capture");
  EXPECT_EQ(r["ports"][0]["files"][0]["bytes"], text.size());
}

TEST_F(XferPair, ProgressIsLiveOnATerminalPlainInAFileAndAbsentWhenQuiet) {
  Make("a.bin", 12000, 7);
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  PtyPair errPty{PtyMode::kRaw};  // the receiver's standard error is a terminal
  ASSERT_TRUE(errPty.ok());
  struct winsize ws = {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ioctl(errPty.slave(), TIOCSWINSZ, &ws);
  PtyReader screen(errPty.master());
  // A terminal that moves the cursor, whatever TERM this run has (CI's may be
  // dumb or none); each test runs in a process of its own.
  ::setenv("TERM", "xterm", 1);
  {
    Child tx, rx;
    // A slow line rate keeps the transfer on screen for a few redraws.
    StartDevice(tx, {"send", "-y", "-k", "--burst-sleep", "100", "--burst", "512", "a.bin"});
    StartStdio(rx, {"receive", "-y", "--dir", "in"}, errPty.slave());
    ASSERT_EQ(tx.Wait(), 0) << tx.Err();
    ASSERT_EQ(rx.Wait(), 0);
  }
  // What the receiver drew may still be on its way through the terminal.
  auto drawn = [&] {
    const std::string t = screen.Text();
    return t.find("\x1b[K") != std::string::npos && t.find("a.bin  [") != std::string::npos &&
           t.find('%') != std::string::npos;
  };
  WaitUntil(drawn, std::chrono::seconds(5));
  std::string live = screen.Text();
  EXPECT_NE(live.find("\x1b[K"), std::string::npos) << live;
  EXPECT_NE(live.find("a.bin  ["), std::string::npos) << live;
  EXPECT_NE(live.find("%"), std::string::npos) << live;

  Child tx, rx;
  StartStdio(tx, {"send", "-y", "a.bin"});  // standard error to a file
  StartDevice(rx, {"receive", "-q", "-y", "--dir", "in", "--overwrite"});
  ASSERT_EQ(tx.Wait(), 0) << tx.Err();
  ASSERT_EQ(rx.Wait(), 0) << rx.Err();
  EXPECT_EQ(tx.Err().find('\x1b'), std::string::npos) << tx.Err();
  EXPECT_EQ(tx.Err().find('\r'), std::string::npos) << tx.Err();
  EXPECT_NE(tx.Err().find("sent a.bin: 11.7 KiB"), std::string::npos) << tx.Err();
  EXPECT_EQ(rx.Err(), "");
}

}  // namespace

namespace {

TEST(XferPorts, EachPortReceivesUnderItsOwnName) {
  TempDir dir;
  PtyPair one{PtyMode::kRaw}, two{PtyMode::kRaw};
  ASSERT_TRUE(dir.Ok() && one.ok() && two.ok());
  // Both sizes are multiples of 128, so XMODEM adds no fill and the files can be compared whole.
  // Different seeds and sizes would expose data stored under the wrong port's name.
  auto a = PatternBytes(2048, 21), b = PatternBytes(1024, 22);
  ASSERT_TRUE(WriteFileBytes(dir.File("a.bin"), a));
  ASSERT_TRUE(WriteFileBytes(dir.File("b.bin"), b));
  Child rx, txA, txB;
  ASSERT_TRUE(rx.Start(
      XferArgv({"receive", "-p", one.path(), "-p", two.path(), "--report", "r.json", "out.bin"}),
      dir.Path(), kLimit));
  ASSERT_TRUE(txA.Start(XferArgv({"send", "-p", "-", "a.bin"}), dir.Path(), kLimit, one.master(),
                        one.master()));
  ASSERT_TRUE(txB.Start(XferArgv({"send", "-p", "-", "b.bin"}), dir.Path(), kLimit, two.master(),
                        two.master()));
  EXPECT_EQ(txA.Wait(), 0) << txA.Err();
  EXPECT_EQ(txB.Wait(), 0) << txB.Err();
  EXPECT_EQ(rx.Wait(), 0) << rx.Err();
  // For /dev/pts/7 this gives "out.bin.pts_7": the slash inside the device name becomes an
  // underscore.
  auto name = [](const PtyPair &p) {
    return "out.bin.pts_" + p.path().substr(p.path().rfind('/') + 1);
  };
  std::vector<uint8_t> got;
  ASSERT_TRUE(ReadFileBytes(dir.File(name(one)), &got)) << rx.Err();
  EXPECT_EQ(got, a);
  ASSERT_TRUE(ReadFileBytes(dir.File(name(two)), &got)) << rx.Err();
  EXPECT_EQ(got, b);
  EXPECT_NE(rx.Err().find("2 ports: 2 succeeded, 0 failed"), std::string::npos) << rx.Err();
  auto r = nlohmann::json::parse(ReadText(dir.File("r.json")));
  ASSERT_EQ(r["ports"].size(), 2u);
  // Entry 1 is the second -p, so the report keeps the order of the command line.
  EXPECT_EQ(r["ports"][1]["files"][0]["saved_as"], name(two));
}

}  // namespace
