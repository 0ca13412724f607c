// Seeded simulation of the plain-text engine: one seed draws a whole
// scenario, and the engine runs it on a simulated cable on the simulated
// clock, twice:
//
// - Safety, with line faults (flipped, lost, doubled and added bytes in
//   either direction) and, sometimes, a host abort at a drawn driver call
//   and a CAN from the far end. A send puts on its line a prefix of the
//   file and its end byte, each byte once and in order, then at most the
//   CAN bytes of an abort; one that reports its end put out all of it, and
//   its count is what it put out. A capture's file is a prefix of what
//   reached its port up to the first end byte or CAN; one that reports its
//   end holds all of that, and when silence ended it, the documented
//   silence passed on the simulated clock first. Only documented codes.
// - Liveness, the same scenario on a clean line, without abort or CAN:
//   every send and capture completes and the far end got everything.
//
// The cable has a tap on the engine's side, so the test sees exactly what
// the engine put on its line and what reached it:
//
//   engine 0 =clean= 1 tap 2 =faulty= 3 far end
//
// Sends: paced bursts, with XON/XOFF holds from the far end (which repeats
// its XON while nothing comes, as a terminal whose XON was lost would).
// Captures: the far end sends the text in chunks with pauses, honours the
// engine's XON/XOFF, and ends with the end byte, a CAN or silence.
//
// XFER_PLN_SWARM_SEED=N replays one seed with its scenario printed;
// XFER_PLN_SWARM_SEEDS=N runs seeds 1..N (in the first case).
#include <gtest/gtest.h>
#include <plnxfer.h>
#include <portsvc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "seeded_rng.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using xfer_test::SeededRng;

constexpr int16_t kEngine = 0, kTapEngine = 1, kTapLine = 2, kFar = 3;
constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCan = 0x18;
constexpr uint32_t kSeedsPerCase = 150;  // two cases: 300 seeds

struct Faults {
  double flip = 0, drop = 0, dup = 0, insert = 0;
  std::string Options() const {
    std::ostringstream o;
    o.precision(4);
    if (flip > 0) o << "&flip=" << flip;
    if (drop > 0) o << "&drop=" << drop;
    if (dup > 0) o << "&dup=" << dup;
    if (insert > 0) o << "&insert=" << insert;
    return o.str();
  }
};

struct Chunk {
  size_t bytes;
  uint32_t pauseMs;  // before it
};

struct Scenario {
  uint32_t seed = 0;
  bool send = true, flow = false, echo = false;
  int16_t queue = PORTSVC_RX_QUEUE_SIZE;
  uint8_t endChar = 0;
  int16_t charDelay = 0, firstWait = 1, idleWait = 1;
  int32_t baud = 0;
  uint32_t latency = 0;
  int calls = 1;  // driver calls per simulated millisecond
  Bytes text;     // the file to send, or the text the far end sends
  // Sends: XOFF holds of the far end (start and length, ms).
  std::vector<std::pair<uint32_t, uint32_t>> holds;
  // Captures: how the far end sends the text, and how it ends it.
  std::vector<Chunk> chunks;
  enum class End { kEndByte, kCancel, kSilence } end = End::kSilence;
  // Safety run only.
  Faults toEngine, toFar;
  int64_t abortAtCall = -1;  // driver call at which the host aborts
  int64_t canAtMs = -1;      // a send's far end sends CAN then

  std::string Describe() const {
    std::ostringstream o;
    o << "seed " << seed << ": " << (send ? "send" : "capture") << " of " << text.size()
      << " bytes, flow " << flow << " echo " << echo << " queue " << queue << " end byte "
      << int{endChar} << (send ? " delay " : " waits ") << (send ? charDelay : firstWait);
    if (!send)
      o << "/" << idleWait << " s, " << chunks.size() << " chunks, ends by "
        << (end == End::kEndByte  ? "end byte"
            : end == End::kCancel ? "CAN"
                                  : "silence");
    o << "; baud " << baud << " latency " << latency << " calls " << calls << ", holds "
      << holds.size() << "; abort at call " << abortAtCall << ", CAN at " << canAtMs
      << " ms; to engine [" << toEngine.Options() << "] to far end [" << toFar.Options() << "]";
    return o.str();
  }
};

