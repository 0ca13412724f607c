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
//
// The seeds run in CTest cases of kSeedsPerCase each (a failing block is
// named), plus a window of fresh seeds whose start is printed.
//   XFER_SWARM_SEED=N      replays seed N, printing its scenario
//   XFER_SWARM_SEEDS=N     spreads seeds 1..N over the cases (a million
//                          overnight: XFER_SWARM_SEEDS=1000000 ctest -R
//                          Swarm -j$(nproc))
//   XFER_SWARM_FRESH=N     the fresh window starts at N (default: drawn)
//   XFER_SWARM_VERBOSE=1   a line for each run worth a look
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
#include "swarm_scenario.h"
#include "swarm_watch.h"
#include "test_files.h"

namespace swarm {
namespace {

constexpr int16_t kPort[2] = {1, 0};  // by side: the sender's port, the receiver's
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
constexpr int16_t kRunning = 1;

struct Tally {
  int runs = 0, bothOk = 0, healed = 0, collisions = 0, senderOkAlone = 0, abandoned = 0;
  int referenceShort = 0;      // the reference receiver succeeded on a short file
  int referenceOutOfStep = 0;  // the reference sender ended a batch out of step
  std::map<int, int> codes[2];
  // Fault points reached.
  uint64_t flipped = 0, dropped = 0, duplicated = 0, inserted = 0, noise = 0;
  int cuts = 0, holds = 0, jumps = 0, aborts = 0, diskFaults = 0, storms = 0;
  int broken = 0;  // rules broken
  std::vector<std::string> failedSeeds;

  std::string Summary() const {
    std::ostringstream o;
    o << runs << " runs, both ok " << bothOk << ", liveness checked after healing " << healed
      << "; failures by code:";
    for (int side : {kSender, kReceiver}) {
      o << ' ' << SideName(side);
      for (const auto &[c, n] : codes[side])
        if (c != 0) o << ' ' << c << 'x' << n;
      o << ';';
    }
    o << " receiver given up " << abandoned << ", sender ok alone " << senderOkAlone
      << ", reference receiver ok on a short file " << referenceShort
      << ", reference sender out of step " << referenceOutOfStep << ", collisions " << collisions
      << "; fault points reached: flips " << flipped << ", drops " << dropped << ", duplicates "
      << duplicated << ", inserts " << inserted << ", noise bytes " << noise << ", storms "
      << storms << ", cuts " << cuts << ", holds " << holds << ", late calls " << jumps
      << ", aborts " << aborts << ", disk faults " << diskFaults << "; rules broken " << broken;
    return o.str();
  }
};

// How one run ended.
struct Outcome {
  int16_t code[2] = {kRunning, kRunning};
  uint32_t endedAt[2] = {0, 0};
  bool abandoned = false;  // the host gave up a receiver left prompting
  bool timedOut = false;
  bool healedWhileRunning = false;
  bool naiveSender = false;  // the reference sender may have gone out of step
  bool receiverDiskFault = false;
  int foreignBlocks = 0, mischeckedBlocks = 0;
  std::vector<std::string> broken;
};

// Whether the check bytes received fit the data received, computed here
// bit by bit, apart from the engine.
bool CheckFits(uint8_t ncg, const uint8_t *data, int32_t size, uint16_t received) {
  const auto n = static_cast<size_t>(size);
  return ncg == refpeer::kNak ? refpeer::Checksum(data, n) == (received & 0xFF)
                              : refpeer::Crc16(data, n) == received;
}

// The block as the sender put it on the wire: size, number byte, data.
Bytes BlockKey(int32_t size, int64_t packet, const uint8_t *data) {
  Bytes k(2 + static_cast<size_t>(size));
  k[0] = size == 1024 ? 2 : 1;
  k[1] = static_cast<uint8_t>(packet & 0xFF);
  std::copy(data, data + size, k.begin() + 2);
  return k;
}

// Whether the run watches every block the receiver takes for collisions
// (the receiver is the engine's).
bool TrackedBlocks(const Scenario &s) { return !s.reference[kReceiver]; }

uint32_t EnvSeed(const char *name, uint32_t otherwise) {
  const char *v = std::getenv(name);
  return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : otherwise;
}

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

