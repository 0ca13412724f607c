// The scenario of one seed of the block engine's simulation (sim_swarm_test):
// everything a run does is drawn here from the seed, so that the seed
// replays it exactly.
//
// A scenario draws the mode and the files; the timing settings, the line
// rate and latency; how often the host drives each side; which ends are the
// engine's and which the reference peers (tests/support/reference_*.h); the
// receive queue of each port; and the faults, which all stop at a drawn
// moment (the healing; sometimes at once, sometimes never):
//
// - line faults of each direction (flips, drops, duplicates, inserts, noise
//   bursts, each rate sometimes zero), at times a second set of rates that
//   takes over while the transfer runs, and scripted faults on the first
//   block's lead byte and number;
// - a cut of the line;
// - holds: the receiver's port is not ready to send for a while;
// - clock jumps: the host does not call one side's driver for up to a few
//   seconds while the line and the clock go on;
// - a host abort of one side at a drawn driver call;
// - a disk fault at a drawn file call of one kind (a failed or short read
//   or write, a refused open or create);
// - the single faults a real line brings most: one byte lost at a drawn
//   place inside a block of the first file, one reply lost, one stray CAN
//   between two blocks.
//
// Half the seeds turn the engine's recovery on (BLK_SET_RECOVERY), with
// its byte gap and reply wait at their load values or drawn; the other
// half keep the engine's defaults. These are drawn last, so that every
// seed keeps the scenario it had before they were added.
#ifndef XFER_TESTS_BLKXFER_SWARM_SCENARIO_H
#define XFER_TESTS_BLKXFER_SWARM_SCENARIO_H

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "faulty_file_calls.h"
#include "portsvc.h"
#include "reference_wire.h"
#include "seeded_rng.h"

namespace swarm {

using Bytes = std::vector<uint8_t>;
using Rng = xfer_test::SeededRng;
using xfer_test::FileCall;
using xfer_test::FileFault;

enum Side : int { kSender = 0, kReceiver = 1 };
inline const char *SideName(int side) { return side == kSender ? "sender" : "receiver"; }

struct File {
  std::string name;
  Bytes bytes;
};

// The random fault rates of one direction of the cable.
struct Rates {
  double flip = 0, drop = 0, dup = 0, insert = 0, burst = 0;
  uint32_t burstLen = 8;

  bool Any() const { return flip > 0 || drop > 0 || dup > 0 || insert > 0 || burst > 0; }
  // As the cable's options, joined by '&' (empty for a clean line).
  std::string Options() const {
    std::ostringstream o;
    o.precision(6);
    const char *sep = "";
    auto add = [&](const char *key, double v) {
      if (v > 0) {
        o << sep << key << '=' << v;
        sep = "&";
      }
    };
    add("flip", flip);
    add("drop", drop);
    add("dup", dup);
    add("insert", insert);
    add("burst", burst);
    if (burst > 0) o << "&burstlen=" << burstLen;
    return o.str();
  }
};

// A stretch of simulated time, in ms from the start of the run.
struct Window {
  uint32_t at = 0, length = 0;
  bool Covers(uint32_t t) const { return t >= at && t - at < length; }
};

struct DiskFault {
  bool planted = false;
  int side = kSender;  // whose call it is
  FileCall call = FileCall::kRead;
  uint64_t k = 1;  // the k-th call of that kind
  FileFault fault = FileFault::kIoError;
};

// A noise storm: other rates from a drawn moment on, until the healing.
struct RateChange {
  bool planned = false;
  uint32_t at = 0;
  Rates toRx, toTx;
};

constexpr int kNoSide = -1;

struct Scenario {
  uint32_t seed = 0;
  uint8_t ncg = 'C';
  bool oneK = false, batch = false;
  std::vector<File> files;
  int32_t baud = 0;
  uint32_t latency = 0;
  int16_t timeUnit = 1000, waitFactor = 4, startupSeconds = 60, maxBurst = 1024, burstSleep = 0;
  int16_t firstBlockHold = -1;  // ms; -1: a quarter time unit
  int16_t eotWait = -1;         // ms; -1: one time unit
  bool recovery = false;        // BLK_SET_RECOVERY
  int16_t byteGap = -1;         // ms; -1: one time unit
  int16_t replyWait = -1;       // ms; -1: ten time units