Faults DrawFaults(SeededRng &r) {
  Faults f;
  if (r.Chance(0.25)) return f;
  auto rate = [&] { return r.Chance(0.5) ? 0.0 : r.LogUniform(1e-4, 2e-2); };
  f.flip = rate();
  f.drop = rate();
  f.dup = rate();
  f.insert = rate();
  return f;
}

Scenario DrawScenario(uint32_t seed) {
  SeededRng r(seed);
  Scenario s;
  s.seed = seed;
  s.send = r.Chance(0.5);
  s.flow = r.Chance(0.5);
  s.echo = r.Chance(0.3);
  static const int16_t kQueues[] = {PORTSVC_RX_QUEUE_SIZE, 1024, 256};
  s.queue = r.Pick(kQueues);
  static const uint8_t kEnds[] = {0, 0x04, 0x1A, 0x1A, 0x03};
  s.endChar = r.Pick(kEnds);
  static const int32_t kBauds[] = {0, 0, 9600, 38400, 115200};
  s.baud = r.Pick(kBauds);
  static const uint32_t kLatencies[] = {0, 0, 1, 5};
  s.latency = r.Pick(kLatencies);
  s.calls = 1 + static_cast<int>(r.Below(2));
  const size_t size = r.Chance(0.1) ? r.Below(3) : r.Below(2500);
  s.text.resize(size);
  const bool anyByte = r.Chance(0.3);
  for (uint8_t &b : s.text) {
    b = anyByte ? static_cast<uint8_t>(r.Next())
                : static_cast<uint8_t>(r.Chance(0.05) ? '\n' : ' ' + r.Below(95));
  }
  if (s.send) {
    s.charDelay = static_cast<int16_t>(r.Below(3));
    if (s.flow) {
      for (uint32_t n = r.Below(4), at = 0; n > 0; --n) {
        at += 5 + r.Below(800);
        const uint32_t length = 1 + r.Below(600);
        s.holds.push_back({at, length});
        at += length;  // one hold after the other
      }
    }
  } else {
    // The far end's text carries no CAN, XON or XOFF, and the end byte only
    // at its end, so that what is kept is known.
    for (uint8_t &b : s.text)
      if (b == kCan || b == kXon || b == kXoff || b == s.endChar) b = '.';
    s.firstWait = static_cast<int16_t>(r.Chance(0.25) ? 2 : 1);
    s.idleWait = static_cast<int16_t>(r.Chance(0.25) ? 2 : 1);
    for (size_t left = s.text.size(); left > 0;) {
      const size_t n = std::min<size_t>(left, 1 + r.Below(700));
      s.chunks.push_back({n, r.Below(static_cast<uint32_t>(s.idleWait) * 700)});
      left -= n;
    }
    static const Scenario::End kHow[] = {Scenario::End::kEndByte, Scenario::End::kCancel,
                                         Scenario::End::kSilence};
    s.end = r.Pick(kHow);
  }
  s.toEngine = DrawFaults(r);
  s.toFar = DrawFaults(r);
  if (r.Chance(0.2)) s.abortAtCall = r.Below(4000);
  if (s.send && r.Chance(0.2)) s.canAtMs = r.Below(2000);
  return s;
}

struct Outcome {
  bool timedOut = false;
  int16_t code = 1;
  bool aborted = false;
  bool reported = false;  // "*** N bytes transmitted/received"
  long reportedCount = -1;
  bool cancelledLine = false;  // "Cancelled by sender"
  Bytes engineOut;             // what the engine put on its line
  Bytes arrived;               // what reached the engine's port (captures)
  Bytes farGot;                // what the far end received
  Bytes file;                  // the capture's file
  uint32_t decidedAt = 0;      // a capture decided to end
  uint32_t lastArrival = 0, startedAt = 0;
  size_t arrivedAtDecision = 0;
  int sentWhileHeld = 0;  // holds in which the engine went on sending past the margin
};

