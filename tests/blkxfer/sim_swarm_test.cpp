// Seeded simulation of the block engine: a sender and a receiver (the
// engine's own, or one of them a reference peer) on the two ends of one
// simulated cable, driven call by call on the simulated clock, with the
// scenario and its faults drawn from one seed (swarm_scenario.h). At a
// drawn moment every fault stops: the line heals.
//
// What every run must show:
// - Safety. The run ends within a bound of simulated time. Every failure is
//   one the side documents for what happened, and no earlier than
//   documented (swarm_watch.h): a -313 only after the whole documented wait
//   with nothing waiting that the step could take, a -304 after
//   StartupTimeout, a -307 after ten unanswered EOTs, a -311 at the fourth
//   NAK of a block (the sender) or the tenth in a row (the receiver), a -6
//   only on a cut line, -302/-306/-317 only after a disk fault. A receiver
//   that succeeds holds every file byte for byte; whatever a receiver
//   wrote is a prefix of what was sent; no block is accepted that was
//   never sent (a CRC-16 or checksum collision, two errors that cancel, is
//   counted instead). A receiver holds its reply only while its port may
//   not send. Nothing is left open: no file, no descriptor, no control
//   block after BLKRELEASE.
// - Liveness after healing, in the same run. When both sides still run at
//   the healing, progress (an acknowledged block or EOT, a stored block)
//   must come at least every few documented waits. Once the line has
//   settled (what it damaged before has arrived) and both sides have made
//   progress again, neither may fail: both finish with success. (With a
//   reference peer at one end only the progress is required: the
//   reference peers are the simplest correct ends, not robust ones; a
//   reply they take twice can put them out of step.)
// - With recovery on (half the seeds; swarm_scenario.h), between two
//   engine ends: a lost byte, a lost reply, a damaged block, a stray CAN or
//   a hold is answered, not the end. Every -311 or -313 must come at the
//   answer that reaches its limit (and a -313 only after silence), and the
//   run names the limit each failure reached. A run whose line heals must
//   end in success on both ends, byte for byte, within RecoveryBoundMs of
//   the line settling (swarm_run.h), unless the limit was spent before: the
//   failing side's last attempt came before the line settled, or the other
//   end had already ended well (ACKs the line made up; counted).
//
// The seeds run in CTest cases of kSeedsPerCase each (a failing block is
// named), plus a window of fresh seeds whose start is printed.
//   XFER_SWARM_SEED=N      replays seed N, printing its scenario
//   XFER_SWARM_SEEDS=N     spreads seeds 1..N over the cases (a million
//                          overnight: XFER_SWARM_SEEDS=1000000 ctest -R
//                          Swarm -j$(nproc))
//   XFER_SWARM_FRESH=N     the fresh window starts at N (default: drawn)
//   XFER_SWARM_VERBOSE=1   a line for each run worth a look, and each
//                          failure with recovery on with its limit
//   XFER_SWARM_DEBUG=N     with XFER_SWARM_SEED: the engines' log lines at
//                          debug level N, with the time of each
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "faulty_file_calls.h"
#include "open_descriptors.h"
#include "port_control.h"
#include "portsvc.h"
#include "reference_receiver.h"
#include "reference_sender.h"
#include "reference_wire.h"
#include "swarm_run.h"
#include "swarm_scenario.h"
#include "swarm_watch.h"
#include "test_files.h"

namespace swarm {
namespace {

constexpr int kCases = 20;
// Under the sanitizers a run costs about thirty times as much: that build
// runs the first 2000 seeds (and a smaller fresh window); the plain build
// runs all 5000 and checks the rules as well.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr uint32_t kSeedsPerCase = kSanitized ? 100 : 250;  // 5000 seeds in all, 2000 sanitized
constexpr uint32_t kFreshSeeds = kSanitized ? 100 : 250;

class Swarm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    src_ = dir_.File("src");
    out_ = dir_.File("out");
    ASSERT_EQ(::mkdir(src_.c_str(), 0700), 0);
  }
  void TearDown() override {
    BLKRELEASE();
    blk::g_settings = blk::Settings{};
    PortClockReal();
  }

