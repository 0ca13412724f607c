// One run of the block engine's simulation (sim_swarm_test): the two ends
// of a scenario (swarm_scenario.h) on a simulated cable, driven call by
// call on the simulated clock until both have ended, each engine end
// watched (swarm_watch.h), and how the run ended with the rules it broke.
//
// SwarmRun::Run walks, each simulated millisecond: the healing and the
// faults that come before it (ApplyFaults), the driver calls of each side
// (DriveSide, StepEngine), the host giving up a receiver left prompting
// (GiveUpPrompting), the liveness checks (CheckLiveness); then the
// judgement of every failure and what is left open (Conclude).
#ifndef XFER_TESTS_BLKXFER_SWARM_RUN_H
#define XFER_TESTS_BLKXFER_SWARM_RUN_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int16_t kPort[2] = {1, 0};  // by side: the sender's port, the receiver's
constexpr int16_t kRunning = 1;

inline uint32_t EnvSeed(const char *name, uint32_t otherwise) {
  const char *v = std::getenv(name);
  return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : otherwise;
}

struct Tally {
  int runs = 0, bothOk = 0, healed = 0, collisions = 0, senderOkAlone = 0, abandoned = 0;
  int referenceShort = 0;      // the reference receiver succeeded on a short file
  int referenceOutOfStep = 0;  // the reference sender ended a batch out of step
  int referenceChecksum = 0;   // the reference sender held to a checksum a damaged call chose
  int recovering = 0, recoveringOk = 0, recoveringHealed = 0;  // runs with recovery on
  std::map<int, int> codes[2];
  std::map<std::string, int> limits;  // failures with recovery on, by the limit that ended them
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
    o << " recovery on " << recovering << " runs, both ok " << recoveringOk << ", healed "
      << recoveringHealed << ", failures by limit:";
    for (const auto &[what, n] : limits) o << " " << what << " x" << n << ",";
    o << " receiver given up " << abandoned << ", sender ok alone " << senderOkAlone
      << ", reference receiver ok on a short file " << referenceShort
      << ", reference sender out of step " << referenceOutOfStep
      << ", reference sender on a damaged call " << referenceChecksum << ", collisions "
      << collisions << "; fault points reached: flips " << flipped << ", drops " << dropped
      << ", duplicates " << duplicated << ", inserts " << inserted << ", noise bytes " << noise
      << ", storms " << storms << ", cuts " << cuts << ", holds " << holds << ", late calls "
      << jumps << ", aborts " << aborts << ", disk faults " << diskFaults << "; rules broken "
      << broken;
    return o.str();
  }
};

