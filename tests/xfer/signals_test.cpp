// Signals through the program, in the middle of a batch receive from a
// scripted sender on a pty: SIGTERM twice (to the process, then its group,
// as timeout(1) sends it), SIGHUP, Ctrl-C twice, and SIGKILL, whose
// staging folder the next run in that folder reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lines_io.h"
#include "peer_process.h"
#include "reference_wire.h"
#include "xfer_process.h"

using namespace xfer_test;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto kLimit = std::chrono::seconds(20);

class XferSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  }

  // Reads from the line until byte comes (true) or two seconds pass; keeps
  // what it read.
  bool Await(uint8_t byte) { return lines::readUntil(pty.master(), byte, 2000, &seen); }
  void Send(const Bytes &bytes) {
    ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  // Starts a batch receive into in/ and sends the header of a 1000-byte
  // x.bin and two of its blocks; the sender then falls silent.
  void StartMidTransfer(Child &rx) {
    rx.OwnGroup();
    ASSERT_TRUE(
        rx.Start(XferArgv({"receive", "-y", "-p", pty.path(), "--dir", "in", "--report", "r.json"}),
                 dir.Path(), kLimit));
    ASSERT_TRUE(Await('C'));
    Bytes field = {'x', '.', 'b', 'i', 'n', 0, '1', '0', '0', '0'};
    field.resize(128, 0);
    Send(refpeer::FrameBlock(0, field, true));
    ASSERT_TRUE(Await(refpeer::kAck));
    ASSERT_TRUE(Await('C'));
    for (uint8_t n = 1; n <= 2; ++n) {
      Send(refpeer::FrameBlock(n, PatternBytes(128, n), true));
      ASSERT_TRUE(Await(refpeer::kAck));
    }
  }

  std::vector<std::string> Stagings() {
    std::vector<std::string> found;
    for (const std::string &n : ListFolder(dir.File("in")))
      if (n.rfind(".xfer-receiving-", 0) == 0) found.push_back(n);
    return found;
  }

  TempDir dir;
  PtyPair pty{PtyMode::kRaw};
  Bytes seen;
};

// SIGHUP (twice) and SIGTERM twice (process, then group) end the run with
// its whole cleanup: CANs to the peer, the partial file kept as .part, the
// staging folder gone, the summary and the report written, and the
// signal's own exit status. The repetition comes once the cleanup has
// begun (the first CANs are on the line).
TEST_F(XferSignals, RepeatedSigtermAndSighupDoTheWholeCleanup) {
  const struct {
    int sig;
    int status;
    const char *name;
  } cases[] = {{SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.File("in/x.bin.part").c_str());
    seen.clear();
    Child rx;
    StartMidTransfer(rx);
    rx.Signal(c.sig);
    Await(refpeer::kCan);
    rx.SignalGroup(c.sig);
    EXPECT_EQ(rx.Wait(), c.status) << rx.Err();
    Await(0xFF);  // what is still on the line
    EXPECT_GE(std::count(seen.begin(), seen.end(), refpeer::kCan), 3) << "CANs to the peer";
    EXPECT_EQ(ListFolder(dir.File("in")), std::vector<std::string>{"x.bin.part"});
    Bytes part;
    EXPECT_TRUE(ReadFileBytes(dir.File("in/x.bin.part"), &part));
    EXPECT_EQ(part.size(), 256u);
    EXPECT_NE(rx.Err().find("FAILED"), std::string::npos) << "the summary: " << rx.Err();
    Bytes text;
    ASSERT_TRUE(ReadFileBytes(dir.File("r.json"), &text));
    const auto report = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    EXPECT_EQ(report["interrupted"], c.name) << report.dump();
    EXPECT_EQ(report["exit_status"], c.status);
  }
}

// A sender's cleanup waits up to two seconds for the receiver to answer its
// CANs: a second SIGTERM then (timeout(1) sends one to the process and one
// to its group) must not cut it short.
TEST_F(XferSignals, SecondSigtermDuringASendersCleanupIsIgnored) {
  ASSERT_TRUE(WriteFileBytes(dir.File("out.bin"), PatternBytes(5000, 9)));
  Child tx;
  tx.OwnGroup();
  ASSERT_TRUE(tx.Start(XferArgv({"send", "-y", "-p", pty.path(), "--report", "r.json", "out.bin"}),
                       dir.Path(), kLimit));
  Send({'C'});
  ASSERT_TRUE(Await(refpeer::kSoh));  // the header block: take it and go silent
  tx.Signal(SIGTERM);
  ASSERT_TRUE(Await(refpeer::kCan));
  tx.SignalGroup(SIGTERM);
  EXPECT_EQ(tx.Wait(), 143) << tx.Err();
  EXPECT_NE(tx.Err().find("FAILED"), std::string::npos) << "the summary: " << tx.Err();
  Bytes text;
  ASSERT_TRUE(ReadFileBytes(dir.File("r.json"), &text));
  EXPECT_EQ(nlohmann::json::parse(text.begin(), text.end(), nullptr, false)["interrupted"],
            "SIGTERM");
}

// A second Ctrl-C ends the program at once; even then no staging folder
// is left with data in it: what arrived is kept as .part.
TEST_F(XferSignals, SecondCtrlCEndsAtOnceAndLeavesNoStagingFolder) {
  Child rx;
  StartMidTransfer(rx);
  rx.Signal(SIGINT);
  Await(refpeer::kCan);
  rx.Signal(SIGINT);
  EXPECT_EQ(rx.Wait(), 130) << rx.Err();
  EXPECT_TRUE(Stagings().empty()) << ::testing::PrintToString(ListFolder(dir.File("in")));
  Bytes part;
  EXPECT_TRUE(ReadFileBytes(dir.File("in/x.bin.part"), &part));
  EXPECT_EQ(part.size(), 256u);
}

// A run killed outright leaves its staging folder; the next run in that
// folder says so, and what it holds stays where it is.
TEST_F(XferSignals, StagingFolderOfAKilledRunIsReportedByTheNextRun) {
  {
    Child rx;
    StartMidTransfer(rx);
    rx.Kill();
  }
  ASSERT_EQ(Stagings().size(), 1u);
  const std::string left = Stagings()[0];
  Child next;
  next.OwnGroup();
  ASSERT_TRUE(
      next.Start(XferArgv({"receive", "-y", "-p", pty.path(), "--dir", "in"}), dir.Path(), kLimit));
  ASSERT_TRUE(Await('C'));
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(), 143);
  EXPECT_NE(next.Err().find("in/" + left +
                            " was left by a run that was killed; it holds 1 file "
                            "(x.bin)"),
            std::string::npos)
      << next.Err();
  EXPECT_EQ(Stagings(), std::vector<std::string>{left}) << "the left folder is not touched";
}

}  // namespace