  uint32_t EotWaitMs() const { return static_cast<uint32_t>(eotWait >= 0 ? eotWait : timeUnit); }
  uint32_t ByteGapMs() const { return static_cast<uint32_t>(byteGap >= 0 ? byteGap : timeUnit); }
  uint32_t ReplyWaitMs() const {
    return static_cast<uint32_t>(replyWait >= 0 ? replyWait : 10 * timeUnit);
  }
  int calls[2] = {1, 1};               // driver calls (or reference steps) per ms, by side
  bool reference[2] = {false, false};  // the side is a reference peer
  int32_t queue[2] = {PORTSVC_RX_QUEUE_SIZE, PORTSVC_RX_QUEUE_SIZE};  // rxq of each port
  Rates toRx, toTx;             // sender -> receiver, receiver -> sender
  std::string scripted;         // scripted faults of the data direction, as cable options
  std::string scriptedReplies;  // and of the replies
  RateChange change;
  uint32_t healAt = 0;           // ms: every fault stops (UINT32_MAX: never)
  int64_t cutAt = -1;            // ms: the line is cut
  std::vector<Window> holds;     // the receiver's port is not ready
  std::vector<Window> jumps[2];  // the host calls no driver of the side
  int abortSide = kNoSide;
  int64_t abortAtCall = -1;  // the host aborts that side at its driver call number
  DiskFault disk;

  bool Crc() const { return ncg != refpeer::kNak; }
  bool Heals() const { return healAt != UINT32_MAX; }

  std::string Describe() const {
    std::ostringstream o;
    o << "seed " << seed << ": " << (batch ? "batch" : "single") << (oneK ? " 1K" : "")
      << (Crc() ? " CRC" : " checksum") << ", files";
    for (const auto &f : files) o << ' ' << f.bytes.size();
    o << "; " << (reference[kSender] ? "reference" : "engine") << " sender, "
      << (reference[kReceiver] ? "reference" : "engine") << " receiver; baud " << baud
      << " latency " << latency << " TimeUnit " << timeUnit << " WaitFactor " << waitFactor
      << " Startup " << startupSeconds << "s MaxBurst " << maxBurst << " BurstSleep " << burstSleep
      << " FirstBlockHold " << firstBlockHold << " EotWait " << eotWait << " recovery "
      << (recovery
              ? "on ByteGap " + std::to_string(byteGap) + " ReplyWait " + std::to_string(replyWait)
              : std::string("off"))
      << " calls " << calls[kSender] << '/' << calls[kReceiver] << " queues " << queue[kSender]
      << '/' << queue[kReceiver] << "; to receiver [" << toRx.Options() << scripted
      << "] to sender [" << toTx.Options() << scriptedReplies << "]";
    if (change.planned)
      o << "; at " << change.at << " ms to receiver [" << change.toRx.Options() << "] to sender ["
        << change.toTx.Options() << "]";
    if (cutAt >= 0) o << "; cut at " << cutAt << " ms";
    for (const Window &h : holds) o << "; hold " << h.at << "+" << h.length;
    for (int side : {kSender, kReceiver})
      for (const Window &j : jumps[side])
        o << "; " << SideName(side) << " late " << j.at << "+" << j.length;
    if (abortSide != kNoSide)
      o << "; " << SideName(abortSide) << " aborted at call " << abortAtCall;
    if (disk.planted)
      o << "; " << SideName(disk.side) << "'s " << xfer_test::FileCallName(disk.call) << " "
        << disk.k << " meets " << xfer_test::FileFaultName(disk.fault);
    o << "; heals " << (Heals() ? "at " + std::to_string(healAt) + " ms" : std::string("never"));
    return o.str();
  }
};

// A size near a block boundary, or anywhere up to a few blocks.
inline size_t DrawSize(Rng &r) {
  static const size_t kBases[] = {0, 128, 256, 1024, 1152, 2048, 3072};
  if (r.Chance(0.3)) return r.Below(5000);
  const size_t base = r.Pick(kBases);
  const uint32_t step = r.Below(3);  // one below, at, one above
  return base == 0 ? step / 2 : base + step - 1;
}

inline Bytes DrawContents(Rng &r, size_t n) {
  Bytes b(n);
  const uint32_t kind = r.Below(4);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:  // any byte
        b[i] = static_cast<uint8_t>(r.Next());
        break;
      case 1:  // mostly the line's control characters and the filler
        b[i] = r.Chance(0.7) ? static_cast<uint8_t>(
                                   "\x01\x02\x04\x06\x15\x18\x1A"
                                   "C"[r.Below(8)])
                             : static_cast<uint8_t>(r.Next());
        break;
      case 2:  // text
        b[i] = static_cast<uint8_t>(' ' + r.Below(95));
        break;
      default:  // ends in filler bytes, so that cutting at the size matters
        b[i] = i + 200 >= n ? refpeer::kPad : static_cast<uint8_t>(r.Next());
        break;
    }
  }
  return b;
}