// How one run ended.
struct Outcome {
  int16_t code[2] = {kRunning, kRunning};
  uint32_t endedAt[2] = {0, 0};
  std::string limit[2];    // with recovery on: the limit a failure reached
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
inline bool CheckFits(uint8_t ncg, const uint8_t *data, int32_t size, uint16_t received) {
  const auto n = static_cast<size_t>(size);
  return ncg == refpeer::kNak ? refpeer::Checksum(data, n) == (received & 0xFF)
                              : refpeer::Crc16(data, n) == received;
}

// The block as the sender put it on the wire: size, number byte, data.
inline Bytes BlockKey(int32_t size, int64_t packet, const uint8_t *data) {
  Bytes k(2 + static_cast<size_t>(size));
  k[0] = size == 1024 ? 2 : 1;
  k[1] = static_cast<uint8_t>(packet & 0xFF);
  std::copy(data, data + size, k.begin() + 2);
  return k;
}

// Whether the run watches every block the receiver takes for collisions
// (the receiver is the engine's).
inline bool TrackedBlocks(const Scenario &s) { return !s.reference[kReceiver]; }

inline double ByteMs(const Scenario &s) { return s.baud == 0 ? 0.0 : 10000.0 / s.baud; }

// The longest a run may take on the simulated clock: every block sent
// four times, each attempt waiting out the longest reply deadline, every
// file waiting out the start-up time, plus the host's late calls.
inline uint32_t BoundMs(const Scenario &s) {
  double total = 0;
  const double tu = s.timeUnit;
  const double reply = std::max(11 * tu, s.ReplyWaitMs() + tu);
  const double perAttempt = 1034 * ByteMs(s) + 2.0 * s.latency + reply + 16.0 * s.burstSleep + 10;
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
inline uint32_t ProgressBudgetMs(const Scenario &s) {
  const double block = 1034 * ByteMs(s) + 16.0 * s.burstSleep;
  const double tu = s.timeUnit;
  const double reply = std::max<double>(kReplyUnits * tu, s.ReplyWaitMs());
  return static_cast<uint32_t>(2 * (reply + block + 4.0 * s.latency) + s.waitFactor * tu + 2 * tu +
                               200);
}

// From the healing until bytes damaged before it have all arrived.
inline uint32_t SettleMs(const Scenario &s) {
  return static_cast<uint32_t>(2 * (1034 * ByteMs(s) + 16.0 * s.burstSleep) + 4.0 * s.latency +
                               s.timeUnit + 50);
}

// With recovery on, how long after the line settled both ends may take to
// finish: the clean transfer of everything, each file's start and EOT
// exchange, and the answers of one block to its limit (the sender's reply
// wait or the receiver's silence, the byte gap, the block again).
inline uint32_t RecoveryBoundMs(const Scenario &s) {
  const double tu = s.timeUnit;
  const double block = 1034 * ByteMs(s) + 16.0 * s.burstSleep + 4.0 * s.latency;
  const double answer =
      std::max<double>(s.ReplyWaitMs(), s.waitFactor * tu) + s.ByteGapMs() + block + 10;
  const double files = static_cast<double>(s.files.size() + 1);
  return static_cast<uint32_t>(2.0 * CleanEstimateMs(s) +
                               files * (2.0 * s.EotWaitMs() + 2.0 * s.waitFactor * tu + tu) +
                               kSenderNaksToFail * answer + 1000);
}

// What a receiver must hold for file i: the bytes exactly in a batch;
// in single-file mode the bytes and the filler of the sender's blocks.
inline Bytes Expected(const Scenario &s, size_t i) {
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

// Whether the bytes the receiver has just written (Buffer, from the
// file's offset from on) are what the sender sent there.
inline bool WroteWhatWasSent(const Scenario &s, const blk::PortControl &pc, int32_t from) {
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

class SwarmRun {
 public:
  SwarmRun(const Scenario &s, Tally &t, std::string src, std::string out,
           std::unique_ptr<refpeer::ReferenceSender> &refSender,
           std::unique_ptr<refpeer::ReferenceReceiver> &refReceiver)
      : s_(s),
        t_(t),
        src_(std::move(src)),
        out_(std::move(out)),
        refSender_(refSender),
        refReceiver_(refReceiver) {}

  Outcome Run() {
    if (!Begin()) return o_;
    for (;;) {
      const uint32_t now = PortTickCount() - start_;
      ApplyFaults(now);
      for (int side : {kSender, kReceiver}) DriveSide(side, now);
      GiveUpPrompting(now);
      CheckLiveness(now);
      if (!busy_[kSender] && !busy_[kReceiver]) break;
      if (now > bound_) {
        o_.timedOut = true;
        break;
      }
      PortClockAdvance(1);
      PortTxCount(kPort[kSender]);
      PortTxCount(kPort[kReceiver]);
    }
    Conclude();
    return o_;
  }

 private:
  // The engine's settings, the cable, the files and both ends started.
  bool Begin() {
    refSender_.reset();
    refReceiver_.reset();
    std::error_code ec;
    std::filesystem::remove_all(out_, ec);
    EXPECT_EQ(::mkdir(out_.c_str(), 0700), 0);
    for (const auto &f : s_.files)
      EXPECT_TRUE(xfer_test::WriteFileBytes(src_ + "/" + f.name, f.bytes));
    descriptors_ = xfer_test::OpenDescriptorCount();

    EXPECT_EQ(BLKACQUIRE(0, 1), BLK_OK);
    debug_ = static_cast<int>(EnvSeed("XFER_SWARM_DEBUG", 0));
    blk::g_settings = blk::Settings{};
    BLKDEBUG(static_cast<int16_t>(debug_));
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, s_.waitFactor);
    BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, s_.startupSeconds);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, s_.timeUnit);
    blk::g_settings.MaxBurst = s_.maxBurst;  // 1024 is the load value, not settable
    BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, s_.burstSleep);
    BLKSETPARAMETER(0, BLK_SET_FIRST_BLOCK_HOLD, s_.firstBlockHold);
    BLKSETPARAMETER(0, BLK_SET_EOT_WAIT, s_.eotWait);
    BLKSETPARAMETER(0, BLK_SET_RECOVERY, s_.recovery ? 1 : 0);
    BLKSETPARAMETER(0, BLK_SET_BYTE_GAP, s_.byteGap);
    BLKSETPARAMETER(0, BLK_SET_REPLY_WAIT, s_.replyWait);

    PortClockSimulate(0xFFFF0000u + s_.seed);  // the clock wraps during the run
    if (!OpenCable()) return false;
    if (!s_.reference[kReceiver]) {
      EXPECT_EQ(BLKSETDIRECTORY(kPort[kReceiver], out_.c_str()), BLK_OK);
    }
    if (s_.disk.planted && s_.healAt > 0)
      files_.FailCallOfKind(s_.disk.call, s_.disk.k, s_.disk.fault);
    StartEnds();

    for (int side : {kSender, kReceiver}) watch_[side].Start(side, s_);
    const bool lineFaults =
        s_.healAt > 0 && (s_.toRx.Any() || s_.toTx.Any() || !s_.scripted.empty() ||
                          !s_.scriptedReplies.empty() || s_.change.planned);
    for (RunFacts &f : facts_) f.lineFaults = lineFaults;
    // A reference peer takes every reply it reads as the answer to what it
    // sent last: a reply the line doubled or added, or the second reply to a
    // block it repeated while this side's host was late or held, puts it out
    // of step.
    for (int side : {kSender, kReceiver})
      facts_[side].naivePeer = s_.reference[1 - side] && s_.healAt > 0 &&
                               (lineFaults || !s_.jumps[side].empty() || !s_.holds.empty());
    o_.naiveSender = facts_[kReceiver].naivePeer;
    trackBlocks_ = !s_.reference[kSender] && !s_.reference[kReceiver];
    start_ = PortTickCount();
    bound_ = BoundMs(s_);
    budget_ = ProgressBudgetMs(s_);
    settle_ = SettleMs(s_);
    healed_ = s_.healAt == 0;
    return true;
  }