  // The longest a run may take on the simulated clock: every block sent
  // four times, each attempt waiting out the longest reply deadline, every
  // file waiting out the start-up time, plus the host's late calls.
  static uint32_t BoundMs(const Scenario &s) {
    const double byteMs = s.baud == 0 ? 0.0 : 10000.0 / s.baud;
    double total = 0;
    const double tu = s.timeUnit;
    const double perAttempt = 1034 * byteMs + 2.0 * s.latency + 11 * tu + 16.0 * s.burstSleep + 10;
    for (const auto &f : s.files) {
      const double blocks = static_cast<double>(f.bytes.size() / 128 + 2);
      total +=
          blocks * 10 * perAttempt + 2.0 * s.startupSeconds * 1000 + 24 * tu + 12.0 * s.EotWaitMs();
    }
    total += 10 * perAttempt + 2.0 * s.startupSeconds * 1000 + 24 * tu + 12.0 * s.EotWaitMs();
    for (int side : {kSender, kReceiver})
      for (const Window &j : s.jumps[side]) total += j.length;
    for (const Window &h : s.holds) total += h.length;
    if (s.Heals() && s.healAt < UINT32_MAX / 2) total += s.healAt;
    return static_cast<uint32_t>(total + 5000);
  }

  // The longest a clean line may go without progress while both sides run.
  static uint32_t ProgressBudgetMs(const Scenario &s) {
    const double byteMs = s.baud == 0 ? 0.0 : 10000.0 / s.baud;
    const double block = 1034 * byteMs + 16.0 * s.burstSleep;
    const double tu = s.timeUnit;
    return static_cast<uint32_t>(2 * (kReplyUnits * tu + block + 4.0 * s.latency) +
                                 s.waitFactor * tu + 2 * tu + 200);
  }

  // From the healing until bytes damaged before it have all arrived.
  static uint32_t SettleMs(const Scenario &s) {
    const double byteMs = s.baud == 0 ? 0.0 : 10000.0 / s.baud;
    return static_cast<uint32_t>(2 * (1034 * byteMs + 16.0 * s.burstSleep) + 4.0 * s.latency +
                                 s.timeUnit + 50);
  }

  // What a receiver must hold for file i: the bytes exactly in a batch;
  // in single-file mode the bytes and the filler of the sender's blocks.
  static Bytes Expected(const Scenario &s, size_t i) {
    const Bytes &bytes = s.files[i].bytes;
    if (s.batch) return bytes;
    if (!s.reference[kSender]) return refpeer::PadTo128(bytes);
    // The reference sender sends 1024-byte blocks while more than 128
    // bytes remain, so its last 1024-byte block may carry filler too.
    size_t length = 0;
    for (size_t at = 0; at < bytes.size();) {
      const size_t block = s.oneK && bytes.size() - at > 128 ? 1024 : 128;
      length += block;
      at += std::min(block, bytes.size() - at);
    }
    Bytes padded = bytes;
    padded.resize(length, refpeer::kPad);
    return padded;
  }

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

  // Whether the bytes the receiver has just written (Buffer, from the
  // file's offset from on) are what the sender sent there.
  static bool WroteWhatWasSent(const Scenario &s, const blk::PortControl &pc, int32_t from) {
    size_t file = 0;
    if (s.batch) {
      const std::string name = pc.NameList + pc.FileName;
      while (file < s.files.size() && s.files[file].name != name) ++file;
      if (file == s.files.size()) return false;
    }
    const Bytes want = Expected(s, file);
    const auto at = static_cast<size_t>(from);
    const auto n = static_cast<size_t>(pc.BytesWritten - from);
    return at + n <= want.size() && std::equal(pc.Buffer, pc.Buffer + n, want.begin() + at);
  }

  Outcome Run(const Scenario &s, Tally &t);

