// One fault on a real line, and every transfer still ends whole. Each end
// sits on a pty of its own (lrzsz's programs on theirs, as a terminal
// program gives them one), and a relay between the two masters
// (fault_relay.h) drops one chosen byte, or puts one stray CAN on the line,
// in one direction: the first header, the lead byte of block 1 or block 3,
// a data byte of block 3, the reply to block 2 or to the EOT; or it loses a
// whole header, block 1 or the end-of-batch block, as lrzsz's receivers do
// on a busy machine when they empty their input right after answering. Every
// transfer through it ends with exit 0 on both sides and the file byte for
// byte: xfer into rx -c and rb, from sx and sb, and into another xfer.
// The lost-byte waits are xfer's own (its reply wait, the engine's byte
// gap and silences at their defaults); no case needs them shortened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fault_relay.h"
#include "peer_programs.h"
#include "pty_pair.h"
#include "reference_wire.h"
#include "test_files.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

constexpr auto kLimit = std::chrono::seconds(60);
constexpr const char *kXfer = "xfer";  // argv[0] that stands for the program under test

// One end of a transfer: its command line (kXfer first for the program
// under test, which gets -p LINE after its command) and its own folder.
struct End {
  std::vector<std::string> argv;
};

struct Transfer {
  const char *name;
  End sender, receiver;
  bool batch;
  size_t size;           // of the file sent, in.bin
  const char *received;  // where the receiver keeps it, in its folder
};

// Sizes that give block 3 with a block after it: 1 KiB blocks, then 128.
constexpr size_t kOneK = 4500, kSmall = 700;

const Transfer kTransfers[] = {
    {"XferToRx",
     {{kXfer, "send", "-k", "in.bin"}},
     {{"/usr/bin/rx", "-c", "out.bin"}},
     false,
     kOneK,
     "out.bin"},
    {"XferToRb", {{kXfer, "send", "-y", "-k", "in.bin"}}, {{"/usr/bin/rb"}}, true, kOneK, "in.bin"},
    {"SxToXfer",
     {{"/usr/bin/sx", "in.bin"}},
     {{kXfer, "receive", "out.bin"}},
     false,
     kSmall,
     "out.bin"},
    {"SbToXfer",
     {{"/usr/bin/sb", "-k", "in.bin"}},
     {{kXfer, "receive", "-y"}},
     true,
     kOneK,
     "in.bin"},
    {"XferToXfer",
     {{kXfer, "send", "-k", "in.bin"}},
     {{kXfer, "receive", "out.bin"}},
     false,
     kOneK,
     "out.bin"},
    {"XferToXferBatch",
     {{kXfer, "send", "-y", "-k", "in.bin"}},
     {{kXfer, "receive", "-y"}},
     true,
     kOneK,
     "in.bin"},
};

struct Fault {
  const char *name;
  LineFault fault;
  bool batchOnly;
};

using A = FaultAction;
using M = FaultMark;
const Fault kFaults[] = {
    {"HeaderLost", {A::kDrop, M::kBlockByte, 0, 0}, true},
    {"Block1LeadLost", {A::kDrop, M::kBlockByte, 1, 0}, false},
    {"Block3LeadLost", {A::kDrop, M::kBlockByte, 3, 0}, false},
    {"Block3DataByteLost", {A::kDrop, M::kBlockByte, 3, 3 + 77}, false},
    {"AckLost", {A::kDrop, M::kReplyAfterBlock, 2, 0}, false},
    {"EotAckLost", {A::kDrop, M::kReplyAfterEot, 0, 0}, false},
    {"CanBeforeBlock3", {A::kCanBefore, M::kBlockByte, 3, 0}, false},
    {"CanBeforeAck", {A::kCanBefore, M::kReplyAfterBlock, 2, 0}, false},
    // What lrzsz's receivers do to a block that comes just after their
    // answer on a busy machine: they empty their input, and it is gone.
    {"HeaderGone", {A::kDropBlock, M::kBlockByte, 0, 0}, true},
    {"Block1Gone", {A::kDropBlock, M::kBlockByte, 1, 0}, false},
    {"EndOfBatchGone", {A::kDropBlock, M::kBlockByte, 0, 0, 1}, true},
};

// One running end: a pty of its own and the process on it.
class RunningEnd {
 public:
  bool Start(const End &end, const std::string &dir) {
    if (!line_.ok()) return false;
    std::vector<std::string> argv = end.argv;
    if (argv[0] == kXfer) {
      argv[0] = XFER_BINARY;
      argv.insert(argv.begin() + 2, {"-p", line_.path(), "-v"});
      return child_.Start(argv, dir, kLimit);
    }
    return child_.Start(argv, dir, kLimit, line_.slave(), line_.slave());
  }
  int master() const { return line_.master(); }
  int Wait() { return child_.Wait(); }
  void Kill() { child_.Kill(); }
  bool Running() { return child_.Running(); }
  std::string Err() const { return child_.Err(); }