  bool OpenCable() {
    static unsigned cable = 0;
    const std::string name =
        "sim://swarm" + std::to_string(::getpid()) + "_" + std::to_string(++cable);
    auto options = [&](int side) {
      std::string opt = "?seed=" + std::to_string(s_.seed) +
                        "&latency=" + std::to_string(s_.latency) +
                        "&rxq=" + std::to_string(s_.queue[side]);
      const std::string rates = side == kSender ? s_.toRx.Options() : s_.toTx.Options();
      if (s_.healAt > 0) {
        if (!rates.empty()) opt += "&" + rates;
        opt += side == kSender ? s_.scripted : s_.scriptedReplies;
      }
      return opt;
    };
    // Open the receiver's end first: it is the cable's first end either way.
    for (int side : {kReceiver, kSender}) {
      if (PortOpen(kPort[side], (name + options(side)).c_str(), s_.baud) != PORT_OK) {
        ADD_FAILURE() << "cannot open the cable";
        return false;
      }
    }
    return true;
  }

  // The receiver starts first, as a user starts the receiving end.
  void StartEnds() {
    std::vector<refpeer::RefFile> refFiles;
    for (const auto &f : s_.files) refFiles.push_back({f.name, f.bytes});
    const uint32_t tu = static_cast<uint32_t>(s_.timeUnit);
    if (s_.reference[kReceiver]) {
      refReceiver_ = std::make_unique<refpeer::ReferenceReceiver>();
      refpeer::ReceiverOptions ro;
      ro.crc = s_.Crc();
      ro.batch = s_.batch;
      ro.promptMs = static_cast<uint32_t>(s_.waitFactor) * tu;
      ro.byteMs = 2 * tu;
      ro.blockMs = kReplyUnits * tu;
      ro.purgeMs = tu / 5;
      refReceiver_->Start(kPort[kReceiver], ro);
    } else {
      EXPECT_EQ(BLKSTARTRX(kPort[kReceiver], s_.batch ? nullptr : "got.bin", s_.ncg, s_.batch), 1);
    }
    std::string list;
    for (const auto &f : s_.files) list += (list.empty() ? "" : ",") + src_ + "/" + f.name;
    if (s_.reference[kSender]) {
      refSender_ = std::make_unique<refpeer::ReferenceSender>();
      refpeer::SenderOptions so;
      so.batch = s_.batch;
      so.oneK = s_.oneK;
      so.startupMs = 1000u * static_cast<uint32_t>(s_.startupSeconds);
      so.replyMs = kReplyUnits * tu;
      refSender_->Start(kPort[kSender], refFiles, so);
    } else {
      EXPECT_EQ(BLKSTARTTX(kPort[kSender], list.c_str(), s_.oneK, s_.batch), 1);
    }
  }

