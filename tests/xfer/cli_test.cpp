// Usage errors and exit statuses of the real binary, without any line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program_version.h"
#include "peer_process.h"
#include "xfer_process.h"

using xfer_test::RunXfer;
using xfer_test::TempDir;
using xfer_test::WriteFileBytes;

namespace {

// Each test gets a fresh scratch folder holding one ordinary file, one folder and one FIFO, and
// runs the built program with that folder as its working directory. This is why the argument lists
// can use bare names such as a.bin. No case needs a device or a peer, as each one ends before a
// transfer completes.
class XferCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(WriteFileBytes(dir.File("a.bin"), {1, 2, 3}));
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);
    // Nothing ever opens the other end of this FIFO, so a plain blocking open of it would hang.
    // The cases that name it therefore need the program to look at the file's type first.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  }
  TempDir dir;
};

// The arguments leave out the program's name. The batch test below stores only file names here and
// puts the subcommand and its options in front itself.
struct UsageCase {
  std::vector<std::string> args;
  const char *message;  // part of what standard error must say
};

TEST_F(XferCli, ProblemsFoundBeforeATransferExitWith2) {
  ASSERT_TRUE(WriteFileBytes(dir.File("with,comma"), {1}));
  ASSERT_TRUE(WriteFileBytes(dir.File("drive:"), {1}));
  std::vector<std::string> ports21 = {"send"};
  for (int i = 0; i < 21; ++i) ports21.insert(ports21.end(), {"-p", "sim://p" + std::to_string(i)});
  ports21.push_back("a.bin");
  const UsageCase cases[] = {
      {{}, "subcommand"},
      {{"bogus"}, ""},
      {{"send", "a.bin"}, "--port"},
      {{"send", "-p", "sim://x", "--no-such-option", "a.bin"}, "no-such-option"},
      {{"send", "-p", "sim://x", "missing.bin"}, "missing.bin"},
      {{"send", "-p", "sim://x", "folder"}, "not a regular file"},
      {{"send", "-p", "sim://x", "a.bin", "a.bin"}, "--ymodem"},
      {{"send", "-y", "-p", "sim://x", "with,comma"}, "comma"},
      {{"send", "-y", "-p", "sim://x", "drive:"}, "nothing to announce"},
      {{"send", "-p", "sim://x", std::string(1024, 'n')}, "at most 1023"},
      {ports21, "at most 20"},
      {{"send", "-p", "-", "-p", "-", "a.bin"}, "once"},
      {{"send", "-p", "-", "--report", "-", "a.bin"}, "standard output"},
      {{"send", "-p", "sim://x", "--burst", "1024", "a.bin"}, "--burst"},
      {{"send", "-p", "sim://x", "--wait-factor", "11", "a.bin"}, "--wait-factor"},
      {{"send", "-p", "sim://x", "--pad", "^", "a.bin"}, "not a byte"},
      {{"send", "-p", "sim://x", "--pad", "256", "a.bin"}, "not a byte"},
      {{"receive", "-p", "sim://x"}, "--ymodem"},
      {{"receive", "-p", "sim://x", "a.bin"}, "a.bin exists (--overwrite replaces it"},
      {{"receive", "-p", "sim://x", "fifo"}, "fifo: not a regular file"},
      {{"receive", "-p", "sim://x", "--overwrite", "folder"}, "folder: not a regular file"},
      {{"receive", "-p", "sim://x", "missing/out.bin"}, "missing"},
      {{"receive", "-y", "-p", "sim://x", "--dir", "folder", "out.bin"}, "--dir"},
      {{"send", "-y", "-p", "sim://x", std::string(126, 'n')}, "too long for a batch header"},
      {{"send", "-p", "sim://x", "--report", "missing/r.json", "a.bin"}, "missing/r.json"},
      {{"receive", "-p", "sim://x", "--report", "folder", "out.bin"}, "--report folder"},
      {{"capture", "-p", "sim://x", "--report", "missing/r.json", "out.txt"}, "missing/r.json"},
      {{"demo", "--report", "missing/r.json"}, "missing/r.json"},
      {{"capture", "-p", "sim://x", "missing/out.txt"}, "missing/out.txt"},
      {{"capture", "-p", "sim://x", "fifo"}, "fifo: not a regular file"},
      {{"demo", "--flip", "nan"}, "--flip"},
      {{"receive", "-y", "-p", "sim://x", "--overwrite", "--rename"}, "excludes"},
      {{"receive", "-y", "-p", "sim://x", "--dir", "missing"}, "missing"},
      {{"receive", "-y", "-p", "sim://x", "--dir", "a.bin"}, "not a folder"},
      {{"text-send", "-p", "sim://x", "-p", "sim://y", "a.bin"}, "one --port"},
      {{"capture", "-p", "sim://x", "-p", "sim://y", "out.txt"}, "one --port"},
      {{"text-send", "-p", "sim://x", "--char-delay", "1024", "a.bin"}, "--char-delay"},
      {{"text-send", "-p", "sim://x", "missing.txt"}, "missing.txt"},
      {{"send", "-p", "/no/such/device", "a.bin"}, "/no/such/device: cannot open"},
      {{"receive", "-p", "socket://", "out.bin"}, "cannot open"},
      {{"demo", "--pairs", "11"}, "--pairs"},
      {{"demo", "--fault", "3:cut=10"}, "PAIR"},
      {{"demo", "missing.bin"}, "missing.bin"},
  };
  ASSERT_TRUE(WriteFileBytes(dir.File(std::string(126, 'n')), {1, 2}));
  for (const UsageCase &c : cases) {
    std::string err, out;
    std::string shown;
    for (const auto &a : c.args) shown += a.substr(0, 40) + " ";
    EXPECT_EQ(RunXfer(c.args, dir.Path(), &err, &out), 2) << shown << "\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << shown << "\n" << err;
    EXPECT_EQ(out, "") << shown;
  }
}