  // Whether a window must also show that the swarm reached both outcomes
  // and checked liveness often: only a fixed window gives the same count on
  // every run, so only there is a shortfall a fault and not bad luck.
  enum class Reach : uint8_t { kChecked, kNotChecked };
  void RunSeeds(const std::vector<uint32_t> &seeds, const char *what, Reach reach = Reach::kChecked,
                Stream stream = Stream::kScrambled);

  // What the receiver holds, against what was sent: "" when each file is a
  // prefix of its source (and whole, and nothing else there, when whole).
  std::string Received(const Scenario &s, bool whole) const {
    std::ostringstream o;
    std::vector<std::pair<std::string, Bytes>> got;
    if (s.reference[kReceiver]) {
      for (const auto &f : refReceiver_->Received()) got.push_back({f.name, f.bytes});
    } else {
      for (const auto &e : std::filesystem::directory_iterator(out_)) {
        Bytes b;
        xfer_test::ReadFileBytes(e.path().string(), &b);
        got.push_back({e.path().filename().string(), b});
      }
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < s.files.size(); ++i) {
      const std::string name = s.batch ? s.files[i].name : s.reference[kReceiver] ? "" : "got.bin";
      const Bytes want = Expected(s, i);
      const auto it =
          std::find_if(got.begin(), got.end(), [&](auto &g) { return g.first == name; });
      if (it == got.end()) {
        if (whole) o << "'" << name << "' missing; ";
        continue;
      }
      seen.insert(name);
      const Bytes &b = it->second;
      const bool prefix = b.size() <= want.size() && std::equal(b.begin(), b.end(), want.begin());
      if (!prefix) {
        size_t at = 0;
        while (at < b.size() && at < want.size() && b[at] == want[at]) ++at;
        o << "'" << name << "': " << b.size() << " bytes, no prefix of its " << want.size()
          << " (first difference at " << at << "); ";
      } else if (whole && b.size() != want.size()) {
        o << "'" << name << "': " << b.size() << " of " << want.size() << " bytes; ";
      }
    }
    for (const auto &g : got)
      if (seen.count(g.first) == 0 && !(s.files.empty() && g.first.empty()))
        o << "unexpected file '" << g.first << "'; ";
    return o.str();
  }

  xfer_test::TempDir dir_;
  std::string src_, out_;
  std::unique_ptr<refpeer::ReferenceSender> refSender_;
  std::unique_ptr<refpeer::ReferenceReceiver> refReceiver_;
};

