// Seeded simulation of the ZMODEM engine's pair: our sender and receiver on
// the two ends of one simulated cable, driven on the simulated clock, the
// scenario and its faults drawn from one seed. At a drawn moment every
// fault stops: the line heals.
//
// The scenario: one to three files (empty, small, around a subpacket,
// larger), the line's rate and latency, the subpacket, window and buffer,
// escaping of control characters, CRC-32 or CRC-16, the retry wait, how
// often the host drives each side, and the faults of each direction
// (flips, drops, duplicates, inserts, noise bursts; each rate sometimes
// zero), now and then a cut of the line or a host abort of one side.
//
// What every run must show:
// - Safety. It ends within a bound of simulated time. A receiver that ends
//   well holds every file byte for byte; a sender that ends well means the
//   same (it may not call a batch delivered that did not arrive). Whatever
//   the receive folder holds is a prefix of its source, but for one case:
//   a CRC-16 subpacket damaged so that its check still fits (a byte added,
//   1 in 65536) is no fault the receiver can see, and the sender ends the
//   transfer when the receiver's count falls between its subpacket ends;
//   the partial copy of that failed run is counted, not failed. Nothing is
//   left open once both ends have ended and ZMRELEASE has run.
// - Liveness, as the block simulation has it. A clean line (no faults, or
//   healed from the start) ends well at both ends. When both ends still run
//   at the healing (no cut, no abort), progress (file bytes sent, and
//   written) must come within a few retry waits once what the line
//   damaged before has arrived; and once both ends have made progress
//   again, neither may fail. (An end may still give up on the retries the
//   faults cost it before it moved again.)
//
//   XFER_ZM_SWARM_SEED=N   replays seed N, printing its scenario
//   XFER_ZM_SWARM_SEEDS=N  spreads seeds 1..N over the cases
//   XFER_ZM_SWARM_DEBUG=N  with XFER_ZM_SWARM_SEED: the engine's log lines at
//                          debug level N, with the simulated time of each
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "open_descriptors.h"
#include "seeded_rng.h"
#include "sim_cable.h"
#include "test_files.h"
#include "zmxfer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rng = xfer_test::SeededRng;

constexpr int16_t kRx = 0, kTx = 1;
constexpr int kCases = 10;
// Under the sanitizers a run costs about thirty times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kSeedsPerCase = 3;
#else
constexpr uint32_t kSeedsPerCase = 40;
#endif
constexpr int32_t kSlowestBaud = 19200;
constexpr uint32_t kLimitMs = 30 * 60 * 1000;  // no run may take longer
constexpr uint32_t kNever = UINT32_MAX;
constexpr time_t kFileTime = 1600000000;  // the sources' time, plus the seed

struct Rates {
  double flip = 0, drop = 0, dup = 0, insert = 0, burst = 0;
  std::string Options() const {
    std::ostringstream o;
    const char *sep = "";
    auto add = [&](const char *k, double v) {
      if (v > 0) o << sep << k << '=' << v, sep = "&";
    };
    add("flip", flip);
    add("drop", drop);
    add("dup", dup);
    add("insert", insert);
    add("burst", burst);
    return o.str();
  }
};

struct Scenario {
  uint32_t seed = 0;
  std::vector<Bytes> files;
  int32_t baud = 115200;
  uint32_t latency = 0;
  int32_t subpacket = 1024, window = 0, rxBuffer = 0, timeoutMs = 2000;
  bool escape = false, crc32 = true;
  int calls[2] = {1, 1};  // driver calls per ms: receiver, sender
  Rates toRx, toTx;       // what the sender sends, what the receiver sends
  uint32_t healAt = 0;
  uint32_t cutAt = kNever;
  int16_t abortPort = -1;
  uint32_t abortAt = kNever;