TEST_F(XferCli, SendAndDemoRefuseTheSameBatchesWithTheSameWords) {
  // Same last component as a.bin but in another folder: the two paths differ, yet the batch would
  // announce both as a.bin.
  ASSERT_TRUE(WriteFileBytes(dir.File("folder/a.bin"), {4}));
  ASSERT_TRUE(WriteFileBytes(dir.File("with,comma"), {1}));
  ASSERT_TRUE(WriteFileBytes(dir.File("drive:"), {1}));
  const UsageCase batches[] = {
      {{"a.bin", "folder/a.bin"}, "xfer: folder/a.bin: two files of the batch have this name\n"},
      {{"a.bin", "drive:"}, "xfer: drive:: a name ending in ':' or a backslash leaves nothing"},
      {{"with,comma"}, "xfer: with,comma: a name with a comma cannot go into a batch\n"},
  };
  for (const UsageCase &b : batches) {
    // Only send is given a port; demo must reach the same refusal without one.
    std::vector<std::string> send = {"send", "-y", "-p", "sim://x"}, demo = {"demo", "-q"};
    send.insert(send.end(), b.args.begin(), b.args.end());
    demo.insert(demo.end(), b.args.begin(), b.args.end());
    std::string sendErr, demoErr;
    EXPECT_EQ(RunXfer(send, dir.Path(), &sendErr), 2) << b.args[0] << "\n" << sendErr;
    EXPECT_EQ(RunXfer(demo, dir.Path(), &demoErr), 2) << b.args[0] << "\n" << demoErr;
    // rfind with position 0 matches only at the very start, so nothing may be printed before the
    // message. The drive: entry gives just the beginning of its line.
    EXPECT_EQ(sendErr.rfind(b.message, 0), 0u) << sendErr;
    // Comparing the whole texts also covers the part of a message that the table leaves out.
    EXPECT_EQ(demoErr, sendErr);
  }
}