void Swarm::RunSeeds(const std::vector<uint32_t> &seeds, const char *what, Reach reach,
                     Stream stream) {
  const bool one = std::getenv("XFER_SWARM_SEED") != nullptr;
  const bool verbose = std::getenv("XFER_SWARM_VERBOSE") != nullptr;
  Tally t;
  for (uint32_t seed : seeds) {
    const Scenario s = Draw(seed, stream);
    if (one) std::printf("%s\n", s.Describe().c_str());
    Outcome o = SwarmRun(s, t, src_, out_, refSender_, refReceiver_).Run();
    ++t.runs;
    if (s.recovery) ++t.recovering;
    if (s.recovery && o.code[kSender] == 0 && o.code[kReceiver] == 0) ++t.recoveringOk;
    if (o.timedOut)
      o.broken.push_back("no end within " + std::to_string(BoundMs(s)) + " ms of simulated time");
    const bool collided = o.foreignBlocks > 0;
    if (collided) {
      ++t.collisions;
      if (o.mischeckedBlocks > 0)
        o.broken.push_back("a block was accepted whose check bytes do not fit its data");
    }
    const bool txOk = o.code[kSender] == 0, rxOk = o.code[kReceiver] == 0;
    for (int side : {kSender, kReceiver}) ++t.codes[side][o.code[side]];
    if (txOk && rxOk) ++t.bothOk;
    if (txOk && !rxOk) ++t.senderOkAlone;
    if (!collided) {
      // A receiver that succeeded holds every file whole; whatever it holds
      // is a prefix of what was sent.
      bool whole = rxOk, check = true;
      if (!TrackedBlocks(s) && !Received(s, rxOk).empty()) {
        if (!s.Crc()) {
          // The reference receiver's blocks are not watched for collisions;
          // a file that differs after the 8-bit checksum passed has one.
          ++t.collisions;
          check = false;
        } else if (rxOk) {
          // The reference receiver, the simplest there is, takes an EOT
          // wherever one comes, so a damaged first block can end its file
          // short: counted, not failed.
          ++t.referenceShort;
          whole = false;
        }
      }
      if (s.batch && s.reference[kSender] && rxOk && o.naiveSender && !o.receiverDiskFault &&
          !Received(s, true).empty() && Received(s, false).empty()) {
        // The reference sender out of step (a doubled reply taken as the
        // answer to its next block or EOT) can skip a file's header, and
        // the receiver then takes that file's data as the last file's:
        // every file a prefix, one missing or short, counted, not failed
        // (never after a disk fault: a lost write error is no slip).
        ++t.referenceOutOfStep;
        whole = false;
      }
      const std::string got = check ? Received(s, whole) : std::string();
      if (!got.empty())
        o.broken.push_back(std::string(whole ? "the receiver succeeded, but " : "") + got);
    }
    if (!o.broken.empty()) {
      t.broken += static_cast<int>(o.broken.size());
      std::ostringstream why;
      for (const auto &b : o.broken) why << "\n  " << b;
      ADD_FAILURE() << (stream == Stream::kUnscrambled ? "kept seed " : "XFER_SWARM_SEED=") << seed
                    << " (sender " << o.code[kSender] << ", receiver " << o.code[kReceiver]
                    << "): " << s.Describe() << why.str();
      t.failedSeeds.push_back(std::to_string(seed));
    } else if (verbose && (collided || (txOk && !rxOk))) {
      std::printf("worth a look: %s; sender %d receiver %d\n", s.Describe().c_str(),
                  o.code[kSender], o.code[kReceiver]);
    } else if (verbose && s.recovery && !(txOk && rxOk)) {
      std::printf("seed %u with recovery on: sender %d (%s), receiver %d (%s)\n", seed,
                  o.code[kSender], o.limit[kSender].c_str(), o.code[kReceiver],
                  o.limit[kReceiver].c_str());
    }
  }
  std::printf("swarm %s: %s\n", what, t.Summary().c_str());
  if (!t.failedSeeds.empty()) {
    std::string list;
    for (const auto &f : t.failedSeeds) list += " " + f;
    std::printf("swarm %s: failing seeds:%s\n", what, list.c_str());
  }
  if (reach == Reach::kChecked && seeds.size() >= kSeedsPerCase) {
    // The swarm must reach both outcomes and check liveness often.
    EXPECT_GT(t.bothOk, t.runs / 10);
    EXPECT_GT(t.runs - t.bothOk, t.runs / 10);
    EXPECT_GT(t.healed, t.runs / 10);
  }
}

// The seeds of case k (from 0): its share of 1..N.
std::vector<uint32_t> CaseSeeds(int k) {
  if (const char *one = std::getenv("XFER_SWARM_SEED")) {
    if (k != 0) return {};
    return {static_cast<uint32_t>(std::strtoul(one, nullptr, 10))};
  }
  const uint32_t total = EnvSeed("XFER_SWARM_SEEDS", kCases * kSeedsPerCase);
  const uint64_t from = static_cast<uint64_t>(total) * static_cast<uint64_t>(k) / kCases + 1;
  const uint64_t to = static_cast<uint64_t>(total) * static_cast<uint64_t>(k + 1) / kCases;
  std::vector<uint32_t> seeds;
  for (uint64_t seed = from; seed <= to; ++seed) seeds.push_back(static_cast<uint32_t>(seed));
  return seeds;
}

