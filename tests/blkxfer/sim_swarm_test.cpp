// Seeded simulation: our own sender and receiver on the two ends of one
// simulated cable, driven call by call on the simulated clock.
//
// One seed draws everything: the mode (XMODEM with checksum or CRC-16, with
// or without 1024-byte blocks, YMODEM batch), the files (count, sizes around
// the block boundaries, contents), the timing settings, the line rate and
// latency, how often each side is driven, and the fault rates of each
// direction of the cable (each sometimes zero). Every seed runs twice:
//
// - Safety, with the faults on. The transfer ends within a bound of
//   simulated time, and either both sides succeed and every file arrived
//   byte for byte, or at least one side ends with a failure code the engine
//   documents. A receiver that accepts a block the sender never sent is
//   watched for on every block: with the CRC-16 that fails the run; with
//   the 8-bit checksum it is a collision of the check value (two
//   compensating errors), counted and reported, not failed.
// - Liveness, the same scenario with the faults off: both sides succeed and
//   every file arrives byte for byte.
//
// XFER_SWARM_SEED=N replays one seed; XFER_SWARM_SEEDS=N runs seeds 1..N.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "block_format.h"
#include "peer_process.h"
#include "port_control.h"
#include "portsvc.h"
#include "receiver_rules.h"
#include "reference_wire.h"
#include "seeded_rng.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int16_t kRx = 0;
constexpr int16_t kTx = 1;
using refpeer::kNak;
using refpeer::kPad;
constexpr uint32_t kDefaultSeeds = 200;

// The receiver's and the sender's states the checkers look at.
constexpr int16_t kRxSendStart = 301, kRxAwaitLead = 302, kRxArm = 305, kRxStore = 306,
                  kRxLead = 307, kRxVerdict = 313;
constexpr int16_t kTxCloseBlock = 212;

using Rng = xfer_test::SeededRng;  // the one source of every choice

struct File {
  std::string name;
  Bytes bytes;
};

// The fault rates of one direction of the cable.
struct Faults {
  double flip = 0, drop = 0, dup = 0, insert = 0, burst = 0;
  uint32_t burstLen = 8;
  std::string scripted;  // faults at given bytes of the direction, as cable options

  std::string Options() const {
    std::ostringstream o;
    o.precision(6);
    if (flip > 0) o << "&flip=" << flip;
    if (drop > 0) o << "&drop=" << drop;
    if (dup > 0) o << "&dup=" << dup;
    if (insert > 0) o << "&insert=" << insert;
    if (burst > 0) o << "&burst=" << burst << "&burstlen=" << burstLen;
    o << scripted;
    return o.str();
  }
};

struct Scenario {
  uint32_t seed = 0;
  uint8_t ncg = 'C';  // the receiver's start character
  bool oneK = false;
  bool batch = false;
  std::vector<File> files;
  int32_t baud = 0;      // 0: no rate limit
  uint32_t latency = 0;  // ms, each direction
  int16_t timeUnit = 1000;
  int16_t waitFactor = 4;
  int16_t startupSeconds = 60;
  int16_t maxBurst = 1024;
  int16_t burstSleep = 0;
  int txCalls = 1, rxCalls = 1;  // driver calls per simulated millisecond
  Faults toRx, toTx;             // sender -> receiver, receiver -> sender

  bool Crc() const { return ncg != kNak; }

  std::string Describe() const {
    std::ostringstream o;
    o << "seed " << seed << ": " << (batch ? "batch" : "single") << (oneK ? " 1K" : "")
      << (Crc() ? " CRC" : " checksum") << ", files";
    for (const auto &f : files) o << ' ' << f.bytes.size();
    o << "; baud " << baud << " latency " << latency << " TimeUnit " << timeUnit << " WaitFactor "
      << waitFactor << " Startup " << startupSeconds << "s MaxBurst " << maxBurst << " BurstSleep "
      << burstSleep << " calls " << txCalls << '/' << rxCalls << "; to receiver [" << toRx.Options()
      << "] to sender [" << toTx.Options() << "]";
    return o.str();
  }
};