inline Rates DrawRates(Rng &r, double lo, double hi) {
  Rates f;
  if (r.Chance(0.2)) return f;  // a clean direction
  auto rate = [&] { return r.Chance(0.5) ? 0.0 : r.LogUniform(lo, hi); };
  f.flip = rate();
  f.drop = rate();
  f.dup = rate();
  f.insert = rate();
  f.burst = rate();
  f.burstLen = 1 + r.Below(16);
  return f;
}

// Windows before the healing (or within the first `span` ms).
inline std::vector<Window> DrawWindows(Rng &r, uint32_t span, double lo, double hi, uint32_t most) {
  std::vector<Window> w;
  for (uint32_t n = 1 + r.Below(most); n > 0 && span > 0; --n)
    w.push_back({r.Below(span), static_cast<uint32_t>(r.LogUniform(lo, hi))});
  std::sort(w.begin(), w.end(), [](const Window &a, const Window &b) { return a.at < b.at; });
  return w;
}

// A rough length of the clean transfer in ms, for placing the faults.
inline uint32_t CleanEstimateMs(const Scenario &s) {
  const double byteMs = s.baud == 0 ? 0.0 : 10000.0 / s.baud;
  double ms = 0;
  for (const File &f : s.files) {
    const double blocks = static_cast<double>(f.bytes.size()) / (s.oneK ? 1024.0 : 128.0) + 2;
    ms += blocks * (1034 * byteMs * (s.oneK ? 1.0 : 0.15) + 2.0 * s.latency + 4) +
          s.timeUnit / 2.0 + s.timeUnit / 10.0 + 2.0 * s.latency;
  }
  return static_cast<uint32_t>(ms + s.timeUnit + 50);
}

// Where each block of the first file begins on the sender's line, and how
// long it is, as the engine's sender sends them before any fault (in a
// batch the header block first). The reference sender sends a 1024-byte
// block while more than 128 bytes remain, the engine's while 1024 do.
struct Span {
  uint32_t at = 0, length = 0;
};
inline std::vector<Span> FirstFileBlocks(const Scenario &s) {
  std::vector<Span> spans;
  if (s.files.empty()) return spans;
  const uint32_t check = s.Crc() ? 2 : 1;
  uint32_t at = 0;
  auto add = [&](uint32_t data) {
    spans.push_back({at, 3 + data + check});
    at += 3 + data + check;
  };
  if (s.batch) add(128);
  const bool reference = s.reference[kSender];
  for (size_t left = s.files[0].bytes.size(); left > 0;) {
    const bool big = s.oneK && (reference ? left > 128 : left >= 1024);
    const size_t data = big ? 1024 : 128;
    add(static_cast<uint32_t>(data));
    left -= std::min(left, data);
  }
  return spans;
}

// Which stream a seed draws from: the scrambled one, or the one seeds had
// before they were scrambled (for the scenarios found with it).
enum class Stream : uint8_t { kScrambled, kUnscrambled };