  // The healing, and before it the faults of the scenario that come at a
  // moment: a storm, the cut, the holds.
  void ApplyFaults(uint32_t now) {
    if (!healed_ && now >= s_.healAt) {
      healed_ = true;
      for (int side : {kSender, kReceiver}) EXPECT_EQ(PortSimSetFaults(kPort[side], ""), PORT_OK);
      PortSimSetReady(kPort[kReceiver], 1);
      holding_ = false;
      files_.Reset();
      o_.healedWhileRunning = busy_[kSender] && busy_[kReceiver] && !cut_;
      if (o_.healedWhileRunning) ++t_.healed;
      if (o_.healedWhileRunning && s_.recovery) ++t_.recoveringHealed;
      lastProgress_ = now;
      progressSeen_ = watch_[kSender].Progress() + watch_[kReceiver].Progress();
      settledAt_ = now + settle_;
    }
    if (o_.healedWhileRunning && !settled_ && now >= settledAt_) {
      settled_ = true;
      for (int side : {kSender, kReceiver}) progressAtSettle_[side] = watch_[side].Progress();
    }
    if (healed_) return;
    if (s_.change.planned && now == s_.change.at) {
      PortSimSetFaults(kPort[kSender], (s_.change.toRx.Options() + s_.scripted).c_str());
      PortSimSetFaults(kPort[kReceiver], (s_.change.toTx.Options() + s_.scriptedReplies).c_str());
      ++t_.storms;
    }
    if (s_.cutAt >= 0 && now == static_cast<uint32_t>(s_.cutAt)) {
      PortSimCut(kPort[kSender]);
      cut_ = true;
      facts_[kSender].cut = facts_[kReceiver].cut = true;
      ++t_.cuts;
    }
    bool hold = false;
    for (const Window &h : s_.holds) hold = hold || h.Covers(now);
    if (hold != holding_) {
      PortSimSetReady(kPort[kReceiver], hold ? 0 : 1);
      if (hold) ++t_.holds;
      holding_ = hold;
    }
  }

  // This millisecond's driver calls (or reference steps) of one side,
  // unless its host is late.
  void DriveSide(int side, uint32_t now) {
    bool late = false;
    if (!healed_)
      for (const Window &j : s_.jumps[side]) late = late || j.Covers(now);
    if (late && !jumping_[side]) ++t_.jumps;
    jumping_[side] = late;
    if (!busy_[side] || late) return;
    for (int i = 0; i < s_.calls[side] && busy_[side]; ++i) {
      if (s_.reference[side]) {
        StepReference(side, now);
      } else if (!healed_ && side == s_.abortSide && calls_[side] == s_.abortAtCall) {
        BLKABORT(kPort[side]);
        facts_[side].aborted = true;
        ++t_.aborts;
        Ended(side, BLK_ERR_ABORTED, now);
      } else {
        StepEngine(side, now);
      }
    }
  }

  void StepReference(int side, uint32_t now) {
    for (int k = 0; k < 2; ++k) {
      if (side == kSender) refSender_->Step();
      if (side == kReceiver) refReceiver_->Step();
    }
    const bool done = side == kSender ? refSender_->Done() : refReceiver_->Done();
    if (done)
      Ended(side,
            static_cast<int16_t>(side == kSender ? refSender_->Result() : refReceiver_->Result()),
            now);
  }