  std::string Describe() const {
    std::ostringstream o;
    o << "seed " << seed << ": files";
    for (const Bytes &f : files) o << ' ' << f.size();
    o << "; baud " << baud << " latency " << latency << " subpacket " << subpacket << " window "
      << window << " buffer " << rxBuffer << (escape ? " escctl" : "") << (crc32 ? "" : " crc16")
      << " timeout " << timeoutMs << " calls " << calls[0] << '/' << calls[1] << "; to rx ["
      << toRx.Options() << "] to tx [" << toTx.Options() << "] heal " << healAt;
    if (cutAt != kNever) o << " cut " << cutAt;
    if (abortAt != kNever) o << " abort port " << abortPort << " at " << abortAt;
    return o.str();
  }
};

Rates DrawRates(Rng &r) {
  Rates x;
  if (r.Chance(0.3)) return x;  // a clean direction
  auto rate = [&r](double hi) { return r.Chance(0.5) ? r.LogUniform(hi / 100, hi) : 0.0; };
  x.flip = rate(0.002);
  x.drop = rate(0.001);
  x.dup = rate(0.0005);
  x.insert = rate(0.0005);
  x.burst = rate(0.0002);
  return x;
}

Scenario Draw(uint32_t seed) {
  Rng r(seed);
  Scenario s;
  s.seed = seed;
  const size_t sizes[] = {0, 1, 100, 1023, 1024, 1025, 5000, 40000, 100000};
  const int n = 1 + static_cast<int>(r.Below(3));
  for (int i = 0; i < n; ++i)
    s.files.push_back(xfer_test::PatternBytes(r.Pick(sizes), seed * 3 + static_cast<uint32_t>(i)));
  const int32_t bauds[] = {kSlowestBaud, 115200, 921600, 4000000};
  s.baud = r.Pick(bauds);
  const uint32_t latencies[] = {0, 1, 8, 30};
  s.latency = r.Pick(latencies);
  const int32_t subpackets[] = {64, 256, 1024, 8192};
  s.subpacket = r.Pick(subpackets);
  const int32_t windows[] = {0, 0, 2048, 16384};
  s.window = r.Pick(windows);
  const int32_t buffers[] = {0, 0, 0, 4096};
  s.rxBuffer = r.Pick(buffers);
  s.escape = r.Chance(0.2);
  s.crc32 = !r.Chance(0.2);
  const int32_t timeouts[] = {1000, 2000, 10000};
  s.timeoutMs = r.Pick(timeouts);
  s.calls[0] = 1 + static_cast<int>(r.Below(3));
  s.calls[1] = 1 + static_cast<int>(r.Below(3));
  s.toRx = DrawRates(r);
  s.toTx = DrawRates(r);
  s.healAt = r.Chance(0.2) ? 0 : r.Below(60000);
  if (r.Chance(0.08)) s.cutAt = r.Below(20000);
  if (r.Chance(0.08)) {
    s.abortPort = r.Chance(0.5) ? kRx : kTx;
    s.abortAt = r.Below(20000);
  }
  return s;
}

std::string FileName(size_t i) { return "f" + std::to_string(i) + ".bin"; }

// Simulated ms after the healing by which what the line damaged before
// has arrived, and the retry waits within which progress must come.
constexpr uint32_t kSettleMs = 1000;
constexpr uint32_t kProgressWaits = 4;

struct Result {
  int16_t code[2] = {1, 1};  // by port; 1 while it runs
  bool runningAtHeal[2] = {false, false};
  uint32_t failedAt[2] = {kNever, kNever};
  uint32_t progressAt[2] = {kNever, kNever};  // first file bytes after the line settled
  bool ended = false;
  uint32_t ms = 0;  // simulated time the run took
  // The sender found the receiver at a position where none of its
  // subpackets ended, and ended the transfer (a damaged subpacket whose
  // CRC still fitted).
  bool residualCaught = false;
  std::vector<std::string> broken;
};

// Said by the sender when the receiver's position shows its copy damaged.
constexpr const char *kResidualLine = "where no subpacket ended";