// The recovery settings and the single faults of a real line (see the
// head of this file), drawn after everything else.
inline void DrawRecovery(Rng &r, Scenario &s) {
  s.recovery = r.Chance(0.5);
  if (s.recovery && r.Chance(0.3)) {
    // A gap longer than every pause the sender makes inside a block (the
    // sleep between bursts, the hold before the first block's check value)
    // with the line's latency on top, as the setting asks.
    const uint32_t hold =
        static_cast<uint32_t>(s.firstBlockHold >= 0 ? s.firstBlockHold : s.timeUnit / 4);
    const uint32_t least = 2 * s.latency + static_cast<uint32_t>(s.burstSleep) + hold + 20;
    s.byteGap = static_cast<int16_t>(least + r.Below(static_cast<uint32_t>(s.timeUnit)));
  }
  if (s.recovery && r.Chance(0.3))
    s.replyWait = static_cast<int16_t>(2 * s.timeUnit + r.Below(8u * s.timeUnit));
  // The reference receiver asks again after ten time units and empties its
  // input after each answer, as lrzsz's do: a sender that resends after as
  // long keeps step with it, each block arriving just after the answer
  // that empties it. Against it the reply wait is shorter, as xfer's is.
  if (s.recovery && s.reference[kReceiver])
    s.replyWait = static_cast<int16_t>(3 * s.timeUnit + r.Below(4u * s.timeUnit));
  const std::vector<Span> blocks = FirstFileBlocks(s);
  if (blocks.empty()) return;
  auto block = [&] { return blocks[r.Below(static_cast<uint32_t>(blocks.size()))]; };
  if (r.Chance(0.15)) {  // one byte of a block lost: lead byte, number, data or check
    const Span b = block();
    s.scripted += "&at=" + std::to_string(b.at + r.Below(b.length)) + ":drop";
  }
  if (r.Chance(0.1)) {  // one CAN between two blocks
    const Span b = block();
    s.scripted += "&at=" + std::to_string(b.at + b.length - 1) + ":insert:24";
  }
  if (r.Chance(0.1))  // one reply lost: a start character, an ACK or a NAK
    s.scriptedReplies +=
        "&at=" + std::to_string(r.Below(static_cast<uint32_t>(blocks.size()) + 3)) + ":drop";
}