  // One driver call of an engine end, watched, and the blocks it sent or
  // took checked against what was sent.
  void StepEngine(int side, uint32_t now) {
    const int16_t port = kPort[side];
    const blk::PortControl &pc = blk::Control(port);
    watch_[side].Before(now, pc, PortRxCount(port));
    const int32_t writtenBefore = pc.BytesWritten;
    const int16_t stateBefore = pc.State;
    const uint16_t headerCrcBefore = pc.HeaderCrc;
    const int32_t headerSizeBefore = pc.HeaderSize;
    const bool diskBefore = files_.Reached();
    const int16_t r = BLKDRIVER(port);
    ++calls_[side];
    if (!diskBefore && files_.Reached() && s_.disk.side == side) {
      facts_[side].diskFault = true;
      ++t_.diskFaults;
    }
    // Every transmission of a block begins with its lead bytes (in the
    // same call as the rest when the block goes at once).
    if (trackBlocks_ && side == kSender && stateBefore == BLK_STATE_TX_LEAD_BYTES)
      sent_.insert(BlockKey(pc.PacketSize, pc.Packet, pc.Buffer));
    if (trackBlocks_ && side == kReceiver && r == BLK_STATE_RX_STORE &&
        last_[side] != BLK_STATE_RX_STORE &&
        sent_.count(BlockKey(pc.PacketSize, pc.RxPacket, pc.Buffer)) == 0) {
      // A block passed its check value that the sender never sent: a
      // true collision when the check bytes that came fit the data.
      Foreign(pc);
    } else if (trackBlocks_ && side == kReceiver && last_[side] != BLK_STATE_RX_STORE &&
               (pc.HeaderCrc != headerCrcBefore || pc.HeaderSize != headerSizeBefore) &&
               sent_.count(BlockKey(pc.HeaderSize, 0, pc.Buffer)) == 0) {
      // A header taken in a call that went through the store without
      // stopping there, never sent as it came (a checksum collision).
      Foreign(pc);
    }
    if (side == kReceiver && pc.BytesWritten > writtenBefore &&
        !WroteWhatWasSent(s_, pc, writtenBefore)) {
      // Data in the file that the sender never sent there: a block that
      // passed its check value damaged, a true collision when the check
      // bytes that came fit the data.
      Foreign(pc);
    }
    // A receiver holds its reply only while its port may not send: a
    // call that stays where the reply goes out on a ready port kept it.
    // Recovering, the end of a batch is taken (and answered) only once the
    // line has stayed quiet after it for a tenth of a time unit, as an EOT.
    // The quiet wait runs from the first call that stores the block: a
    // host that was late after the verdict starts it late.
    const bool endOfBatch =
        s_.batch && pc.State == BLK_STATE_RX_STORE && pc.RxPacket == 0 && pc.Buffer[0] == 0;
    if (!endOfBatch || stateBefore != BLK_STATE_RX_STORE) {
      endStoreRan_ = false;
    } else if (!endStoreRan_) {
      endStoreRan_ = true;
      endHeldSince_ = now;
    }
    const bool quietWait =
        s_.recovery && endOfBatch && now - endHeldSince_ <= s_.timeUnit / 10u + 2;
    if (side == kReceiver && !holding_ && r == stateBefore && !quietWait &&
        (r == BLK_STATE_RX_VERDICT || r == BLK_STATE_RX_STORE) && !heldReplySeen_) {
      heldReplySeen_ = true;
      o_.broken.push_back("the receiver held its reply in state " + std::to_string(r) + " at " +
                          std::to_string(now) + " ms on a port that may send");
    }
    watch_[side].After(now, r, pc);
    last_[side] = r;
    if (debug_ > 0) {
      char line[128];
      while (BLKGETMESSAGE(port, line, sizeof line) == 1)
        std::printf("%6u %s| %s\n", now, side == kSender ? "tx" : "rx", line);
    }
    if (r == BLK_STATE_IDLE || r == BLK_ERR_TIMED_OUT) {
      facts_[side].lastRx = static_cast<uint8_t>(BLKGETPARAMETER(port, BLK_QUERY_LAST_RX));
      Ended(side, static_cast<int16_t>(BLKGETPARAMETER(port, BLK_QUERY_LAST_CODE)), now);
    }
  }

  void Foreign(const blk::PortControl &pc) {
    ++o_.foreignBlocks;
    if (!CheckFits(pc.NCGchar, pc.Buffer, pc.PacketSize, pc.RxCheck)) ++o_.mischeckedBlocks;
    facts_[kSender].collided = facts_[kReceiver].collided = true;
  }