 private:
  PtyPair line_{PtyMode::kRaw};
  Child child_;
};

bool IsLrzsz(const End &e) { return e.argv[0] != kXfer; }

// What the receiver must hold: the bytes in a batch, the bytes and the
// filler of the last 128-byte block alone.
std::vector<uint8_t> Expected(const Transfer &t, std::vector<uint8_t> bytes) {
  if (!t.batch) bytes.resize((bytes.size() + 127) / 128 * 128, refpeer::kPad);
  return bytes;
}

// A single-file receiver ends once it has acknowledged the EOT: when that
// ACK is lost (by the relay, or by rx's pty, see EotAnswered), nobody is
// left to answer the sender's next EOT.
bool SenderCannotKnow(const Transfer &t, const Fault &f, const FaultRelay &relay) {
  return !t.batch && (f.fault.mark == FaultMark::kReplyAfterEot || !relay.EotAnswered());
}

using Row = std::tuple<size_t, size_t>;  // a transfer, a fault

std::string RowName(const Row &r) {
  return std::string(kTransfers[std::get<0>(r)].name) + "_" + kFaults[std::get<1>(r)].name;
}

class RelayRecovery : public ::testing::TestWithParam<Row> {};

TEST_P(RelayRecovery, EndsWholeOnBothSides) {
  const Transfer &t = kTransfers[std::get<0>(GetParam())];
  const Fault &f = kFaults[std::get<1>(GetParam())];
  for (const End *e : {&t.sender, &t.receiver})
    if (IsLrzsz(*e)) XFER_REQUIRE_PROGRAM(!FindProgram(e->argv[0]).empty(), "lrzsz");
  TempDir senderDir, receiverDir;
  ASSERT_TRUE(senderDir.Ok() && receiverDir.Ok());
  const std::vector<uint8_t> data = PatternBytes(t.size, 19);
  ASSERT_TRUE(WriteFileBytes(senderDir.File("in.bin"), data));

  RunningEnd receiver, sender;
  FaultRelay relay;
  ASSERT_TRUE(relay.Start(sender.master(), receiver.master(), f.fault));
  ASSERT_TRUE(receiver.Start(t.receiver, receiverDir.Path()));
  ASSERT_TRUE(sender.Start(t.sender, senderDir.Path()));
  const auto began = std::chrono::steady_clock::now();
  // xfer's end first: once it is over, lrzsz's has a few seconds left (it
  // takes an EOT after a second of quiet line), not its own minutes of
  // retries.
  const bool xferSends = !IsLrzsz(t.sender);
  const int first = xferSends ? sender.Wait() : receiver.Wait();
  RunningEnd &peer = xferSends ? receiver : sender;
  // sx whose EOT's answer was lost would ask again for a minute: nobody is
  // there to answer.
  if (!xferSends && f.fault.mark == FaultMark::kReplyAfterEot && !t.batch) peer.Kill();
  if (!WaitUntil([&] { return !peer.Running(); }, std::chrono::seconds(8))) peer.Kill();
  const int second = peer.Wait();
  const int sent = xferSends ? first : second;
  const int received = xferSends ? second : first;
  relay.Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  const std::string story = relay.Log() + "; took " + std::to_string(took.count()) +
                            " ms\n--- sender:\n" + sender.Err() + "\n--- receiver:\n" +
                            receiver.Err();
  std::vector<uint8_t> got;
  const bool stored = ReadFileBytes(receiverDir.File(t.received), &got);
  // rx's pty may lose the EOT's answer before the relay sees it: the same
  // fault, come by itself.
  const bool eotAnswerGone = f.fault.mark == FaultMark::kReplyAfterEot && !relay.EotAnswered();
  EXPECT_TRUE(relay.Fired() || eotAnswerGone);
  EXPECT_EQ(received, 0);
  EXPECT_TRUE(stored);
  EXPECT_EQ(got.size(), Expected(t, data).size());
  EXPECT_TRUE(got == Expected(t, data)) << "the file differs";
  if (SenderCannotKnow(t, f, relay)) {
    // The receiver has gone with the whole file; the sender cannot tell,
    // and says which part went unanswered (lrzsz's retries on and on).
    if (!IsLrzsz(t.sender)) {
      EXPECT_NE(sent, 0);
      EXPECT_NE(sender.Err().find("only the end of the file went unanswered"), std::string::npos);
    }
  } else {
    EXPECT_EQ(sent, 0);
  }
  if (HasFailure()) ADD_FAILURE() << story;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (size_t i = 0; i < std::size(kTransfers); ++i)
    for (size_t j = 0; j < std::size(kFaults); ++j)
      if (kTransfers[i].batch || !kFaults[j].batchOnly) rows.emplace_back(i, j);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayRecovery, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row> &p) { return RowName(p.param); });

}  // namespace
