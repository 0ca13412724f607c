// Fuzz target: the block engine's sender and receiver against each other
// over a simulated cable whose faults come from the input: the rates of
// flips, drops, duplicates, inserted bytes and noise bursts in each
// direction, scripted faults and cuts at chosen bytes, the line rate and
// latency, the receiver's queue size, both ends' settings and call rates,
// holds of the receiver's replies, late host calls and host aborts.
//
// The faulty cable lies between two taps, so the harness sees every byte on
// both sides of it:
//
//   sender 0 =A= 1 tap 2 =B(faults)= 3 tap 4 =C= 5 receiver
//
// Findings besides the sanitizers':
// - both ends end within a bound on the simulated clock;
// - each ends only with a code it documents;
// - what the sender puts on the wire is what the protocol allows
//   (sender_wire.h);
// - unless the line forged something the protocol cannot tell from the
//   real thing (a block that passes its check value but was never sent, or
//   reply bytes the receiver never sent), every file in the receive folder
//   is a prefix of its source, and when both ends succeed every file
//   arrived byte for byte;
// - only regular files in the receive folder are written; no descriptor is
//   left open after BLKRELEASE.
#include <blkxfer.h>
#include <portsvc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_line.h"
#include "fuzz_scratch.h"
#include "fuzz_setup.h"
#include "reference_wire.h"
#include "sender_wire.h"
#include "test_files.h"  // PatternBytes

namespace {

constexpr int16_t kTx = 0, kTapA = 1, kTapB1 = 2, kTapB2 = 3, kTapC = 4, kRx = 5;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kStreamStart = 'G';

const int16_t kTimeUnits[] = {50, 100, 200, 300};
const uint32_t kStepsMs[] = {1, 1, 2, 5};
const int32_t kBauds[] = {0, 0, 38400, 115200};
const uint32_t kLatencies[] = {0, 1, 5, 20};
const int kQueues[] = {0, 0, 1100, 64};
const int16_t kMaxBursts[] = {1023, 1023, 100, 7};
const int16_t kBurstSleeps[] = {0, 0, 1, 3};
const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 2048, 3000};
const char *const kKinds[] = {"flip", "drop", "dup", "insert", "cut"};

// A rate from one byte: 0 none, else 10^-(1 + b / 42), from 0.1 down to
// about 1e-7.
double Rate(uint8_t b) { return b == 0 ? 0.0 : std::pow(10.0, -(1.0 + b / 42.0)); }

std::string Faults(fuzz::Input &in) {
  std::string o;
  char buf[64];
  const char *names[] = {"flip", "drop", "dup", "insert", "burst"};
  const uint8_t which = in.Byte();  // which rates are drawn at all
  for (int i = 0; i < 5; ++i) {
    if (!in.Bit(which, i)) continue;
    std::snprintf(buf, sizeof buf, "&%s=%.3g", names[i], Rate(in.Byte()));
    o += buf;
  }
  if (in.Bit(which, 4)) o += "&burstlen=" + std::to_string(1 + in.Byte() % 16);
  if (in.Bit(which, 5)) o += "&cut=" + std::to_string(in.U16());
  return o;
}

bool TxDocumented(int32_t c, bool cut) {
  return fuzz::BlockEndDocumented(c, cut) || c == BLK_ERR_NO_START_CHAR ||
         c == BLK_ERR_EOT_NOT_ACKED;
}
// Streaming, a block the line destroyed is never sent again: the file's
// EOT may then come before its announced size.
bool RxDocumented(int32_t c, bool cut, bool forged, bool streaming) {
  return fuzz::BlockEndDocumented(c, cut) || (streaming && c == BLK_ERR_FILE_SHORT) ||
         c == BLK_ERR_BAD_PACKET_NUMBER || (forged && c == BLK_ERR_CANNOT_OPEN);
}

// Whether a is what is left of b after some of b's bytes were lost.
bool Subsequence(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  size_t j = 0;
  for (uint8_t x : a) {
    while (j < b.size() && b[j] != x) ++j;
    if (j == b.size()) return false;
    ++j;
  }
  return true;
}

// Whether the bytes hold, anywhere, a block that passes the check value
// the receiver tests with but is not one the sender sent.
bool ForgedBlock(const std::vector<uint8_t> &s, bool crc, const std::set<fuzz::BlockKey> &sent) {
  const size_t checkLen = crc ? 2 : 1;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != refpeer::kSoh && s[i] != refpeer::kStx) continue;
    const size_t size = s[i] == refpeer::kStx ? 1024 : 128;
    if (s[i + 1] + s[i + 2] != 255 || i + 3 + size + checkLen > s.size()) continue;
    const uint8_t *data = &s[i + 3];
    const uint8_t *check = data + size;
    const bool fits = crc ? (check[0] << 8 | check[1]) == refpeer::Crc16(data, size)
                          : check[0] == refpeer::Checksum(data, size);
    if (!fits) continue;
    if (sent.count({size, s[i + 1], std::vector<uint8_t>(data, data + size)}) == 0) return true;
  }
  return false;
}