  // A side has ended with code at now.
  void Ended(int side, int16_t code, uint32_t now) {
    busy_[side] = false;
    o_.code[side] = code;
    o_.endedAt[side] = now;
    const bool otherFailedFirst = facts_[side].otherFailedFirst;
    if (code != 0 && busy_[1 - side]) facts_[1 - side].otherFailedFirst = true;
    if (code != 0 && s_.recovery && !s_.reference[side]) {
      o_.limit[side] = watch_[side].Limit(code);
      if (!o_.limit[side].empty()) ++t_.limits[std::string(SideName(side)) + " " + o_.limit[side]];
    }
    if (!o_.healedWhileRunning || code == 0 || !firstFailureAfterHealing_) return;
    // A damaged block that passed its check value (a collision) leaves the
    // ends holding different things: no rule says how they may end.
    if (facts_[side].collided) return;
    firstFailureAfterHealing_ = false;
    const std::string failed = std::string(SideName(side)) + " failed with " +
                               std::to_string(code) + " at " + std::to_string(now) +
                               " ms, after the line had healed at " + std::to_string(s_.healAt) +
                               " ms";
    // With recovery on between two engine ends, a line that healed and
    // settled leaves no excuse, unless a limit was already spent before:
    // the last attempt of the side (a block sent, an answer) came before
    // the line settled; or the other end had ended before it settled (a
    // sender that took ACKs the line made up for its last blocks and EOT
    // has gone: counted as a sender ok alone, and no end can finish).
    const bool otherGoneEarly =
        !busy_[1 - side] && !Later(o_.endedAt[1 - side], settledAt_) && o_.code[1 - side] == 0;
    if (s_.recovery && trackBlocks_ && settled_) {
      if (!otherFailedFirst && !otherGoneEarly && Later(watch_[side].LastAttemptAt(), settledAt_))
        o_.broken.push_back(failed + " and settled at " + std::to_string(settledAt_) +
                            " ms, with recovery on (its last attempt at " +
                            std::to_string(watch_[side].LastAttemptAt()) + " ms)");
      return;
    }
    // Otherwise: once both sides made progress again after the line had
    // healed and settled, no failure may come.
    auto moved = [&](int x) { return watch_[x].Progress() > progressAtSettle_[x]; };
    if (settled_ && moved(kSender) && moved(kReceiver))
      o_.broken.push_back(failed + " and both sides had made progress again");
  }

  // A receiver prompting with no deadline prompts until its host gives
  // up; once the sender has ended, this host gives up after a few
  // prompts, and the receiver must still have been prompting.
  void GiveUpPrompting(uint32_t now) {
    if (s_.reference[kReceiver] || busy_[kSender] || !busy_[kReceiver]) return;
    const blk::PortControl &rx = blk::Control(kPort[kReceiver]);
    const uint32_t interval = static_cast<uint32_t>(s_.waitFactor) * s_.timeUnit;
    if (rx.Deadline.armed ||
        (rx.State != BLK_STATE_RX_SEND_START && rx.State != BLK_STATE_RX_AWAIT_LEAD) ||
        now - o_.endedAt[kSender] <= 3 * interval + 2 * s_.latency + 10)
      return;
    // The interval runs from the later of its last start character and
    // its coming to the start loop: a receiver that spent longer on a
    // block (reading it, waiting for the byte gap after it broke) and has
    // just come back to ask for it again has not stopped prompting; its
    // start character goes in the call after.
    const uint32_t since =
        std::max(watch_[kReceiver].LastPromptAt(), watch_[kReceiver].StartLoopAt());
    if (healed_ && !cut_ && Later(now, since + interval + 3))
      o_.broken.push_back("the receiver stopped prompting: its last start character at " +
                          std::to_string(watch_[kReceiver].LastPromptAt()) + " ms");
    BLKABORT(kPort[kReceiver]);
    busy_[kReceiver] = false;
    o_.code[kReceiver] = BLK_ERR_ABORTED;
    o_.abandoned = true;
    ++t_.abandoned;
  }

  bool ReferenceSenderOnADamagedCall() const {
    return s_.reference[kSender] && refSender_ && s_.Crc() && !refSender_->Crc();
  }