// A size near a block boundary, or anywhere up to a few blocks.
size_t DrawSize(Rng &r) {
  static const size_t kBases[] = {0, 128, 256, 1024, 1152, 2048, 3072};
  if (r.Chance(0.3)) return r.Below(5000);
  const size_t base = r.Pick(kBases);
  const uint32_t step = r.Below(3);  // one below, at, one above
  return base == 0 ? step / 2 : base + step - 1;
}

Bytes DrawContents(Rng &r, size_t n) {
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
        b[i] = i + 200 >= n ? kPad : static_cast<uint8_t>(r.Next());
        break;
    }
  }
  return b;
}

Faults DrawFaults(Rng &r, double lo, double hi) {
  Faults f;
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

Scenario DrawScenario(uint32_t seed) {
  Rng r(seed);
  Scenario s;
  s.seed = seed;
  s.batch = r.Chance(0.5);
  s.oneK = r.Chance(0.5);
  s.ncg = r.Chance(0.7) ? 'C' : kNak;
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
  static const int kCalls[] = {1, 1, 2, 3};
  s.txCalls = r.Pick(kCalls);
  s.rxCalls = r.Pick(kCalls);
  // The bursts of a 1024-byte block, one per driver call, must also fit.
  while ((1024 / s.maxBurst + 1) * (s.burstSleep + 1.0 / s.txCalls) > s.timeUnit) {
    s.maxBurst = static_cast<int16_t>(s.maxBurst * 2);
  }
  s.maxBurst = std::min<int16_t>(s.maxBurst, 1024);
  // The data direction carries whole blocks: a rate of 1e-3 damages about
  // one 1024-byte block in three. The control direction carries single bytes.
  s.toRx = DrawFaults(r, 1e-5, 2e-3);
  s.toTx = DrawFaults(r, 1e-4, 3e-2);
  // Now and then the line hits the lead byte and the number of the first
  // block a file's data begins with (the receiver then reads that block
  // byte by byte in its start loop) or of the batch's first header.
  if (r.Chance(0.15)) {
    const uint32_t headerBytes = s.Crc() ? 133 : 132;
    const uint32_t at = s.batch && !s.files.empty() && r.Chance(0.7) ? headerBytes : 0;
    for (uint32_t k = at; k < at + 2; ++k) {
      if (r.Chance(0.3)) {
        s.toRx.scripted += "&at=" + std::to_string(k) + ":drop";
      } else {
        s.toRx.scripted += "&at=" + std::to_string(k) + ":flip:" + std::to_string(1 + r.Below(255));
      }
    }
  }
  return s;
}

// How one run ended.
struct Outcome {
  int16_t txCode = 1, rxCode = 1;  // 1: still running
  bool rxAbandoned = false;        // the host gave up a receiver left prompting
  bool timedOut = false;           // not ended within the bound
  uint32_t elapsedMs = 0;
  uint32_t boundMs = 0;
  int foreignBlocks = 0;     // blocks the receiver accepted that were never sent
  int mischeckedBlocks = 0;  // ... whose check bytes do not fit their data
  int32_t naksSent = 0;
  bool rxEndedAfterNak = false;  // the receiver's last verdict was a NAK
};

struct Tally {
  int runs = 0, bothOk = 0, txFailed = 0, rxFailed = 0, abandoned = 0;
  int checksumCollisions = 0;  // runs where a damaged block passed the checksum
  int crcCollisions = 0;       // ... passed the CRC-16 (only while exploring)
  int shortButOk = 0;          // receiver succeeded on a short file after the sender failed
  int senderOkAlone = 0;       // sender succeeded, receiver failed
  int faultyRunsWithNaks = 0;  // faulty runs that succeeded after repairing blocks
  double longestShare = 0;     // the largest share of its time bound a run took
  std::set<int> txCodes, rxCodes;
};

// Whether the check bytes received fit the data received, computed here
// bit by bit, apart from the engine.
bool CheckFits(uint8_t ncg, const uint8_t *data, int32_t size, uint16_t received) {
  const auto n = static_cast<size_t>(size);
  return ncg == kNak ? refpeer::Checksum(data, n) == (received & 0xFF)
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

// Seeds chosen by the environment rather than the fixed list.
bool Exploring() {
  return std::getenv("XFER_SWARM_SEED") != nullptr || std::getenv("XFER_SWARM_SEEDS") != nullptr;
}

class Swarm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    src_ = dir_.File("src");
    out_ = dir_.File("out");
    ASSERT_EQ(::mkdir(src_.c_str(), 0700), 0);
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    BLKDEBUG(0);
  }
  void TearDown() override {
    BLKRELEASE();
    blk::g_settings = blk::Settings{};
    PortClockReal();
  }

  void WriteSources(const Scenario &s) {
    for (const auto &f : s.files)
      ASSERT_TRUE(xfer_test::WriteFileBytes(src_ + "/" + f.name, f.bytes));
  }

  // A generous bound on the simulated time of a run whose engines keep to
  // their limits: every block sent four times, each attempt waiting out the
  // longest reply deadline, and every file waiting out the start-up time.
  static uint32_t BoundMs(const Scenario &s) {
    const double byteMs = s.baud == 0 ? 0.0 : 10000.0 / s.baud;
    double total = 0;
    const double tu = s.timeUnit;
    const double perAttempt = 1034 * byteMs + 2.0 * s.latency + 11 * tu + 16.0 * s.burstSleep + 10;
    for (const auto &f : s.files) {
      const double blocks =
          static_cast<double>(f.bytes.size() / 128 + 2);  // 128-byte blocks at worst, header
      total += blocks * 4 * perAttempt + 2.0 * s.startupSeconds * 1000 + 12 * tu;
    }
    total += 4 * perAttempt + 2.0 * s.startupSeconds * 1000 + 12 * tu;  // end of batch, or the EOT
    return static_cast<uint32_t>(total + 5000);
  }

  Outcome Run(const Scenario &s, bool faults) {
    Outcome o;
    std::error_code ec;
    std::filesystem::remove_all(out_, ec);
    EXPECT_EQ(::mkdir(out_.c_str(), 0700), 0);

    blk::g_settings = blk::Settings{};
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, s.waitFactor);
    BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, s.startupSeconds);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, s.timeUnit);
    blk::g_settings.MaxBurst = s.maxBurst;  // 1024 is the load value, not settable
    BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, s.burstSleep);

    PortClockSimulate(0xFFFF0000u + s.seed);  // the clock wraps during the run
    static unsigned cable = 0;
    const std::string name =
        "sim://swarm" + std::to_string(::getpid()) + "_" + std::to_string(++cable);
    const std::string common =
        "?seed=" + std::to_string(s.seed) + "&latency=" + std::to_string(s.latency);
    const std::string rxOptions = common + (faults ? s.toTx.Options() : "");
    const std::string txOptions = common + (faults ? s.toRx.Options() : "");
    if (PortOpen(kRx, (name + rxOptions).c_str(), s.baud) != 0 ||
        PortOpen(kTx, (name + txOptions).c_str(), s.baud) != 0) {
      ADD_FAILURE() << "cannot open the cable";
      return o;
    }

    EXPECT_EQ(BLKSETDIRECTORY(kRx, out_.c_str()), 0);
    std::string list;
    for (const auto &f : s.files) list += (list.empty() ? "" : ",") + src_ + "/" + f.name;
    EXPECT_EQ(BLKSTARTRX(kRx, s.batch ? nullptr : "got.bin", s.ncg, s.batch), 1);
    EXPECT_EQ(BLKSTARTTX(kTx, list.c_str(), s.oneK, s.batch), 1);

    std::set<Bytes> sent;  // every block the sender put on the wire
    const blk::PortControl &tx = blk::Control(kTx);
    const blk::PortControl &rx = blk::Control(kRx);
    o.boundMs = BoundMs(s);
    const uint32_t start = PortTickCount();
    uint32_t txEndedAt = 0;
    int16_t txLast = 0, rxLast = 0;
    bool txBusy = true, rxBusy = true;
    while (txBusy || rxBusy) {
      for (int i = 0; i < s.txCalls && txBusy; ++i) {
        const int16_t r = BLKDRIVER(kTx);
        if (r == kTxCloseBlock && txLast != kTxCloseBlock)
          sent.insert(BlockKey(tx.PacketSize, tx.Packet, tx.Buffer));
        txLast = r;
        if (r == 0 || r == BLK_ERR_TIMED_OUT) {
          txBusy = false;
          txEndedAt = PortTickCount();
        }
      }
      for (int i = 0; i < s.rxCalls && rxBusy; ++i) {
        const int16_t r = BLKDRIVER(kRx);
        if (r == kRxStore && rxLast != kRxStore) {
          // A block has passed its check value: it must be one the sender sent.
          if (sent.count(BlockKey(rx.PacketSize, rx.RxPacket, rx.Buffer)) == 0) {
            // Damage the check value did not catch: a true collision when
            // the check bytes that came fit the data that came.
            ++o.foreignBlocks;
            if (!CheckFits(rx.NCGchar, rx.Buffer, rx.PacketSize, rx.RxCheck)) ++o.mischeckedBlocks;
          }
        }
        if (rxLast == kRxVerdict && r == kRxLead) o.rxEndedAfterNak = true;  // a NAK went out
        if (r == kRxStore || r == kRxArm) o.rxEndedAfterNak = false;
        rxLast = r;
        if (r == 0 || r == BLK_ERR_TIMED_OUT) rxBusy = false;
      }
      // A receiver still prompting for its first block, with no deadline,
      // prompts until its host gives up (by design); once the sender has
      // ended and a few prompts have gone unanswered, this host gives up.
      if (!txBusy && rxBusy && (rx.State == kRxSendStart || rx.State == kRxAwaitLead) &&
          !rx.Deadline.armed &&
          PortTickCount() - txEndedAt > 3u * s.waitFactor * s.timeUnit + 2 * s.latency + 10) {
        BLKABORT(kRx);
        rxBusy = false;
        o.rxAbandoned = true;
      }
      if (PortTickCount() - start > o.boundMs) {
        o.timedOut = true;
        break;
      }
      PortClockAdvance(1);
      PortTxCount(kRx);
      PortTxCount(kTx);
    }
    o.elapsedMs = PortTickCount() - start;
    o.txCode = txBusy ? 1 : static_cast<int16_t>(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE));
    o.rxCode = rxBusy ? 1 : static_cast<int16_t>(BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE));
    o.naksSent = BLKGETPARAMETER(kRx, BLK_QUERY_ERROR_COUNT);
    if (txBusy) BLKABORT(kTx);
    if (rxBusy) BLKABORT(kRx);
    PortClose(kRx);
    PortClose(kTx);
    PortClockReal();
    return o;
  }

  // What the receiver must hold for the file: the bytes exactly in batch
  // mode; in single-file mode the bytes and the filler up to a multiple of
  // 128.
  static Bytes Expected(const Scenario &s, const File &f) {
    Bytes b = f.bytes;
    if (!s.batch) b.resize((b.size() + 127) / 128 * 128, kPad);
    return b;
  }

  // Empty when every file arrived as it must (and no other file appeared);
  // otherwise what differs.
  std::string Mismatch(const Scenario &s) {
    std::ostringstream o;
    std::set<std::string> wanted;
    for (const auto &f : s.files) {
      const std::string target = s.batch ? f.name : "got.bin";
      wanted.insert(target);
      Bytes got;
      if (!xfer_test::ReadFileBytes(out_ + "/" + target, &got)) {
        o << target << " missing; ";
        continue;
      }
      const Bytes want = Expected(s, f);
      if (got != want) {
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        o << target << ": " << got.size() << " bytes, expected " << want.size()
          << ", first difference at " << at << "; ";
      }
    }
    for (const auto &e : std::filesystem::directory_iterator(out_)) {
      const std::string n = e.path().filename().string();
      if (wanted.count(n) == 0 && !(n == "got.bin" && !s.batch))
        o << "unexpected file " << n << "; ";
    }
    return o.str();
  }

  // The failure codes each side documents for what a cable can do to a
  // transfer (no port errors: the sim cable is never cut here).
  static bool SenderCode(int16_t c) {
    return c == BLK_ERR_NO_START_CHAR || c == BLK_ERR_EOT_NOT_ACKED || c == BLK_ERR_CANCELLED ||
           c == BLK_ERR_OUT_OF_SYNC || c == BLK_ERR_RETRY_LIMIT || c == BLK_ERR_TIMED_OUT;
  }
  static bool ReceiverCode(int16_t c) {
    return c == BLK_ERR_CANCELLED || c == BLK_ERR_OUT_OF_SYNC || c == BLK_ERR_RETRY_LIMIT ||
           c == BLK_ERR_BAD_PACKET_NUMBER || c == BLK_ERR_TIMED_OUT || c == BLK_ERR_ABORTED;
  }

  void CheckSafety(const Scenario &s, const Outcome &o, Tally &t) {
    ++t.runs;
    ASSERT_FALSE(o.timedOut) << "no end within " << o.boundMs << " ms of simulated time (sender "
                             << BLKGETPARAMETER(kTx, BLK_QUERY_STATE) << ", receiver "
                             << BLKGETPARAMETER(kRx, BLK_QUERY_STATE) << ")";
    t.longestShare = std::max(t.longestShare, static_cast<double>(o.elapsedMs) / o.boundMs);
    t.txCodes.insert(o.txCode);
    t.rxCodes.insert(o.rxCode);
    if (o.rxAbandoned) ++t.abandoned;
    const bool collided = o.foreignBlocks > 0;
    const std::string mismatch = Mismatch(s);
    if (collided) {
      ASSERT_EQ(o.mischeckedBlocks, 0)
          << "the receiver accepted a block whose check bytes do not fit its data";
      // The 8-bit checksum lets two compensating errors through. The CRC-16
      // misses about one damaged block in 65536 (seed 84239 of a long
      // exploration is one); the fixed seeds must show none.
      if (s.Crc()) {
        ++t.crcCollisions;
        ASSERT_TRUE(Exploring()) << o.foreignBlocks << " damaged block(s) passed the CRC-16";
        Note("CRC-16 collision", s, o, mismatch);
      } else {
        ++t.checksumCollisions;
        Note("checksum collision", s, o, mismatch);
      }
    }
    const bool txOk = o.txCode == 0, rxOk = o.rxCode == 0;
    EXPECT_TRUE(txOk || SenderCode(o.txCode)) << "sender ended with " << o.txCode;
    EXPECT_TRUE(rxOk || ReceiverCode(o.rxCode) || (collided && o.rxCode == BLK_ERR_CANNOT_OPEN))
        << "receiver ended with " << o.rxCode;
    if (!txOk) ++t.txFailed;
    if (!rxOk) ++t.rxFailed;
    if (collided) return;
    if (txOk && rxOk) {
      ++t.bothOk;
      if (o.naksSent > 0) ++t.faultyRunsWithNaks;
      EXPECT_EQ(mismatch, "") << "both sides succeeded";
    } else if (rxOk && !mismatch.empty()) {
      // A success with a file empty, short or refused blocks missing: a
      // 0x04 out of a damaged block taken for an EOT, or an EOT where a
      // refused block's repetition was due.
      ++t.shortButOk;
      ADD_FAILURE() << "the receiver succeeded on a file that did not arrive whole"
                    << (o.rxEndedAfterNak ? " (after a NAK)" : "") << ": " << mismatch;
    } else if (txOk) {
      // The sender's last ACK came although the receiver had ended.
      ++t.senderOkAlone;
      Note("sender ok alone", s, o, mismatch);
    }
  }

  // With XFER_SWARM_VERBOSE set, a line about a run worth a look.
  static void Note(const char *what, const Scenario &s, const Outcome &o,
                   const std::string &mismatch) {
    if (std::getenv("XFER_SWARM_VERBOSE") == nullptr) return;
    std::printf("%s: %s; sender %d receiver %d; %s\n", what, s.Describe().c_str(), o.txCode,
                o.rxCode, mismatch.c_str());
  }

  void CheckLiveness(const Scenario &s, const Outcome &o) {
    ASSERT_FALSE(o.timedOut) << "clean run: no end within " << o.boundMs << " ms";
    EXPECT_EQ(o.txCode, 0) << "clean run: sender";
    EXPECT_EQ(o.rxCode, 0) << "clean run: receiver";
    EXPECT_EQ(o.foreignBlocks, 0);
    EXPECT_EQ(o.naksSent, 0) << "clean run";
    EXPECT_EQ(Mismatch(s), "") << "clean run";
  }

  xfer_test::TempDir dir_;
  std::string src_, out_;
};