class PairRun {
 public:
  explicit PairRun(fuzz::Input &in) : in_(in) {
    const uint8_t mode = in.Byte();
    oneK_ = in.Bit(mode, 0);
    batch_ = in.Bit(mode, 1);
    ncg_ = in.Bit(mode, 2) ? kNak : 'C';
    // A batch receiver may ask for streaming: blocks go unanswered, and the
    // first bad one fails the transfer.
    if (batch_ && in.Bit(mode, 6)) ncg_ = kStreamStart;
    const size_t count = batch_ ? (mode >> 3) % 4 : 1;
    const uint8_t timing = in.Byte();
    settings_.timeUnit = kTimeUnits[timing & 3];
    settings_.waitFactor = static_cast<int16_t>(1 + (timing >> 2) % 10);
    settings_.debug = 2;  // the sender's block lines are needed
    const uint8_t sending = in.Byte();
    settings_.maxBurst = kMaxBursts[sending & 3];
    settings_.burstSleep = kBurstSleeps[(sending >> 2) & 3];
    settings_.padChar = static_cast<int16_t>(sending & 0x80 ? 0x1A : 0x00);
    const uint8_t host = in.Byte();
    stepMs_ = kStepsMs[host & 3];
    txCalls_ = 1 + (host >> 2) % 3;
    rxCalls_ = 1 + (host >> 4) % 3;
    const uint8_t line = in.Byte();
    baud_ = kBauds[line & 3];
    latency_ = kLatencies[(line >> 2) & 3];
    queue_ = kQueues[(line >> 4) & 3];
    // A whole 1024-byte block fits well inside the six time units the
    // receiver gives its data.
    while (baud_ != 0 && 1034.0 * 10000.0 / baud_ > 2.0 * settings_.timeUnit)
      settings_.timeUnit = static_cast<int16_t>(settings_.timeUnit * 2);
    settings_.startupSeconds = static_cast<int16_t>(
        (3 * settings_.waitFactor * settings_.timeUnit + 2 * static_cast<int32_t>(latency_)) /
            1000 +
        1);
    const std::string seed = "seed=" + std::to_string(in.U16());
    const std::string common = seed + "&latency=" + std::to_string(latency_);
    toRx_ = common + Faults(in);
    toTx_ = common + Faults(in);
    const uint8_t scripted = in.Byte() % 5;
    for (uint8_t i = 0; i < scripted; ++i) {
      const uint8_t kind = in.Byte();
      std::string at = "&at=" + std::to_string(in.U16()) + ":" + kKinds[(kind & 0x7F) % 5];
      if ((kind & 0x7F) % 5 == 0) at += ":" + std::to_string(1 + in.Byte() % 255);  // the mask
      if ((kind & 0x7F) % 5 == 3) at += ":" + std::to_string(in.Byte());  // the byte added
      (kind & 0x80 ? toTx_ : toRx_) += at;
    }
    for (size_t i = 0; i < count; ++i) {
      const uint8_t f = in.Byte();
      size_t size = kSizes[f % 10] + (f >> 7);
      if (!batch_ && size == 0) size = 1;  // an empty file cannot go alone
      files_.push_back({"f" + std::to_string(i) + ".bin",
                        xfer_test::PatternBytes(size, static_cast<uint32_t>(f * 7 + i))});
    }
  }

  void Run() {
    fuzz::Scratch &scratch = fuzz::Scratch::Get();
    scratch.Clear();
    std::string list;
    for (const auto &f : files_)
      list += (list.empty() ? "" : ",") + scratch.WriteSource(f.baseName, f.bytes);
    const size_t fds = fuzz::OpenDescriptors();
    PortClockSimulate(0xFFFF0000u);
    fuzz::OpenCable(kTx, kTapA, "", "", 0);
    fuzz::OpenCable(kTapB1, kTapB2, toRx_, toTx_, baud_);
    fuzz::OpenCable(kTapC, kRx, "", queue_ ? "rxq=" + std::to_string(queue_) : "", 0);
    if (BLKACQUIRE(kTx, kRx) != BLK_OK) fuzz::Fail("BLKACQUIRE");
    settings_.Apply();
    if (BLKSETDIRECTORY(kRx, scratch.Recv().c_str()) != BLK_OK) fuzz::Fail("BLKSETDIRECTORY");
    wire_ = std::make_unique<fuzz::SenderWire>(files_, batch_, oneK_,
                                               static_cast<uint8_t>(settings_.padChar));
    if (BLKSTARTRX(kRx, batch_ ? nullptr : "got.bin", ncg_, batch_) != 1) fuzz::Fail("BLKSTARTRX");
    if (BLKSTARTTX(kTx, list.c_str(), oneK_, batch_) != 1) fuzz::Fail("BLKSTARTTX");

    Drive();
    Judge();

    BLKRELEASE();
    for (int16_t p = kTx; p <= kRx; ++p) PortClose(p);
    fuzz::CheckLeftovers(fds, "BLKRELEASE");
  }