  // Liveness: progress renews the budget while both sides run; with
  // recovery on between two engine ends, both end soon after the line
  // settled.
  void CheckLiveness(uint32_t now) {
    if (!o_.healedWhileRunning || !busy_[kSender] || !busy_[kReceiver]) return;
    const uint64_t progress = watch_[kSender].Progress() + watch_[kReceiver].Progress();
    if (progress != progressSeen_) {
      progressSeen_ = progress;
      lastProgress_ = now;
    } else if (now - lastProgress_ > budget_ && ReferenceSenderOnADamagedCall()) {
      // The reference sender, the simplest there is, takes the check from
      // the call it took and never again: a 'C' the line damaged into a
      // NAK before the healing leaves it sending checksums to a receiver
      // that awaits CRC-16, which can only drop each block. No progress is
      // possible then, and none is owed; counted, not failed.
      ++t_.referenceChecksum;
      lastProgress_ = now;  // counted once per budget
    } else if (now - lastProgress_ > budget_) {
      o_.broken.push_back("no progress for " + std::to_string(budget_) +
                          " ms after the line healed (the last at " +
                          std::to_string(lastProgress_) + " ms)");
      lastProgress_ = now;  // said once per budget
    }
    if (s_.recovery && trackBlocks_ && settled_ && !overdueSaid_ &&
        now - settledAt_ > RecoveryBoundMs(s_)) {
      overdueSaid_ = true;
      o_.broken.push_back("with recovery on, still running " + std::to_string(RecoveryBoundMs(s_)) +
                          " ms after the line settled at " + std::to_string(settledAt_) + " ms");
    }
  }

  // Every failure judged, what the line did counted, and nothing left open.
  void Conclude() {
    o_.receiverDiskFault = facts_[kReceiver].diskFault;
    // Every side's failure must be one it documents for what happened.
    for (int side : {kSender, kReceiver}) {
      if (s_.reference[side] || busy_[side] || o_.code[side] == kRunning) continue;
      if (side == kReceiver && o_.abandoned) continue;
      const std::string why = watch_[side].Judge(o_.code[side], facts_[side]);
      if (!why.empty()) o_.broken.push_back(std::string(SideName(side)) + ": " + why);
    }
    for (int side : {kSender, kReceiver}) {
      PortSimStats st{};
      PortSimGetStats(kPort[side], &st);
      t_.flipped += st.flipped;
      t_.dropped += st.dropped;
      t_.duplicated += st.duplicated;
      t_.inserted += st.inserted;
      t_.noise += st.noise;
    }
    for (int side : {kSender, kReceiver})
      if (busy_[side] && !s_.reference[side]) BLKABORT(kPort[side]);
    for (int side : {kSender, kReceiver}) {
      if (!s_.reference[side] && blk::Control(kPort[side]).FileHandle != 0)
        o_.broken.push_back(std::string(SideName(side)) + " left its file open");
    }
    PortClose(kPort[kReceiver]);
    PortClose(kPort[kSender]);
    PortClockReal();
    EXPECT_EQ(BLKRELEASE(), BLK_OK);
    if (blk::BlocksHeld() != 0) o_.broken.push_back("control blocks left after release");
    if (xfer_test::OpenDescriptorCount() != descriptors_)
      o_.broken.push_back("descriptors left open after release");
  }

  const Scenario &s_;
  Tally &t_;
  const std::string src_, out_;
  std::unique_ptr<refpeer::ReferenceSender> &refSender_;
  std::unique_ptr<refpeer::ReferenceReceiver> &refReceiver_;
  Outcome o_;
  xfer_test::FaultyFileCalls files_;
  EngineWatch watch_[2];
  RunFacts facts_[2];
  std::set<Bytes> sent_;  // every block the engine's sender put on the wire
  bool trackBlocks_ = false;
  int debug_ = 0;
  int descriptors_ = 0;
  uint32_t start_ = 0, bound_ = 0, budget_ = 0, settle_ = 0;
  bool busy_[2] = {true, true};
  int16_t last_[2] = {0, 0};
  int64_t calls_[2] = {0, 0};
  bool healed_ = false, cut_ = false, holding_ = false;
  bool jumping_[2] = {false, false};
  uint32_t lastProgress_ = 0;
  uint64_t progressSeen_ = 0;
  bool firstFailureAfterHealing_ = true;
  uint32_t settledAt_ = 0;
  uint64_t progressAtSettle_[2] = {0, 0};
  bool settled_ = false;
  bool heldReplySeen_ = false;
  bool overdueSaid_ = false;
  uint32_t endHeldSince_ = 0;  // the receiver's first call storing an end of batch
  bool endStoreRan_ = false;   // that call has come
};

}  // namespace swarm

#endif