  xfer_test::TempDir dir_;
  std::string src_, out_;
  std::unique_ptr<refpeer::ReferenceSender> refSender_;
  std::unique_ptr<refpeer::ReferenceReceiver> refReceiver_;
};

Outcome Swarm::Run(const Scenario &s, Tally &t) {
  Outcome o;
  refSender_.reset();
  refReceiver_.reset();
  std::error_code ec;
  std::filesystem::remove_all(out_, ec);
  EXPECT_EQ(::mkdir(out_.c_str(), 0700), 0);
  for (const auto &f : s.files)
    EXPECT_TRUE(xfer_test::WriteFileBytes(src_ + "/" + f.name, f.bytes));
  const int descriptors = xfer_test::OpenDescriptorCount();

  EXPECT_EQ(BLKACQUIRE(0, 1), BLK_OK);
  const int debug = static_cast<int>(EnvSeed("XFER_SWARM_DEBUG", 0));
  blk::g_settings = blk::Settings{};
  BLKDEBUG(static_cast<int16_t>(debug));
  BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, s.waitFactor);
  BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, s.startupSeconds);
  BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, s.timeUnit);
  blk::g_settings.MaxBurst = s.maxBurst;  // 1024 is the load value, not settable
  BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, s.burstSleep);
  BLKSETPARAMETER(0, BLK_SET_FIRST_BLOCK_HOLD, s.firstBlockHold);
  BLKSETPARAMETER(0, BLK_SET_EOT_WAIT, s.eotWait);

  PortClockSimulate(0xFFFF0000u + s.seed);  // the clock wraps during the run
  static unsigned cable = 0;
  const std::string name =
      "sim://swarm" + std::to_string(::getpid()) + "_" + std::to_string(++cable);
  auto options = [&](int side) {
    std::string opt = "?seed=" + std::to_string(s.seed) + "&latency=" + std::to_string(s.latency) +
                      "&rxq=" + std::to_string(s.queue[side]);
    const std::string rates = side == kSender ? s.toRx.Options() : s.toTx.Options();
    if (s.healAt > 0) {
      if (!rates.empty()) opt += "&" + rates;
      if (side == kSender) opt += s.scripted;
    }
    return opt;
  };
  // Open the receiver's end first: it is the cable's first end either way.
  for (int side : {kReceiver, kSender}) {
    if (PortOpen(kPort[side], (name + options(side)).c_str(), s.baud) != PORT_OK) {
      ADD_FAILURE() << "cannot open the cable";
      return o;
    }
  }
  if (!s.reference[kReceiver]) {
    EXPECT_EQ(BLKSETDIRECTORY(kPort[kReceiver], out_.c_str()), BLK_OK);
  }
  xfer_test::FaultyFileCalls files;
  if (s.disk.planted && s.healAt > 0) files.FailCallOfKind(s.disk.call, s.disk.k, s.disk.fault);

  // The receiver starts first, as a user starts the receiving end.
  std::vector<refpeer::RefFile> refFiles;
  for (const auto &f : s.files) refFiles.push_back({f.name, f.bytes});
  const uint32_t tu = static_cast<uint32_t>(s.timeUnit);
  if (s.reference[kReceiver]) {
    refReceiver_ = std::make_unique<refpeer::ReferenceReceiver>();
    refpeer::ReceiverOptions ro;
    ro.crc = s.Crc();
    ro.batch = s.batch;
    ro.promptMs = static_cast<uint32_t>(s.waitFactor) * tu;
    ro.byteMs = 2 * tu;
    ro.blockMs = kReplyUnits * tu;
    ro.purgeMs = tu / 5;
    refReceiver_->Start(kPort[kReceiver], ro);
  } else {
    EXPECT_EQ(BLKSTARTRX(kPort[kReceiver], s.batch ? nullptr : "got.bin", s.ncg, s.batch), 1);
  }
  std::string list;
  for (const auto &f : s.files) list += (list.empty() ? "" : ",") + src_ + "/" + f.name;
  if (s.reference[kSender]) {
    refSender_ = std::make_unique<refpeer::ReferenceSender>();
    refpeer::SenderOptions so;
    so.batch = s.batch;
    so.oneK = s.oneK;
    so.startupMs = 1000u * static_cast<uint32_t>(s.startupSeconds);
    so.replyMs = kReplyUnits * tu;
    refSender_->Start(kPort[kSender], refFiles, so);
  } else {
    EXPECT_EQ(BLKSTARTTX(kPort[kSender], list.c_str(), s.oneK, s.batch), 1);
  }

  EngineWatch watch[2];
  for (int side : {kSender, kReceiver}) watch[side].Start(side, s);
  RunFacts facts[2];
  const bool lineFaults =
      s.healAt > 0 && (s.toRx.Any() || s.toTx.Any() || !s.scripted.empty() || s.change.planned);
  for (RunFacts &f : facts) f.lineFaults = lineFaults;
  // A reference peer takes every reply it reads as the answer to what it
  // sent last: a reply the line doubled or added, or the second reply to a
  // block it repeated while this side's host was late or held, puts it out
  // of step.
  for (int side : {kSender, kReceiver})
    facts[side].naivePeer = s.reference[1 - side] && s.healAt > 0 &&
                            (lineFaults || !s.jumps[side].empty() || !s.holds.empty());
  o.naiveSender = facts[kReceiver].naivePeer;

  std::set<Bytes> sent;  // every block the engine's sender put on the wire
  const bool trackBlocks = !s.reference[kSender] && !s.reference[kReceiver];
  const uint32_t start = PortTickCount();
  const uint32_t bound = BoundMs(s);
  const uint32_t budget = ProgressBudgetMs(s);
  const uint32_t settle = SettleMs(s);
  bool busy[2] = {true, true};
  int16_t last[2] = {0, 0};
  int64_t calls[2] = {0, 0};
  bool healed = s.healAt == 0, cut = false;
  bool holding = false;
  bool jumping[2] = {false, false};
  uint32_t lastProgress = 0;
  uint64_t progressSeen = 0;
  bool firstFailureAfterHealing = true;
  uint32_t settledAt = 0;
  uint64_t progressAtSettle[2] = {0, 0};
  bool settled = false;
  bool heldReplySeen = false;

  auto ended = [&](int side, int16_t code, uint32_t now) {
    busy[side] = false;
    o.code[side] = code;
    o.endedAt[side] = now;
    if (code != 0 && busy[1 - side]) facts[1 - side].otherFailedFirst = true;
    // Liveness: once both sides made progress again after the line had
    // healed and settled, no failure may come.
    if (o.healedWhileRunning && code != 0 && firstFailureAfterHealing) {
      firstFailureAfterHealing = false;
      auto moved = [&](int x) { return watch[x].Progress() > progressAtSettle[x]; };
      const bool inSync = settled && moved(kSender) && moved(kReceiver);
      if (inSync)
        o.broken.push_back(std::string(SideName(side)) + " failed with " + std::to_string(code) +
                           " at " + std::to_string(now) + " ms, after the line had healed at " +
                           std::to_string(s.healAt) + " ms and both sides had made progress again");
    }
  };

  for (;;) {
    const uint32_t now = PortTickCount() - start;
    // The faults of the scenario, until the healing.
    if (!healed && now >= s.healAt) {
      healed = true;
      for (int side : {kSender, kReceiver}) EXPECT_EQ(PortSimSetFaults(kPort[side], ""), PORT_OK);
      PortSimSetReady(kPort[kReceiver], 1);
      holding = false;
      files.Reset();
      o.healedWhileRunning = busy[kSender] && busy[kReceiver] && !cut;
      if (o.healedWhileRunning) ++t.healed;
      lastProgress = now;
      progressSeen = watch[kSender].Progress() + watch[kReceiver].Progress();
      settledAt = now + settle;
    }
    if (o.healedWhileRunning && !settled && now >= settledAt) {
      settled = true;
      for (int side : {kSender, kReceiver}) progressAtSettle[side] = watch[side].Progress();
    }
    if (!healed) {
      if (s.change.planned && now == s.change.at) {
        PortSimSetFaults(kPort[kSender], (s.change.toRx.Options() + s.scripted).c_str());
        PortSimSetFaults(kPort[kReceiver], s.change.toTx.Options().c_str());
        ++t.storms;
      }
      if (s.cutAt >= 0 && now == static_cast<uint32_t>(s.cutAt)) {
        PortSimCut(kPort[kSender]);
        cut = true;
        facts[kSender].cut = facts[kReceiver].cut = true;
        ++t.cuts;
      }
      bool hold = false;
      for (const Window &h : s.holds) hold = hold || h.Covers(now);
      if (hold != holding) {
        PortSimSetReady(kPort[kReceiver], hold ? 0 : 1);
        if (hold) ++t.holds;
        holding = hold;
      }
    }
    for (int side : {kSender, kReceiver}) {
      bool late = false;
      if (!healed)
        for (const Window &j : s.jumps[side]) late = late || j.Covers(now);
      if (late && !jumping[side]) ++t.jumps;
      jumping[side] = late;
      if (!busy[side] || late) continue;
      const int16_t port = kPort[side];
      for (int i = 0; i < s.calls[side] && busy[side]; ++i) {
        if (s.reference[side]) {
          for (int k = 0; k < 2; ++k) {
            if (side == kSender) refSender_->Step();
            if (side == kReceiver) refReceiver_->Step();
          }
          const bool done = side == kSender ? refSender_->Done() : refReceiver_->Done();
          if (done)
            ended(side,
                  static_cast<int16_t>(side == kSender ? refSender_->Result()
                                                       : refReceiver_->Result()),
                  now);
          continue;
        }
        if (!healed && side == s.abortSide && calls[side] == s.abortAtCall) {
          BLKABORT(port);
          facts[side].aborted = true;
          ++t.aborts;
          ended(side, BLK_ERR_ABORTED, now);
          continue;
        }
        const blk::PortControl &pc = blk::Control(port);
        watch[side].Before(now, pc, PortRxCount(port));
        const int32_t writtenBefore = pc.BytesWritten;
        const int16_t stateBefore = pc.State;
        const bool diskBefore = files.Reached();
        const int16_t r = BLKDRIVER(port);
        ++calls[side];
        if (!diskBefore && files.Reached() && s.disk.side == side) {
          facts[side].diskFault = true;
          ++t.diskFaults;
        }
        if (trackBlocks && side == kSender && r == BLK_STATE_TX_CLOSE_BLOCK &&
            last[side] != BLK_STATE_TX_CLOSE_BLOCK)
          sent.insert(BlockKey(pc.PacketSize, pc.Packet, pc.Buffer));
        if (trackBlocks && side == kReceiver && r == BLK_STATE_RX_STORE &&
            last[side] != BLK_STATE_RX_STORE &&
            sent.count(BlockKey(pc.PacketSize, pc.RxPacket, pc.Buffer)) == 0) {
          // A block passed its check value that the sender never sent: a
          // true collision when the check bytes that came fit the data.
          ++o.foreignBlocks;
          if (!CheckFits(pc.NCGchar, pc.Buffer, pc.PacketSize, pc.RxCheck)) ++o.mischeckedBlocks;
          facts[kSender].collided = facts[kReceiver].collided = true;
        }
        if (side == kReceiver && pc.BytesWritten > writtenBefore &&
            !WroteWhatWasSent(s, pc, writtenBefore)) {
          // Data in the file that the sender never sent there: a block that
          // passed its check value damaged, a true collision when the check
          // bytes that came fit the data.
          ++o.foreignBlocks;
          if (!CheckFits(pc.NCGchar, pc.Buffer, pc.PacketSize, pc.RxCheck)) ++o.mischeckedBlocks;
          facts[kSender].collided = facts[kReceiver].collided = true;
        }
        // A receiver holds its reply only while its port may not send: a
        // call that stays where the reply goes out on a ready port kept it.
        if (side == kReceiver && !holding && r == stateBefore &&
            (r == BLK_STATE_RX_VERDICT || r == BLK_STATE_RX_STORE) && !heldReplySeen) {
          heldReplySeen = true;
          o.broken.push_back("the receiver held its reply in state " + std::to_string(r) + " at " +
                             std::to_string(now) + " ms on a port that may send");
        }
        watch[side].After(now, r);
        last[side] = r;
        if (debug > 0) {
          char line[128];
          while (BLKGETMESSAGE(port, line, sizeof line) == 1)
            std::printf("%6u %s| %s\n", now, side == kSender ? "tx" : "rx", line);
        }
        if (r == BLK_STATE_IDLE || r == BLK_ERR_TIMED_OUT) {
          facts[side].lastRx = static_cast<uint8_t>(BLKGETPARAMETER(port, BLK_QUERY_LAST_RX));
          ended(side, static_cast<int16_t>(BLKGETPARAMETER(port, BLK_QUERY_LAST_CODE)), now);
        }
      }
    }
    // A receiver prompting with no deadline prompts until its host gives
    // up; once the sender has ended, this host gives up after a few
    // prompts, and the receiver must still have been prompting.
    if (!s.reference[kReceiver] && !busy[kSender] && busy[kReceiver]) {
      const blk::PortControl &rx = blk::Control(kPort[kReceiver]);
      const uint32_t interval = static_cast<uint32_t>(s.waitFactor) * tu;
      if (!rx.Deadline.armed &&
          (rx.State == BLK_STATE_RX_SEND_START || rx.State == BLK_STATE_RX_AWAIT_LEAD) &&
          now - o.endedAt[kSender] > 3 * interval + 2 * s.latency + 10) {
        if (healed && !cut && Later(now, watch[kReceiver].LastPromptAt() + interval + 3))
          o.broken.push_back("the receiver stopped prompting: its last start character at " +
                             std::to_string(watch[kReceiver].LastPromptAt()) + " ms");
        BLKABORT(kPort[kReceiver]);
        busy[kReceiver] = false;
        o.code[kReceiver] = BLK_ERR_ABORTED;
        o.abandoned = true;
        ++t.abandoned;
      }
    }
    // Liveness: progress renews the budget while both sides run.
    if (o.healedWhileRunning && busy[kSender] && busy[kReceiver]) {
      const uint64_t progress = watch[kSender].Progress() + watch[kReceiver].Progress();
      if (progress != progressSeen) {
        progressSeen = progress;
        lastProgress = now;
      } else if (now - lastProgress > budget) {
        o.broken.push_back("no progress for " + std::to_string(budget) +
                           " ms after the line healed (the last at " +
                           std::to_string(lastProgress) + " ms)");
        lastProgress = now;  // said once per budget
      }
    }
    if (!busy[kSender] && !busy[kReceiver]) break;
    if (now > bound) {
      o.timedOut = true;
      break;
    }
    PortClockAdvance(1);
    PortTxCount(kPort[kSender]);
    PortTxCount(kPort[kReceiver]);
  }

  o.receiverDiskFault = facts[kReceiver].diskFault;
  // Every side's failure must be one it documents for what happened.
  for (int side : {kSender, kReceiver}) {
    if (s.reference[side] || busy[side] || o.code[side] == kRunning) continue;
    if (side == kReceiver && o.abandoned) continue;
    const std::string why = watch[side].Judge(o.code[side], facts[side]);
    if (!why.empty()) o.broken.push_back(std::string(SideName(side)) + ": " + why);
  }
  // What the line did.
  for (int side : {kSender, kReceiver}) {
    PortSimStats st{};
    PortSimGetStats(kPort[side], &st);
    t.flipped += st.flipped;
    t.dropped += st.dropped;
    t.duplicated += st.duplicated;
    t.inserted += st.inserted;
    t.noise += st.noise;
  }
  for (int side : {kSender, kReceiver})
    if (busy[side] && !s.reference[side]) BLKABORT(kPort[side]);
  for (int side : {kSender, kReceiver}) {
    if (!s.reference[side] && blk::Control(kPort[side]).FileHandle != 0)
      o.broken.push_back(std::string(SideName(side)) + " left its file open");
  }
  PortClose(kPort[kReceiver]);
  PortClose(kPort[kSender]);
  PortClockReal();
  EXPECT_EQ(BLKRELEASE(), BLK_OK);
  if (blk::BlocksHeld() != 0) o.broken.push_back("control blocks left after release");
  if (xfer_test::OpenDescriptorCount() != descriptors)
    o.broken.push_back("descriptors left open after release");
  return o;
}

void Swarm::RunSeeds(const std::vector<uint32_t> &seeds, const char *what, Reach reach,
                     Stream stream) {
  const bool one = std::getenv("XFER_SWARM_SEED") != nullptr;
  const bool verbose = std::getenv("XFER_SWARM_VERBOSE") != nullptr;
  Tally t;
  for (uint32_t seed : seeds) {
    const Scenario s = Draw(seed, stream);
    if (one) std::printf("%s\n", s.Describe().c_str());
    Outcome o = Run(s, t);
    ++t.runs;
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
