// Fuzz target: the block engine's sender (XMODEM, XMODEM-1K, YMODEM batch)
// fed arbitrary replies through a simulated cable on the simulated clock.
//
// Input: four bytes of mode, files and settings, one byte per file for its
// size and contents, then the line script of fuzz_input.h (replies from the
// receiver's side, silences, a cut, host aborts and restarts).
//
// Findings besides the sanitizers':
// - every byte the sender puts on the wire is what the protocol allows at
//   that point (sender_wire.h): well-formed blocks carrying the files' bytes
//   in order, repeated unchanged, EOT only after the last block;
// - a success means every file went out whole;
// - once the replies stop, the send ends within its longest wait (the
//   start-up time, ten time units for a reply or for the EOTs) after the
//   last block that counted as sent;
// - it ends only with a code it documents, writes no file, and leaves no
//   descriptor open after BLKRELEASE.
#include <blkxfer.h>
#include <portsvc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_line.h"
#include "fuzz_scratch.h"
#include "fuzz_setup.h"
#include "sender_wire.h"
#include "test_files.h"  // PatternBytes

namespace {

using fuzz::Event;
using fuzz::EventKind;

constexpr int16_t kEngine = 0;
constexpr int16_t kHarness = 1;
constexpr uint32_t kMaxRounds = 300000;

const int16_t kTimeUnits[] = {10, 30, 100, 300};
const uint32_t kStepsMs[] = {1, 1, 2, 5};
const int16_t kMaxBursts[] = {1023, 1023, 128, 100, 7, 1};
const int16_t kBurstSleeps[] = {0, 0, 1, 3};
const size_t kSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 2048, 3000};

bool Documented(int32_t code, bool cut) {
  return fuzz::BlockEndDocumented(code, cut) || code == BLK_ERR_NO_START_CHAR ||
         code == BLK_ERR_DISK_READ || code == BLK_ERR_EOT_NOT_ACKED;
}

class SenderRun : public fuzz::ScriptRun {
 public:
  explicit SenderRun(fuzz::Input &in) : ScriptRun(in, kHarness, kMaxRounds) {
    const uint8_t mode = in.Byte();
    oneK_ = in.Bit(mode, 0);
    batch_ = in.Bit(mode, 1);
    const size_t count = batch_ ? (mode >> 2) % 4 : 1;            // a batch may be empty
    settings_.debug = static_cast<int16_t>(2 + in.Bit(mode, 4));  // the block lines are needed
    const uint8_t timing = in.Byte();
    settings_.timeUnit = kTimeUnits[timing & 3];
    settings_.startupSeconds = static_cast<int16_t>(1 + (timing >> 2) % 3);
    stepMs_ = kStepsMs[(timing >> 4) & 3];
    calls_ = 1 + (timing >> 6) % 3;
    const uint8_t bursts = in.Byte();
    settings_.maxBurst = kMaxBursts[bursts % 6];
    settings_.burstSleep = kBurstSleeps[(bursts >> 4) & 3];
    settings_.padChar = in.Byte();
    for (size_t i = 0; i < count; ++i) {
      const uint8_t f = in.Byte();
      const size_t size = kSizes[f % 10] + (f >> 7);
      files_.push_back({"f" + std::to_string(i) + ".bin",
                        xfer_test::PatternBytes(size, static_cast<uint32_t>(f + 31 * i))});
    }
  }

  void Run() {
    fuzz::Scratch &scratch = fuzz::Scratch::Get();
    scratch.Clear();
    for (const auto &f : files_) {
      const std::string path = scratch.WriteSource(f.baseName, f.bytes);
      list_ += (list_.empty() ? "" : ",") + path;
    }
    const size_t fds = fuzz::OpenDescriptors();
    PortClockSimulate(0xFFFFF000u);
    fuzz::OpenCable(kEngine, kHarness, "", "", 0);
    if (BLKACQUIRE(0, 1) != BLK_OK) fuzz::Fail("BLKACQUIRE");
    settings_.Apply();
    Start();

    Play();
    Silence();
    Finish();
    fuzz::Note("sender code " + std::to_string(code_) + (wire_->Complete() ? ", all sent" : ""));

    BLKRELEASE();
    PortClose(kEngine);
    PortClose(kHarness);
    fuzz::CheckLeftovers(fds, "BLKRELEASE");
  }