struct Tally {
  int runs = 0, reported = 0, aborted = 0, canStops = 0, byEndByte = 0, byCan = 0, bySilence = 0;
  int damaged = 0;  // runs whose line changed bytes
};

class PlainSwarm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  void TearDown() override { PortClockReal(); }

  static void Relay(int16_t from, int16_t to, Bytes *seen) {
    uint8_t buf[512];
    for (int16_t n; (n = PortReadBlock(from, buf, sizeof buf)) > 0;) {
      if (seen != nullptr) seen->insert(seen->end(), buf, buf + n);
      PortWriteBlock(to, buf, n);
    }
  }

  static void Drain(Outcome &o) {
    char line[81];
    while (PLNGETMESSAGE(line, sizeof line) == 1) {
      long n = 0;
      char word[16] = {};
      if (std::sscanf(line, "*** %ld bytes %15s", &n, word) == 2 &&
          (std::strcmp(word, "transmitted") == 0 || std::strcmp(word, "received") == 0)) {
        o.reported = true;
        o.reportedCount = n;
      }
      if (std::strcmp(line, "Cancelled by sender") == 0) o.cancelledLine = true;
    }
  }

  // A bound on the simulated time of the run.
  static uint32_t BoundMs(const Scenario &s) {
    const double byteMs = s.baud == 0 ? 0.0 : 10000.0 / s.baud;
    const double bytes = static_cast<double>(s.text.size());
    double ms = 2000 + bytes * (byteMs + 1) + 2.0 * s.latency;
    if (s.send) {
      ms += (bytes / 32 + 4) * (s.charDelay * 32.0 + 4);
      for (const auto &h : s.holds) ms += h.first + h.second;
      ms += 5000;  // repeated XONs after a lost one
    } else {
      for (const Chunk &c : s.chunks) ms += c.pauseMs;
      ms += 1000.0 * (s.firstWait + s.idleWait);
    }
    return static_cast<uint32_t>(ms);
  }

  Outcome Run(const Scenario &s, bool safety) {
    Outcome o;
    PLNABORT();  // (its CAN bytes go to no open port)
    static unsigned serial = 0;
    const std::string cable = "sim://pln" + std::to_string(++serial);
    PortClockSimulate(0xFFFFF000u + s.seed);  // the clock wraps in many runs
    const std::string common =
        "seed=" + std::to_string(s.seed) + "&latency=" + std::to_string(s.latency);
    EXPECT_EQ(PortOpen(kEngine, (cable + "a?rxq=" + std::to_string(s.queue)).c_str(), 0), 0);
    EXPECT_EQ(PortOpen(kTapEngine, (cable + "a").c_str(), 0), 0);
    EXPECT_EQ(PortOpen(kTapLine,
                       (cable + "b?" + common + (safety ? s.toFar.Options() : "")).c_str(), s.baud),
              0);
    EXPECT_EQ(PortOpen(kFar, (cable + "b?" + common + (safety ? s.toEngine.Options() : "")).c_str(),
                       s.baud),
              0);
    const std::string source = dir_.File("source.txt");
    const std::string capture = dir_.File("capture.txt");
    EXPECT_TRUE(xfer_test::WriteFileBytes(source, s.text));
    PLNINIT(kEngine, s.queue, s.flow);
    Drain(o);
    o = Outcome{};
    if (s.send) {
      PLNSTARTTX(source.c_str(), s.charDelay, s.endChar, s.echo);
    } else {
      PLNSTARTRX(capture.c_str(), s.endChar, s.firstWait, s.idleWait, s.echo);
    }
    const uint32_t start = PortTickCount();
    o.startedAt = start;
    const uint32_t bound = BoundMs(s);
    int64_t calls = 0;
    bool farHeld = false;  // capture: the engine's last flow byte was XOFF
    size_t chunk = 0, sentOfText = 0;
    uint32_t nextChunkAt = s.chunks.empty() ? 0 : s.chunks[0].pauseMs;
    bool endSent = false;
    uint32_t lastData = 0;  // send: when the far end last got a byte
    uint32_t lastXon = 0;
    size_t heldAt = 0;
    for (;;) {
      const uint32_t now = PortTickCount() - start;
      for (int i = 0; i < s.calls; ++i) {
        if (safety && calls == s.abortAtCall &&
            PLNGETPARAMETER(PLN_QUERY_STATE) != PLN_STATE_IDLE) {
          PLNABORT();
          o.aborted = true;
        }
        ++calls;
        PLNDRIVER();
        Drain(o);
        if (!s.send && o.decidedAt == 0 && PLNGETPARAMETER(PLN_QUERY_STATE) == PLN_STATE_RECV_END) {
          o.decidedAt = PortTickCount();
          o.arrivedAtDecision = o.arrived.size();
        }
      }
      const bool idle = PLNGETPARAMETER(PLN_QUERY_STATE) == PLN_STATE_IDLE;
      // The far end.
      if (s.send) {
        bool held = false;
        // What may still come after an XOFF: what is on its way, and a few
        // bursts more: the engine takes one byte from the line per burst,
        // so an XON still waiting ahead of the XOFF costs one burst.
        const double byteMs = s.baud == 0 ? 0.0 : 10000.0 / s.baud;
        const uint32_t margin = static_cast<uint32_t>(2 * s.latency + 80 * byteMs) +
                                4u * (static_cast<uint32_t>(s.charDelay) * 32 + 2) + 10;
        for (const auto &h : s.holds) {
          if (h.second > margin && now == h.first + margin) heldAt = o.engineOut.size();
          if (h.second > margin && now == h.first + h.second && o.engineOut.size() > heldAt)
            ++o.sentWhileHeld;
          if (now == h.first) PortPutByte(kFar, kXoff);
          if (now == h.first + h.second) PortPutByte(kFar, kXon), lastXon = now;
          if (now >= h.first && now < h.first + h.second) held = true;
        }
        if (s.flow && !held && now - lastData > 300 && now - lastXon > 300) {
          PortPutByte(kFar, kXon);  // as a terminal whose XON was lost would
          lastXon = now;
        }
        if (safety && s.canAtMs == static_cast<int64_t>(now)) PortPutByte(kFar, kCan);
      } else if (!farHeld && chunk < s.chunks.size() && now >= nextChunkAt) {
        const size_t n = s.chunks[chunk].bytes;
        PortWriteBlock(kFar, s.text.data() + sentOfText, static_cast<int16_t>(n));
        sentOfText += n;
        if (++chunk < s.chunks.size()) nextChunkAt = now + s.chunks[chunk].pauseMs;
      } else if (chunk == s.chunks.size() && !endSent && !farHeld) {
        if (s.end == Scenario::End::kEndByte) PortPutByte(kFar, s.endChar);
        if (s.end == Scenario::End::kCancel) PortPutByte(kFar, kCan);
        endSent = true;
      }
      PortClockAdvance(1);
      for (int16_t p : {kEngine, kTapEngine, kTapLine, kFar}) PortTxCount(p);
      Relay(kTapEngine, kTapLine, &o.engineOut);
      const size_t before = o.arrived.size();
      Relay(kTapLine, kTapEngine, &o.arrived);
      if (o.arrived.size() > before && o.decidedAt == 0) o.lastArrival = PortTickCount();
      Bytes got;
      for (int16_t b; (b = PortGetByte(kFar)) >= 0;) {
        got.push_back(static_cast<uint8_t>(b));
        if (b == kXoff) farHeld = true;
        if (b == kXon) farHeld = false;
      }
      if (!got.empty()) lastData = now;
      o.farGot.insert(o.farGot.end(), got.begin(), got.end());
      // Once the engine is idle and its last bytes are on their way, stop.
      if (idle && PortTxCount(kEngine) == 0 && PortTxCount(kTapLine) == 0) break;
      if (PortTickCount() - start > bound) {
        o.timedOut = true;
        break;
      }
    }
    for (int i = 0; i < 200; ++i) {  // the rest of the line
      PortClockAdvance(1);
      for (int16_t p : {kEngine, kTapEngine, kTapLine, kFar}) PortTxCount(p);
      Relay(kTapEngine, kTapLine, &o.engineOut);
      for (int16_t b; (b = PortGetByte(kFar)) >= 0;) o.farGot.push_back(static_cast<uint8_t>(b));
    }
    o.code = PLNGETPARAMETER(PLN_QUERY_LAST_CODE);
    PLNABORT();
    if (!s.send) xfer_test::ReadFileBytes(capture, &o.file);
    for (int16_t p : {kEngine, kTapEngine, kTapLine, kFar}) PortClose(p);
    PortClockReal();
    return o;
  }

  static Bytes Wanted(const Scenario &s) {
    Bytes w = s.text;
    if (s.endChar != 0) w.push_back(s.endChar);
    return w;
  }

  // What a capture keeps of what reached its port: up to the first end byte
  // or CAN.
  static Bytes Kept(const Scenario &s, const Bytes &arrived, size_t upTo) {
    const auto end = arrived.begin() + static_cast<std::ptrdiff_t>(std::min(upTo, arrived.size()));
    const auto stop =
        std::find_if(arrived.begin(), end, [&](uint8_t b) { return b == s.endChar || b == kCan; });
    return Bytes(arrived.begin(), stop);
  }

  static bool IsPrefix(const Bytes &a, const Bytes &b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

  void CheckSafety(const Scenario &s, const Outcome &o, Tally &t) {
    ++t.runs;
    ASSERT_FALSE(o.timedOut) << "no end within " << BoundMs(s) << " ms of simulated time";
    EXPECT_EQ(o.code, PLN_OK) << "a line fault or an abort is no failure";
    if (o.aborted) ++t.aborted;
    if (o.reported) ++t.reported;
    if (s.send) {
      const Bytes want = Wanted(s);
      size_t k = 0;
      while (k < o.engineOut.size() && k < want.size() && o.engineOut[k] == want[k]) ++k;
      for (size_t i = k; i < o.engineOut.size(); ++i)
        ASSERT_EQ(o.engineOut[i], kCan) << "byte " << i << " put on the line out of order";
      if (k < o.engineOut.size()) {
        EXPECT_TRUE(o.aborted) << "CAN bytes without an abort";
      }
      if (o.reported) {
        EXPECT_EQ(o.reportedCount, static_cast<long>(s.text.size()));
        EXPECT_GE(k, want.size()) << "reported its end with " << k << " of " << want.size();
      } else if (!o.aborted) {
        ++t.canStops;  // stopped by a CAN that came while it was held
      }
      if (o.farGot != o.engineOut) ++t.damaged;
      return;
    }
    const Bytes kept = Kept(s, o.arrived, o.arrived.size());
    EXPECT_TRUE(IsPrefix(o.file, kept))
        << "the file (" << o.file.size() << " bytes) is not a prefix of what arrived";
    if (o.arrived != s.text) ++t.damaged;
    if (!o.reported) return;
    const Bytes keptAtEnd = Kept(s, o.arrived, o.arrivedAtDecision);
    EXPECT_EQ(o.file, keptAtEnd) << "a capture that reported its end";
    EXPECT_EQ(o.reportedCount, static_cast<long>(o.file.size()));
    const bool bySilence = keptAtEnd.size() == o.arrivedAtDecision;
    if (!bySilence) {
      (o.arrived[keptAtEnd.size()] == kCan && s.endChar != kCan ? t.byCan : t.byEndByte)++;
      if (o.arrived[keptAtEnd.size()] == kCan && s.endChar != kCan) {
        EXPECT_TRUE(o.cancelledLine) << "a CAN ended it without its line";
      }
      return;
    }
    ++t.bySilence;
    const uint32_t limit = (o.arrivedAtDecision == 0 ? s.firstWait : s.idleWait) * 1000u;
    const uint32_t since = o.arrivedAtDecision == 0 ? o.startedAt : o.lastArrival;
    const uint32_t silent = o.decidedAt - since;
    EXPECT_GT(silent, limit) << "ended on silence too early";
    // (Bytes may wait on the wire for room in a small queue a few
    // milliseconds after the tap passed them on.)
    EXPECT_LE(silent, limit + 20u) << "ended on silence too late";
  }

  void CheckLiveness(const Scenario &s, const Outcome &o) {
    ASSERT_FALSE(o.timedOut) << "clean run: no end within " << BoundMs(s) << " ms";
    EXPECT_EQ(o.code, PLN_OK);
    EXPECT_TRUE(o.reported) << "clean run: the transfer did not complete";
    if (s.send) {
      EXPECT_EQ(o.engineOut, Wanted(s)) << "clean run: what the engine sent";
      EXPECT_EQ(o.farGot, Wanted(s)) << "clean run: what the far end got";
      EXPECT_EQ(o.sentWhileHeld, 0) << "clean run: the engine went on sending after XOFF";
      return;
    }
    EXPECT_EQ(o.file, s.text) << "clean run: the capture's file";
    if (s.end == Scenario::End::kCancel) {
      EXPECT_TRUE(o.cancelledLine);
    }
  }

  void RunSeeds(const std::vector<uint32_t> &seeds);

  xfer_test::TempDir dir_;
};