 private:
  // The host's interventions, read from the rest of the input: each waits
  // a number of rounds, then holds or frees the receiver's replies, makes
  // the host late by some milliseconds, or aborts one end.
  struct Intervention {
    uint32_t round;
    uint8_t what;
  };

  // A generous bound on a run whose ends keep to their limits (every block
  // sent four times, each waiting out the longest reply deadline, every file
  // waiting out the start-up time), on top of the host's lateness.
  uint32_t BoundMs() const {
    const double byteMs = baud_ == 0 ? 0.0 : 10000.0 / baud_;
    const double tu = settings_.timeUnit;
    const double calls = 40.0 * stepMs_;  // the driver calls of one block
    const double attempt =
        1034 * byteMs + 2.0 * latency_ + 11 * tu + 16.0 * settings_.burstSleep + calls + 10;
    const double startup = 2.0 * settings_.startupSeconds * 1000;
    double total = 4 * attempt + startup + 12 * tu;
    for (const auto &f : files_)
      total += (static_cast<double>(f.bytes.size()) / 128 + 2) * 4 * attempt + startup + 12 * tu;
    return static_cast<uint32_t>(total + 5000);
  }

  void Relay(int16_t from, int16_t to, std::vector<uint8_t> &seen) {
    std::vector<uint8_t> bytes;
    fuzz::TakeAll(from, bytes);
    seen.insert(seen.end(), bytes.begin(), bytes.end());
    fuzz::SendAll(to, bytes);
  }

  void Round() {
    for (uint32_t i = 0; i < txCalls_ && txBusy_; ++i) {
      if (fuzz::BlockEnded(BLKDRIVER(kTx))) {
        txBusy_ = false;
        txEndedAt_ = PortTickCount();
      }
    }
    for (uint32_t i = 0; i < rxCalls_ && rxBusy_; ++i) {
      const int16_t answer = BLKDRIVER(kRx);
      if (answer >= BLK_STATE_RX_ARM_BLOCK && answer <= BLK_STATE_RX_LAST) rxBlockSeen_ = true;
      if (fuzz::BlockEnded(answer)) rxBusy_ = false;
    }
    fuzz::DrainLog(kTx, [this](const char *line) {
      if (std::strstr(line, "Sent packet") != nullptr)
        wire_->NoteTransmission(std::strstr(line, " CRC=") != nullptr);
    });
    fuzz::DrainLog(kRx, [](const char *) {});
    PortClockAdvance(stepMs_);
    fuzz::Pump({kTx, kTapA, kTapB1, kTapB2, kTapC, kRx});
    std::vector<uint8_t> clean;
    Relay(kTapA, kTapB1, clean);
    wire_->Feed(clean);
    if (!wire_->Error().empty()) fuzz::Fail("the sender's wire: " + wire_->Error());
    Relay(kTapB2, kTapC, toRxBytes_);
    Relay(kTapC, kTapB2, repliesSent_);
    Relay(kTapB1, kTapA, repliesArrived_);
    if (!cut_ &&
        (PortRxCount(kTapB1) == PORT_ERR_HARDWARE || PortRxCount(kTapB2) == PORT_ERR_HARDWARE)) {
      // The faulty cable was cut: so are the ends' lines.
      cut_ = true;
      PortSimCut(kTapA);
      PortSimCut(kTapC);
    }
  }