inline Scenario Draw(uint32_t seed, Stream stream = Stream::kScrambled) {
  Rng r = stream == Stream::kScrambled ? Rng(seed) : Rng::Unscrambled(seed);
  Scenario s;
  s.seed = seed;
  s.batch = r.Chance(0.5);
  s.oneK = r.Chance(0.5);
  s.ncg = r.Chance(0.7) ? 'C' : refpeer::kNak;
  const uint32_t count = s.batch ? (r.Chance(0.05) ? 0 : 1 + r.Below(4)) : 1;
  for (uint32_t i = 0; i < count; ++i) {
    size_t size = DrawSize(r);
    if (!s.batch && size == 0) size = 1;  // an empty file cannot go alone
    s.files.push_back({"f" + std::to_string(i) + ".bin", DrawContents(r, size)});
  }
  static const int32_t kBauds[] = {0, 0, 19200, 38400, 57600, 115200};
  static const int16_t kTimeUnits[] = {100, 200, 500, 1000};
  static const int16_t kWaitFactors[] = {1, 2, 4, 4, 7, 10};
  s.baud = r.Pick(kBauds);
  s.timeUnit = r.Pick(kTimeUnits);
  // A whole 1024-byte block must fit well inside the six time units the
  // receiver gives its data.
  while (s.baud != 0 && 1034.0 * 10000.0 / s.baud > 2.0 * s.timeUnit)
    s.timeUnit = static_cast<int16_t>(s.timeUnit * 2);
  static const uint32_t kLatencies[] = {0, 0, 1, 3, 10, 20};
  s.latency = std::min<uint32_t>(r.Pick(kLatencies), static_cast<uint32_t>(s.timeUnit / 5));
  s.waitFactor = r.Pick(kWaitFactors);
  s.startupSeconds = static_cast<int16_t>(
      (3 * s.waitFactor * s.timeUnit + 2 * static_cast<int32_t>(s.latency)) / 1000 + 1);
  if (r.Chance(0.25)) {
    static const int16_t kBursts[] = {1, 64, 100, 128, 1000, 1023};
    s.maxBurst = r.Pick(kBursts);
    if (s.maxBurst >= 64 && r.Chance(0.5))
      s.burstSleep = static_cast<int16_t>(r.Below(s.timeUnit / 40 + 1));
  }
  // The first-block hold and the EOT wait: their load values (derived from
  // the time unit) or settings of their own.
  if (r.Chance(0.3)) {
    static const int16_t kHolds[] = {0, 0, 10, 100};
    s.firstBlockHold = r.Pick(kHolds);
  }
  if (r.Chance(0.3)) s.eotWait = static_cast<int16_t>(s.timeUnit + r.Below(2u * s.timeUnit));
  static const int kCalls[] = {1, 1, 2, 3};
  s.calls[kSender] = r.Pick(kCalls);
  s.calls[kReceiver] = r.Pick(kCalls);
  // The bursts of a 1024-byte block, one per driver call, must also fit.
  while ((1024 / s.maxBurst + 1) * (s.burstSleep + 1.0 / s.calls[kSender]) > s.timeUnit)
    s.maxBurst = static_cast<int16_t>(s.maxBurst * 2);
  s.maxBurst = std::min<int16_t>(s.maxBurst, 1024);
  // One end in five is a reference peer (never both).
  const uint32_t ends = r.Below(10);
  s.reference[kSender] = ends == 0 || ends == 1;
  s.reference[kReceiver] = ends == 2 || ends == 3;
  // Small receive queues: the sender takes single bytes; the receiver's
  // queue must hold a whole block's data.
  if (r.Chance(0.3)) {
    static const int32_t kSmall[] = {16, 24, 64};
    s.queue[kSender] = r.Pick(kSmall);
  }
  if (r.Chance(0.3)) {
    static const int32_t kLarge[] = {1024, 1030, 1100, 2048};
    static const int32_t kSmall[] = {128, 133, 200, 600};
    s.queue[kReceiver] = s.oneK ? r.Pick(kLarge) : r.Pick(kSmall);
  }
  // The data direction carries whole blocks: a rate of 1e-3 damages about
  // one 1024-byte block in three. The control direction carries single bytes.
  s.toRx = DrawRates(r, 1e-5, 2e-3);
  s.toTx = DrawRates(r, 1e-4, 3e-2);
  // Now and then the line hits the lead byte and the number of the first
  // block a file's data begins with (the receiver then reads that block
  // byte by byte in its start loop) or of the batch's first header.
  if (r.Chance(0.15)) {
    const uint32_t headerBytes = s.Crc() ? 133 : 132;
    const uint32_t at = s.batch && !s.files.empty() && r.Chance(0.7) ? headerBytes : 0;
    for (uint32_t k = at; k < at + 2; ++k) {
      if (r.Chance(0.3)) {
        s.scripted += "&at=" + std::to_string(k) + ":drop";
      } else {
        s.scripted += "&at=" + std::to_string(k) + ":flip:" + std::to_string(1 + r.Below(255));
      }
    }
  }

  // When the faults stop: often during the transfer, sometimes at once (a
  // clean run), sometimes never (faults to the end).
  const uint32_t estimate = CleanEstimateMs(s);
  const uint32_t when = r.Below(10);
  s.healAt = when == 0 ? 0 : when == 1 ? UINT32_MAX : r.Below(2 * estimate + 1);
  const uint32_t span = s.Heals() ? s.healAt : 2 * estimate;  // where the other faults may fall
  if (span > 0 && r.Chance(0.2)) {
    s.change.planned = true;
    s.change.at = r.Below(span);
    s.change.toRx = DrawRates(r, 1e-5, 5e-3);
    s.change.toTx = DrawRates(r, 1e-4, 5e-2);
  }
  if (span > 0 && r.Chance(0.06)) s.cutAt = r.Below(span);
  if (span > 0 && r.Chance(0.25)) s.holds = DrawWindows(r, span, 5, 15.0 * s.timeUnit, 3);
  for (int side : {kSender, kReceiver})
    if (span > 0 && r.Chance(0.2)) s.jumps[side] = DrawWindows(r, span, 10, 5000, 3);
  if (span > 0 && r.Chance(0.06)) {
    s.abortSide = r.Chance(0.5) ? kSender : kReceiver;
    s.abortAtCall = r.Below(span * static_cast<uint32_t>(s.calls[s.abortSide]) + 1);
  }
  if (span > 0 && r.Chance(0.15)) {
    DiskFault &d = s.disk;
    d.side = r.Chance(0.5) ? kSender : kReceiver;
    if (!s.reference[d.side]) {
      d.planted = true;
      static const FileFault kRead[] = {FileFault::kIoError, FileFault::kShort};
      static const FileFault kWrite[] = {FileFault::kNoSpace, FileFault::kIoError,
                                         FileFault::kShort};
      static const FileFault kCreate[] = {FileFault::kDenied, FileFault::kNoSpace};
      const bool opening = r.Chance(0.2);
      if (d.side == kSender) {
        d.call = opening ? FileCall::kOpen : FileCall::kRead;
        d.fault = opening ? FileFault::kDenied : r.Pick(kRead);
      } else {
        d.call = opening ? FileCall::kCreate : FileCall::kWrite;
        d.fault = opening ? r.Pick(kCreate) : r.Pick(kWrite);
      }
      uint64_t calls = 1;
      for (const File &f : s.files) calls += f.bytes.size() / 128 + 1;
      d.k = 1 + r.Below(static_cast<uint32_t>(opening ? s.files.size() + 1 : calls));
    }
  }
  DrawRecovery(r, s);
  return s;
}

}  // namespace swarm

#endif