TEST_F(XferCli, AFileOf2GiBOrMoreIsRefused) {
  int fd = open(dir.File("huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // 2147483648 is 2^31, one more than the largest signed 32-bit value, so this is the smallest
  // size that must be refused.
  ASSERT_EQ(ftruncate(fd, 2147483648LL), 0);  // sparse: takes no space
  close(fd);
  // The limit has to hold for a batch and for a single-file send alike.
  for (const char *mode : {"-y", "-k"}) {
    std::string err;
    EXPECT_EQ(RunXfer({"send", mode, "-p", "sim://x", "huge.bin"}, dir.Path(), &err), 2) << mode;
    EXPECT_NE(err.find("2 GiB"), std::string::npos) << err;
  }
}

TEST_F(XferCli, WithPortDashStandardOutputCarriesOnlyTheProtocol) {
  // A silent peer on standard input: the receiver sends start characters
  // until SIGTERM ends it. Everything the program says goes to standard
  // error; standard output holds only start characters and the cancel.
  int in[2];
  // The test keeps the write end open and writes nothing to it, so the receiver sees silence. If
  // it were closed early, the receiver would read end of file instead.
  ASSERT_EQ(pipe(in), 0);
  xfer_test::Child x;
  ASSERT_TRUE(x.Start(xfer_test::XferArgv({"receive", "-p", "-", "--timeout-unit", "20",
                                           "--wait-factor", "1", "out.bin"}),
                      dir.Path(), std::chrono::seconds(20), in[0]));
  close(in[0]);
  // Let a few start characters go out first.
  xfer_test::WaitUntil([&] { return x.Out().size() >= 3 || !x.Running(); },
                       std::chrono::seconds(10), std::chrono::milliseconds(5));
  x.Signal(SIGTERM);
  // 143 is 128 + 15, the usual status for an end by SIGTERM. The cancel expected below also shows
  // that the program still writes to the line after the signal arrives.
  EXPECT_EQ(x.Wait(), 143) << x.Err();
  close(in[1]);
  std::string out = x.Out();
  EXPECT_GE(out.size(), 3u);
  // The argument is a set of two characters, 'C' and CAN (0x18), so a single byte of any message
  // on standard output fails here.
  EXPECT_EQ(out.find_first_not_of("C\x18"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 8), std::string(8, '\x18'));
  EXPECT_NE(x.Err().find("-: "), std::string::npos) << x.Err();
}

TEST_F(XferCli, HelpAndVersionExitWith0) {
  std::string out;
  const std::string version = std::string("xfer ") + XFER_VERSION + "\n";
  // The last list lacks an output file, yet must succeed: the version is answered before the other
  // arguments are judged.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                        {"-V"},
                                        {"send", "--version"},
                                        {"receive", "-p", "x", "-V"}}) {
    EXPECT_EQ(RunXfer(args, dir.Path(), nullptr, &out), 0) << args[0];
    EXPECT_EQ(out, version) << args[0];
  }
  for (const char *cmd : {"send", "receive", "text-send", "capture", "demo", "ports"}) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{cmd, "--help"}, std::vector<std::string>{"help", cmd}}) {
      EXPECT_EQ(RunXfer(args, dir.Path(), nullptr, &out), 0) << cmd;
      EXPECT_NE(out.find(std::string("Usage: xfer ") + cmd), std::string::npos) << out;
      std::istringstream lines(out);
      // Help has to fit a terminal of 80 columns, so each line is measured without its newline.
      for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << cmd << ": " << line;
    }
  }
  EXPECT_EQ(RunXfer({"help"}, dir.Path(), nullptr, &out), 0);
  EXPECT_NE(out.find("Subcommands:"), std::string::npos) << out;
}

// Where an option stands in a help text (npos when it is not there).
size_t At(const std::string &help, const std::string &option) { return help.find("  " + option); }

TEST_F(XferCli, HelpPutsWhatMattersFirstAndOffersOnlyWhatTheCommandUses) {
  std::string send, receive;
  ASSERT_EQ(RunXfer({"send", "--help"}, dir.Path(), nullptr, &send), 0);
  ASSERT_EQ(RunXfer({"receive", "--help"}, dir.Path(), nullptr, &receive), 0);
  const std::vector<std::string> first = {"-p,--port", "-k,--1k",    "-y,--ymodem", "-b,--baud",
                                          "--report",  "-q,--quiet", "-v,--verbose"};
  // Comparing neighbours is enough to fix the whole order. An option missing before the last place
  // yields npos, the largest size_t, and fails as the left side of the next pair.
  for (size_t i = 1; i < first.size(); ++i)
    EXPECT_LT(At(send, first[i - 1]), At(send, first[i])) << first[i];
  // This must stop the test when the heading is absent, since npos as the boundary would let the
  // next comparison pass for nothing.
  const size_t engine = send.find("Engine settings:");
  ASSERT_NE(engine, std::string::npos) << send;
  // Besides the order, this catches a missing -v, which the loop above would accept because npos
  // is greater than any position.
  EXPECT_LT(At(send, "-v,--verbose"), engine);
  for (const char *o : {"--timeout-unit", "--startup-timeout", "--burst", "--pad", "--debug"})
    EXPECT_GT(At(send, o), engine) << o;
  for (const char *o : {"--pad", "--burst", "--burst-sleep", "--startup-timeout", "--1k"})
    EXPECT_EQ(At(receive, o), std::string::npos) << o;
  // The blank after "--wait" keeps "--wait-factor" from matching in its place, as At finds any
  // option that begins with the given text.
  for (const char *o : {"--wait ", "--strip-pad", "--checksum", "--dir", "--wait-factor"})
    EXPECT_NE(At(receive, o), std::string::npos) << o;
}