  void Drive() {
    std::vector<Intervention> plan;
    uint32_t at = 0;
    while (!in_.Empty() && plan.size() < 64) {
      at += in_.U16() % 4096;
      plan.push_back({at, in_.Byte()});
    }
    const uint32_t start = PortTickCount();
    uint32_t late = 0;
    size_t next = 0;
    for (uint32_t round = 0; txBusy_ || rxBusy_; ++round) {
      for (; next < plan.size() && plan[next].round == round; ++next) late += Intervene(plan[next]);
      Round();
      // A receiver still asking for its first block has no deadline: it
      // asks until its host gives up, which this host does once the sender
      // has ended and a few requests went unanswered.
      if (!txBusy_ && rxBusy_ && !rxBlockSeen_ &&
          PortTickCount() - txEndedAt_ >
              3u * settings_.waitFactor * settings_.timeUnit + 2 * latency_ + 10 * stepMs_) {
        BLKABORT(kRx);
        rxBusy_ = false;
      }
      if (PortTickCount() - start > BoundMs() + late)
        fuzz::Fail("no end within " + std::to_string(BoundMs() + late) + " ms (sender state " +
                   std::to_string(BLKGETPARAMETER(kTx, BLK_QUERY_STATE)) + ", receiver state " +
                   std::to_string(BLKGETPARAMETER(kRx, BLK_QUERY_STATE)) + "); to receiver [" +
                   toRx_ + "] to sender [" + toTx_ + "]");
    }
  }

  // Answers the milliseconds by which the host came late.
  uint32_t Intervene(const Intervention &i) {
    switch (i.what % 4) {
      case 0:
        held_ = !held_;
        PortSimSetReady(kRx, held_ ? 0 : 1);
        return 0;
      case 1: {
        const uint32_t ms = 1 + (i.what >> 2) * 40u;  // up to about 2.5 s
        PortClockAdvance(ms);
        return ms;
      }
      case 2:
        if (i.what & 0x80) {
          BLKABORT(kTx);
          if (txBusy_) txEndedAt_ = PortTickCount();
          txBusy_ = false;
        } else {
          BLKABORT(kRx);
          rxBusy_ = false;
        }
        return 0;
      default:
        return 0;
    }
  }

  std::vector<uint8_t> Expected(const fuzz::WireFile &f) const {
    std::vector<uint8_t> b = f.bytes;
    if (!batch_) b.resize((b.size() + 127) / 128 * 128, static_cast<uint8_t>(settings_.padChar));
    return b;
  }

  void Judge() {
    const int32_t txCode = BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE);
    const int32_t rxCode = BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE);
    const bool forged = ForgedBlock(toRxBytes_, ncg_ != kNak, wire_->Sent()) ||
                        !Subsequence(repliesArrived_, repliesSent_);
    if (!TxDocumented(txCode, cut_)) fuzz::Fail("the sender ended with " + std::to_string(txCode));
    if (!RxDocumented(rxCode, cut_, forged, ncg_ == kStreamStart))
      fuzz::Fail("the receiver ended with " + std::to_string(rxCode));
    if (txCode == BLK_OK && !wire_->Complete())
      fuzz::Fail("the sender succeeded without every file on the wire");
    fuzz::Note("sender " + std::to_string(txCode) + ", receiver " + std::to_string(rxCode) +
               (forged ? ", forged by the line" : ""));
    if (forged) return;
    size_t exact = 0;
    for (const auto &[name, got] : fuzz::ReceivedFiles()) {
      const fuzz::WireFile *source = nullptr;
      for (const auto &f : files_)
        if (batch_ ? f.baseName == name : name == "got.bin") source = &f;
      if (source == nullptr) fuzz::Fail("the receiver wrote an unknown file " + name);
      const std::vector<uint8_t> want = Expected(*source);
      if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin()))
        fuzz::Fail(name + " is not a prefix of its source");
      if (got.size() == want.size()) ++exact;
    }
    if (txCode == BLK_OK && rxCode == BLK_OK && exact != files_.size())
      fuzz::Fail("both ends succeeded, " + std::to_string(exact) + " of " +
                 std::to_string(files_.size()) + " files arrived whole; to receiver [" + toRx_ +
                 "] to sender [" + toTx_ + "]");
  }

  fuzz::Input &in_;
  fuzz::BlockSettings settings_;
  bool oneK_ = false, batch_ = false;
  uint8_t ncg_ = 'C';
  std::vector<fuzz::WireFile> files_;
  uint32_t stepMs_ = 1, txCalls_ = 1, rxCalls_ = 1, latency_ = 0;
  int32_t baud_ = 0;
  int queue_ = 0;
  std::string toRx_, toTx_;
  bool txBusy_ = true, rxBusy_ = true, rxBlockSeen_ = false, held_ = false, cut_ = false;
  uint32_t txEndedAt_ = 0;
  std::unique_ptr<fuzz::SenderWire> wire_;
  std::vector<uint8_t> toRxBytes_, repliesSent_, repliesArrived_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  PairRun(in).Run();
  return 0;
}