// Seeds past the plain range that once showed a fault or a rare path with
// this draw: a receiver that ended as a success after refusing a block
// (1337, 1979, 2381, 4156), and checksum collisions, some with both sides
// succeeding (2313, 9766, 12614, 13556).
const uint32_t kExtraSeeds[] = {1337, 1979, 2381, 4156, 2313, 9766, 12614, 13556};

std::vector<uint32_t> Seeds() {
  if (const char *one = std::getenv("XFER_SWARM_SEED"))
    return {static_cast<uint32_t>(std::strtoul(one, nullptr, 10))};
  uint32_t n = kDefaultSeeds;
  if (const char *count = std::getenv("XFER_SWARM_SEEDS"))
    n = static_cast<uint32_t>(std::strtoul(count, nullptr, 10));
  std::vector<uint32_t> seeds;
  for (uint32_t i = 1; i <= n; ++i) seeds.push_back(i);
  for (uint32_t extra : kExtraSeeds)
    if (extra > n) seeds.push_back(extra);
  return seeds;
}

TEST_F(Swarm, FaultsThenCleanLine) {
  Tally tally;
  for (uint32_t seed : Seeds()) {
    const Scenario s = DrawScenario(seed);
    SCOPED_TRACE(s.Describe());
    WriteSources(s);
    {
      SCOPED_TRACE("faults on");
      const Outcome faulty = Run(s, true);
      CheckSafety(s, faulty, tally);
    }
    {
      SCOPED_TRACE("faults off");
      CheckLiveness(s, Run(s, false));
    }
    if (HasFatalFailure()) return;
  }
  std::ostringstream codes;
  for (int c : tally.txCodes) codes << ' ' << c;
  codes << " /";
  for (int c : tally.rxCodes) codes << ' ' << c;
  std::printf(
      "swarm: %d runs, both ok %d (%d after NAKs), sender failed %d, receiver failed %d, receiver "
      "given up %d,"
      " checksum collisions %d, CRC-16 collisions %d, receiver ok on a short file %d, sender ok "
      "alone %d;"
      " longest run %.0f%% of its bound; codes sender/receiver:%s\n",
      tally.runs, tally.bothOk, tally.faultyRunsWithNaks, tally.txFailed, tally.rxFailed,
      tally.abandoned, tally.checksumCollisions, tally.crcCollisions, tally.shortButOk,
      tally.senderOkAlone, 100 * tally.longestShare, codes.str().c_str());
  if (Seeds().size() >= kDefaultSeeds) {
    // The swarm must reach both outcomes, and repair damaged blocks on the way.
    EXPECT_GT(tally.bothOk, tally.runs / 10);
    EXPECT_GT(tally.txFailed + tally.rxFailed, tally.runs / 10);
    EXPECT_GT(tally.faultyRunsWithNaks, tally.runs / 20);
  }
}

}  // namespace