// Seeds first..last, unless the environment names others.
std::vector<uint32_t> Seeds(uint32_t first, uint32_t last) {
  const char *one = std::getenv("XFER_PLN_SWARM_SEED");
  const char *count = std::getenv("XFER_PLN_SWARM_SEEDS");
  if ((one != nullptr || count != nullptr) && first > 1) return {};  // the first case runs them
  if (one != nullptr) return {static_cast<uint32_t>(std::strtoul(one, nullptr, 10))};
  if (count != nullptr) last = static_cast<uint32_t>(std::strtoul(count, nullptr, 10));
  std::vector<uint32_t> seeds;
  for (uint32_t i = first; i <= last; ++i) seeds.push_back(i);
  return seeds;
}

void PlainSwarm::RunSeeds(const std::vector<uint32_t> &seeds) {
  const bool one = std::getenv("XFER_PLN_SWARM_SEED") != nullptr;
  Tally tally;
  for (uint32_t seed : seeds) {
    Scenario s = DrawScenario(seed);
    if (one) std::printf("%s\n", s.Describe().c_str());
    SCOPED_TRACE(s.Describe());
    {
      SCOPED_TRACE("faults on");
      CheckSafety(s, Run(s, true), tally);
    }
    {
      SCOPED_TRACE("faults off");
      // A clean line: the far end's pauses stay below the idle wait.
      const uint32_t shortest = std::min(s.firstWait, s.idleWait) * 500u;
      for (Chunk &c : s.chunks) c.pauseMs = std::min(c.pauseMs, shortest);
      CheckLiveness(s, Run(s, false));
    }
    if (HasFatalFailure()) return;
  }
  std::printf(
      "plain swarm: %d runs, %d reported their end, %d aborted, %d sends stopped by CAN; captures "
      "ended by end byte %d, CAN %d, silence %d; %d runs with bytes changed on the line\n",
      tally.runs, tally.reported, tally.aborted, tally.canStops, tally.byEndByte, tally.byCan,
      tally.bySilence, tally.damaged);
  if (seeds.size() >= kSeedsPerCase) {
    EXPECT_GT(tally.reported, tally.runs / 3);
    EXPECT_GT(tally.damaged, tally.runs / 5);
    EXPECT_GT(tally.bySilence, 0);
    EXPECT_GT(tally.byEndByte, 0);
    EXPECT_GT(tally.byCan, 0);
  }
}

// Two cases of seeds, so that a failing block is named and they run side
// by side.
TEST_F(PlainSwarm, FaultsThenCleanLineSeeds1To150) { RunSeeds(Seeds(1, kSeedsPerCase)); }
TEST_F(PlainSwarm, FaultsThenCleanLineSeeds151To300) {
  RunSeeds(Seeds(kSeedsPerCase + 1, 2 * kSeedsPerCase));
}

}  // namespace