class SwarmBlock : public Swarm, public ::testing::WithParamInterface<int> {};

TEST_P(SwarmBlock, FaultsThenHealing) {
  const std::vector<uint32_t> seeds = CaseSeeds(GetParam());
  if (seeds.empty()) GTEST_SKIP() << "XFER_SWARM_SEED runs in the first case";
  const std::string what =
      "seeds " + std::to_string(seeds.front()) + ".." + std::to_string(seeds.back());
  RunSeeds(seeds, what.c_str());
}

INSTANTIATE_TEST_SUITE_P(Swarm, SwarmBlock, ::testing::Range(0, kCases),
                         [](const ::testing::TestParamInfo<int> &param) {
                           const uint32_t per = kSeedsPerCase;
                           const uint32_t k = static_cast<uint32_t>(param.param);
                           return "Seeds" + std::to_string(k * per + 1) + "To" +
                                  std::to_string((k + 1) * per);
                         });

// Seeds that once broke a rule, kept as cases with the stream they were
// found with (before seeds were scrambled):
// 181489, junk that outpaced the host kept a waiting receiver from ever
// prompting again; 84593 and 47565, the reference sender put out of step
// by repeated replies (a -310, a batch one file short); 10086, a verdict
// whose reply waits for the port, with bytes behind the block (no late
// host: its deadline is not moved on).
TEST_F(Swarm, SeedsThatOnceBrokeARule) {
  if (std::getenv("XFER_SWARM_SEED") != nullptr) GTEST_SKIP();
  RunSeeds({181489, 84593, 47565, 10086}, "kept", Reach::kNotChecked, Stream::kUnscrambled);
  // 41683 (scrambled): a first block's check byte held back by its sender
  // until just before the byte gap ran out; the receiver took it in time,
  // and the call that was to send the ACK found the byte gap over.
  RunSeeds({41683}, "kept", Reach::kNotChecked);
  // 19642 and 22069 (scrambled): a CAN the line added in the start loop
  // after a header, taken as a stray byte, so the receiver let the empty
  // file's EOTs pass unanswered until the sender had sent its ten.
  RunSeeds({19642, 22069}, "kept", Reach::kNotChecked);
  // 12370 (scrambled): the receiver's first 'C' damaged into a NAK; the
  // sender kept the checksum when the receiver asked for the header again
  // with 'C', so every repetition came a byte short of what was awaited.
  RunSeeds({12370}, "kept", Reach::kNotChecked);
  // 32669 (scrambled): the first EOT lost and the second damaged into a
  // stray byte; every later EOT was taken as more of it, unanswered until
  // the next start character, past the sender's ten.
  RunSeeds({32669}, "kept", Reach::kNotChecked);
  // 23962 (scrambled): a 1K block 1 damaged at its lead read one stray
  // byte a call, so the receiver fell behind the repetitions that its
  // start characters called for until the sender ran out of tries.
  RunSeeds({23962}, "kept", Reach::kNotChecked);
  // 11387 (scrambled): a reply wait (254 ms) barely longer than a 1K
  // block's time on the line, a copy of it still queued: the copies sent
  // again queued behind each other and the line never fell quiet.
  RunSeeds({11387}, "kept", Reach::kNotChecked);
  // 30955 (scrambled): the rule's fault. A receiver that read a slow 1K
  // block and waited out the byte gap after it broke was judged from its
  // last start character, 2 s before, at the very call that brought it
  // back to the start loop; its prompting now runs from there.
  RunSeeds({30955}, "kept", Reach::kNotChecked);
  // 44623 (scrambled): the rule's fault too. The reference sender took a
  // 'C' the line damaged into a NAK and sent checksums ever after to a
  // receiver awaiting CRC-16; with it no progress is owed (counted).
  RunSeeds({44623}, "kept", Reach::kNotChecked);
  // 77885 (scrambled): a header sent again while the receiver held its
  // ACK; the ACK of the repetition answered the next EOT, of an empty
  // file, and the next header came where the file's block 1 was awaited.
  // The file was whole by its size: that header is now the next file's.
  RunSeeds({77885}, "kept", Reach::kNotChecked);
  // 87179 (scrambled): the rule's fault. A host late after the verdict on
  // an end of batch; the receiver's quiet wait runs from the first call
  // that stores it, and the rule measured it from the verdict.
  RunSeeds({87179}, "kept", Reach::kNotChecked);
  // 268400 (scrambled): after the last block, a damaged EOT where a lead
  // byte was due; the EOTs repeated each time unit kept the purge going
  // (its byte gap one time unit too) until its NAK, and the EOT right
  // behind it was refused as where the "block" had to come again.
  RunSeeds({268400}, "kept", Reach::kNotChecked);
  // 413373 (scrambled), a clean line: a sender host away between a 1K
  // block 1's data and its check value; the receiver gave the block up
  // and asked again, and the late check byte 04 ended it "Out of sync".
  RunSeeds({413373}, "kept", Reach::kNotChecked);
  // 357236 (scrambled): the other side of that mend. A sender streaming on
  // a 'C' the line made a 'G' repeats lone EOTs where the receiver asks for
  // block 1 again: they still end the receive at once, as they always did.
  RunSeeds({357236}, "kept", Reach::kNotChecked);
  // 432659 (scrambled): an empty file's first EOTs damaged into stray
  // bytes, then its EOTs every time unit within a byte gap of 593 ms: each
  // was taken as more stray bytes until the sender had sent its ten.
  RunSeeds({432659}, "kept", Reach::kNotChecked);
  // 302003 (scrambled): the rule's fault. Noise made ACKs for a sender's
  // last blocks and EOT, and it ended well before the line settled; the
  // receiver, left asking for block 3, was held to finishing.
  RunSeeds({302003}, "kept", Reach::kNotChecked);
  // 1799990809 (scrambled, from a fresh window): the rule's fault. A
  // checksum header damaged by an inserted byte still summed right and was
  // taken; the true header, sent again after the line healed, differed
  // from it and ended the receive "Out of sync". The header was taken in a
  // call that went through the store without stopping there, unseen as a
  // collision; a collision now frees both ends from the healing rule.
  RunSeeds({1799990809}, "kept", Reach::kNotChecked);
  // 3000029295 and 3000057977 (scrambled, from a fresh window): an empty
  // batch whose end-of-batch block the line broke; the sender sent it
  // again one time unit after each copy, the receiver's byte gap, so the
  // receiver never found the quiet line it asks again after (or found it
  // as the next copy came) and the sender ran out of tries. The block now
  // waits the byte gap and half a time unit for its answer.
  RunSeeds({3000029295, 3000057977}, "kept", Reach::kNotChecked);
}

// A window of seeds no earlier run has tried, so that the swarm keeps
// exploring; its start is printed for replay. Its rules are checked as in
// every window; how often it reaches each outcome varies from window to
// window, so that is left to the fixed windows.
TEST_F(Swarm, FreshSeeds) {
  if (std::getenv("XFER_SWARM_SEED") != nullptr) GTEST_SKIP();
  const auto clock = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                           std::chrono::seconds(1));
  const uint32_t first =
      EnvSeed("XFER_SWARM_FRESH", static_cast<uint32_t>(1000000 + clock % 4000000000u));
  std::printf("swarm: fresh seeds from %u (XFER_SWARM_FRESH=%u repeats the window)\n", first,
              first);
  std::vector<uint32_t> seeds;
  for (uint32_t i = 0; i < kFreshSeeds; ++i) seeds.push_back(first + i);
  RunSeeds(seeds, "fresh", Reach::kNotChecked);
}

}  // namespace
}  // namespace swarm