 private:
  void Start() {
    if (BLKSTARTTX(kEngine, list_.c_str(), oneK_, batch_) != 1) fuzz::Fail("BLKSTARTTX");
    wire_ = std::make_unique<fuzz::SenderWire>(files_, batch_, oneK_,
                                               static_cast<uint8_t>(settings_.padChar));
    running_ = true;
    code_ = 1;
  }

  // The transfer before a restart or at the end: what it sent must fit.
  void Finish() {
    Observe();
    if (!wire_->Error().empty()) fuzz::Fail("the sender's wire: " + wire_->Error());
    if (code_ == BLK_OK && (!wire_->Complete() || wire_->Unparsed() != 0))
      fuzz::Fail("the send succeeded without every file on the wire");
  }

  void Observe() {
    fuzz::DrainLog(kEngine, [this](const char *line) {
      if (std::strstr(line, "Sent packet") != nullptr)
        wire_->NoteTransmission(std::strstr(line, " CRC=") != nullptr);
    });
    std::vector<uint8_t> bytes;
    fuzz::TakeAll(kHarness, bytes);
    wire_->Feed(bytes);
    if (!wire_->Error().empty()) fuzz::Fail("the sender's wire: " + wire_->Error());
  }

  void Round() override {
    for (uint32_t i = 0; i < calls_ && running_; ++i) {
      const int16_t answer = BLKDRIVER(kEngine);
      if (fuzz::BlockEnded(answer)) {
        running_ = false;
        code_ = BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE);
        if (!Documented(code_, cut_)) fuzz::Fail("the send ended with " + std::to_string(code_));
      }
    }
    PortClockAdvance(stepMs_);
    fuzz::Pump({kEngine, kHarness});
    Observe();
    ++rounds_;
  }

  void Apply(const Event &e) override {
    switch (e.kind) {
      case EventKind::kSend:
        fuzz::SendAll(kHarness, e.bytes);
        Round();
        return;
      case EventKind::kWait:
        Wait(e.rounds);
        return;
      case EventKind::kHold:  // the sender never asks whether it may send
        return;
      case EventKind::kCut:
        Cut();
        return;
      case EventKind::kAbort:
        BLKABORT(kEngine);
        running_ = false;
        code_ = BLK_ERR_ABORTED;
        return;
      case EventKind::kRestart:
        Finish();
        Start();
        return;
    }
  }

  // The replies stop. Once the sender has taken what waits for it, it must
  // end within its longest wait.
  void Silence() {
    const uint32_t tu = static_cast<uint32_t>(settings_.timeUnit);
    const uint32_t bursts = (1024 / static_cast<uint32_t>(settings_.maxBurst) + 1) *
                            (static_cast<uint32_t>(settings_.burstSleep) + stepMs_);
    const uint32_t longest =
        std::max<uint32_t>(static_cast<uint32_t>(settings_.startupSeconds) * 1000, 11 * tu) +
        bursts + tu / 4 + 10 * stepMs_ + 20;
    // A block that counts as sent is progress too: a streaming sender (one
    // asked with 'G') sends the rest of its file without any reply.
    auto progress = [] {
      return std::make_tuple(PortRxCount(kEngine), BLKGETPARAMETER(kEngine, BLK_QUERY_FILE_BYTES),
                             BLKGETPARAMETER(kEngine, BLK_QUERY_FILES_DONE));
    };
    RunWhileTaking(longest, progress);
    if (running_)
      fuzz::Fail("the send still runs (state " +
                 std::to_string(BLKGETPARAMETER(kEngine, BLK_QUERY_STATE)) + ") " +
                 std::to_string(longest) + " ms after the replies stopped");
  }

  fuzz::BlockSettings settings_;
  bool oneK_ = false, batch_ = false;
  std::vector<fuzz::WireFile> files_;
  std::string list_;
  int32_t code_ = 1;
  std::unique_ptr<fuzz::SenderWire> wire_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  SenderRun(in).Run();
  return 0;
}