TEST_F(XferCli, HabitsFromOtherToolsGetAHint) {
  const UsageCase cases[] = {
      {{"sned", "-p", "x", "a.bin"}, "unknown command 'sned'; did you mean 'send'?"},
      {{"rx", "out.bin"}, "did you mean 'receive'?"},
      {{"recieve"}, "did you mean 'receive'?"},
      {{"rz", "-p", "x"}, "did you mean 'receive -z'?"},
      {{"sz", "a.bin"}, "did you mean 'send -z'?"},
      {{"receive", "-z", "--checksum", "-p", "sim://x"}, "ZMODEM checks with CRC-32"},
      {{"receive", "-y", "--resume", "-p", "sim://x"}, "--resume requires"},
      {{"send", "-z", "-y", "-p", "sim://x", "a.bin"}, "excludes"},
      {{"receive", "-z", "-p", "sim://x", "out.bin"}, "give --dir DIR, not FILE"},
      {{"receive", "-c", "-p", "sim://x", "out.bin"}, "--checksum"},
      {{"receive", "-yc", "-p", "sim://x"}, "CRC-16"},
      {{"send", "-b", "a.bin", "-p", "sim://x"}, "-b is the rate here"},
      {{"send", "-b", "fw", "-p", "sim://x", "a.bin"}, "-b is the rate here"},
      {{"send", "-b", "115k", "-p", "sim://x", "a.bin"}, "115k: did you mean 115200?"},
      {{"send", "-b", "9600x", "-p", "sim://x", "a.bin"}, "9600x: did you mean 9600?"},
      {{"send", "-b", "-5", "-p", "sim://x", "a.bin"}, "-5: not a rate"},
      {{"send", "--prot", "sim://x", "a.bin"}, "unknown option '--prot'; did you mean '--port'?"},
      {{"send", "-p", "sim://x", "--verbos", "a.bin"}, "did you mean '--verbose'?"},
      {{"send", "--1K", "-p", "sim://x", "a.bin"}, "did you mean '--1k'?"},
      {{"send", "-Yp", "sim://x", "a.bin"}, "unknown option '-Y'; did you mean '-y'?"},
      {{"send", "-p", "sim://x", "-J", "a.bin"}, "unknown option '-J' (xfer send --help"},
      {{"text-send", "--char-dely=3", "-p", "sim://x", "a.bin"}, "did you mean '--char-delay'?"},
      {{"send", "-p", "null", "a.bin"}, "did you mean /dev/null?"},
      {{"send", "-p", "ttyNOSUCH0", "a.bin"}, "given by its path, such as /dev/ttyNOSUCH0"},
      {{"help", "bogus"}, "unknown command 'bogus'"},
      {{"receive", "-y", "--strip-pad", "-p", "sim://x"}, "--strip-pad is for XMODEM"},
      {{"text-send", "-p", "sim://x", "--map", "lf-to-cr,lf-to-crlf", "a.bin"}, "two maps for LF"},
      {{"text-send", "-p", "sim://x", "--map", "crlf", "a.bin"}, "'crlf' is no map"},
  };
  for (const UsageCase &c : cases) {
    std::string err;
    EXPECT_EQ(RunXfer(c.args, dir.Path(), &err), 2) << c.args[0] << "\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
  }
}

}  // namespace