bool IsPrefix(const Bytes &part, const Bytes &whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

Result RunOne(const Scenario &s, int debug) {
  Result res;
  xfer_test::TempDir out, in;
  for (size_t i = 0; i < s.files.size(); ++i) {
    xfer_test::WriteFileBytes(out.File(FileName(i)), s.files[i]);
    // The file's time goes into its header, and the header's CRC may need
    // escapes: a time from the clock would move every fault of the run.
    const timeval t[2] = {{kFileTime + s.seed, 0}, {kFileTime + s.seed, 0}};
    utimes(out.File(FileName(i)).c_str(), t);
  }
  const int descriptors = xfer_test::OpenDescriptorCount();
  {
    const std::string seedOpt = "latency=" + std::to_string(s.latency) + "&seed=";
    std::string rxOpt = seedOpt + std::to_string(s.seed * 2 + 1);
    std::string txOpt = seedOpt + std::to_string(s.seed * 2 + 2);
    if (s.healAt > 0) {
      if (!s.toTx.Options().empty()) rxOpt += "&" + s.toTx.Options();
      if (!s.toRx.Options().empty()) txOpt += "&" + s.toRx.Options();
    }
    SimCablePair cable(kRx, kTx, rxOpt, txOpt, s.baud);
    if (!cable.ok() || ZMACQUIRE(kRx, kTx) != ZM_OK) {
      res.broken.push_back("cannot set up");
      return res;
    }
    for (int16_t p : {kRx, kTx}) {
      ZMSETPARAMETER(p, ZM_SET_TIMEOUT, s.timeoutMs);
      ZMSETPARAMETER(p, ZM_SET_CRC32, s.crc32 ? 1 : 0);
      ZMSETPARAMETER(p, ZM_SET_ESCCTL, s.escape ? 1 : 0);
    }
    ZMSETPARAMETER(kTx, ZM_SET_SUBPACKET, s.subpacket);
    if (s.window > 0) ZMSETPARAMETER(kTx, ZM_SET_WINDOW, s.window);
    if (s.rxBuffer > 0) ZMSETPARAMETER(kRx, ZM_SET_RX_BUFFER, s.rxBuffer);
    ZMDEBUG(static_cast<int16_t>(debug));
    ZMSETDIRECTORY(kRx, in.Path().c_str());
    ZMSTARTRX(kRx);
    ZMSTARTTX(kTx);
    for (size_t i = 0; i < s.files.size(); ++i)
      ZMADDFILE(kTx, out.File(FileName(i)).c_str(), nullptr);
    ZMENDBATCH(kTx);
    uint32_t t = 0;
    bool running[2] = {true, true};
    int64_t settledBytes[2] = {-1, -1};
    res.ended = cable.runUntil(
        [&] {
          if (t == s.healAt && s.healAt > 0) {
            PortSimSetFaults(kRx, "");
            PortSimSetFaults(kTx, "");
          }
          if (t == s.healAt)
            for (int16_t p : {kRx, kTx}) res.runningAtHeal[p] = running[p];
          if (t == s.cutAt) PortSimCut(kTx);
          if (t == s.abortAt) ZMABORT(s.abortPort);
          for (int16_t p : {kRx, kTx}) {
            for (int c = 0; c < s.calls[p] && running[p]; ++c) {
              if (ZMDRIVER(p) == ZM_DRIVER_BUSY) continue;
              running[p] = false;
              res.code[p] = static_cast<int16_t>(ZMGETPARAMETER(p, ZM_QUERY_LAST_CODE));
              res.failedAt[p] = t;
            }
            const int64_t bytes = ZMGETPARAMETER(p, ZM_QUERY_TOTAL_BYTES);
            if (t == s.healAt + kSettleMs) settledBytes[p] = bytes;
            if (settledBytes[p] >= 0 && bytes > settledBytes[p] && res.progressAt[p] == kNever)
              res.progressAt[p] = t;
            ZMEvent e;
            while (ZMGETEVENT(p, &e) == 1) {
            }
            char line[128];
            while (ZMGETMESSAGE(p, line, sizeof line) == 1) {
              if (p == kTx && std::strstr(line, kResidualLine) != nullptr)
                res.residualCaught = true;
              if (debug > 0) std::printf("%7u %s %s\n", t, p == kRx ? "rx" : "tx", line);
            }
          }
          res.ms = ++t;
          return !running[0] && !running[1];
        },
        kLimitMs);
    ZMRELEASE();
  }
  if (!res.ended) res.broken.push_back("did not end within the bound");
  // What the folder holds is a prefix of its source; after success, all of
  // it. A CRC-16 subpacket that a byte added to on the line can still pass
  // its check (1 in 65536); the receiver cannot tell, but the sender sees
  // its count off the subpacket ends and ends the transfer. The partial
  // copy of such a failed run is accepted (and counted); with CRC-32 such a
  // find would be a fault of ours, not a residual.
  const bool residual =
      res.residualCaught && !s.crc32 && res.code[kRx] != ZM_OK && res.code[kTx] == ZM_ERR_PROTOCOL;
  for (size_t i = 0; i < s.files.size(); ++i) {
    Bytes got;
    const bool there = xfer_test::ReadFileBytes(in.File(FileName(i)), &got);
    if (there && !IsPrefix(got, s.files[i]) && !residual) {
      const auto differ =
          std::mismatch(got.begin(), got.end(), s.files[i].begin(), s.files[i].end());
      res.broken.push_back(FileName(i) + " is no prefix of its source: byte " +
                           std::to_string(differ.first - got.begin()) + " differs");
    }
    for (int16_t p : {kRx, kTx})
      if (res.code[p] == ZM_OK && (!there || got != s.files[i]))
        res.broken.push_back(std::string(p == kRx ? "receiver" : "sender") +
                             " ended well without " + FileName(i) + " whole");
  }
  if (xfer_test::OpenDescriptorCount() != descriptors)
    res.broken.push_back("descriptors left open");
  const bool disturbed = s.cutAt != kNever || s.abortAt != kNever;
  const bool clean = s.healAt == 0 || (s.toRx.Options().empty() && s.toTx.Options().empty());
  const char *side[2] = {"receiver", "sender"};
  if (!disturbed && clean)
    for (int16_t p : {kRx, kTx})
      if (res.code[p] != ZM_OK)
        res.broken.push_back(std::string(side[p]) +
                             " failed on a clean line: " + std::to_string(res.code[p]));
  if (!disturbed && !clean && res.runningAtHeal[kRx] && res.runningAtHeal[kTx]) {
    const uint32_t due = s.healAt + kSettleMs + kProgressWaits * static_cast<uint32_t>(s.timeoutMs);
    const uint32_t moved = std::max(res.progressAt[kRx], res.progressAt[kTx]);
    const bool bothMoved = res.progressAt[kRx] != kNever && res.progressAt[kTx] != kNever;
    for (int16_t p : {kRx, kTx}) {
      if (res.code[p] == ZM_OK) continue;
      if (bothMoved && res.failedAt[p] >= moved)
        res.broken.push_back(std::string(side[p]) +
                             " failed after both ends moved again: " + std::to_string(res.code[p]));
      if (!bothMoved && res.failedAt[p] > due)
        res.broken.push_back(std::string(side[p]) +
                             " failed with no progress long after the "
                             "line healed: " +
                             std::to_string(res.code[p]));
    }
  }
  return res;
}

struct Tally {
  int runs = 0, bothOk = 0, livenessChecked = 0, residuals = 0;
  uint64_t ms = 0;
  std::map<int, int> codes[2];
  std::string Summary() const {
    std::ostringstream o;
    o << runs << " runs (" << ms / 1000 << " s simulated), both ok " << bothOk
      << ", liveness checked " << livenessChecked << ", CRC residuals caught by the sender "
      << residuals << "; failures:";
    for (int16_t p : {kRx, kTx}) {
      o << (p == kRx ? " receiver" : " sender");
      for (const auto &[c, n] : codes[p])
        if (c != ZM_OK) o << ' ' << c << 'x' << n;
      o << ';';
    }
    return o.str();
  }
};

void RunSeeds(uint32_t first, uint32_t count, int debug = 0) {
  Tally tally;
  for (uint32_t seed = first; seed < first + count; ++seed) {
    const Scenario s = Draw(seed);
    const Result r = RunOne(s, debug);
    ++tally.runs;
    tally.ms += r.ms;
    if (r.code[kRx] == ZM_OK && r.code[kTx] == ZM_OK) ++tally.bothOk;
    if (s.cutAt == kNever && s.abortAt == kNever && r.runningAtHeal[kRx] && r.runningAtHeal[kTx])
      ++tally.livenessChecked;
    if (r.residualCaught) ++tally.residuals;
    for (int16_t p : {kRx, kTx}) ++tally.codes[p][r.code[p]];
    for (const std::string &b : r.broken)
      ADD_FAILURE() << s.Describe() << "\n  " << b << " (XFER_ZM_SWARM_SEED=" << seed
                    << " replays it)";
  }
  std::printf("%s\n", tally.Summary().c_str());
}

uint32_t EnvNumber(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

class SwarmZmodem : public ::testing::TestWithParam<int> {};

TEST_P(SwarmZmodem, SafeUnderFaultsAndLiveAfterHealing) {
  if (const uint32_t one = EnvNumber("XFER_ZM_SWARM_SEED"); one > 0) {
    if (GetParam() != 0) GTEST_SKIP() << "replaying one seed in case 0";
    std::printf("%s\n", Draw(one).Describe().c_str());
    RunSeeds(one, 1, static_cast<int>(EnvNumber("XFER_ZM_SWARM_DEBUG")));
    return;
  }
  const uint32_t total = EnvNumber("XFER_ZM_SWARM_SEEDS");
  const uint32_t per = total > 0 ? (total + kCases - 1) / kCases : kSeedsPerCase;
  RunSeeds(1 + static_cast<uint32_t>(GetParam()) * per, per);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwarmZmodem, ::testing::Range(0, kCases));

// Seeds beyond the default range that once found a fault, replayed every
// run: CRC-16 subpackets run together by a lost ZDLE and stored as data
// with both ends ending well (941, 989, 2944, 4883); a subpacket longer on
// the line than the retry wait given up on while it arrived (232, 346);
// two ZRPOS for one damage, each end answering the other's twice (289);
// a window's ZACK waited for while the subpackets still sat in the port
// (673), a data wait held open by ZEOF repeats read as data (374, 541);
// a byte added to a CRC-16 subpacket that still passed its check, and the
// sender then going on from the receiver's count (15939): the sender now
// ends the transfer at a position where none of its subpackets ended; a
// ZSINIT repeated each wait into the receiver's own wait for it, which
// ended while its subpacket arrived (59533); a ZEOF repeated each wait,
// read as data after a lost frame end, whose later bytes renewed the data
// wait just before it ran out (98262).
// One test per seed: under the sanitizers a run may take a minute.
class SwarmZmodemKept : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SwarmZmodemKept, SeedThatFoundAFault) {
#if defined(__SANITIZE_ADDRESS__)
  // A slow line costs minutes under the sanitizers; the plain build runs it.
  if (Draw(GetParam()).baud <= kSlowestBaud) GTEST_SKIP() << "a slow line under the sanitizers";
#endif
  RunSeeds(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SwarmZmodemKept,
                         ::testing::Values(232u, 289u, 346u, 374u, 541u, 673u, 941u, 989u, 2944u,
                                           4883u, 15939u, 59533u, 98262u));

}  // namespace
