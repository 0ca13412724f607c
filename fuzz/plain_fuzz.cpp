// Fuzz target: the plain-text engine's send and capture, fed arbitrary
// bytes from the far end (flow-control bytes, CAN, text, end bytes) through
// a simulated cable on the simulated clock.
//
// Input: four bytes of mode and settings, for a send two bytes of file size
// and one of contents, then the line script of fuzz_input.h (bytes from the
// far end, silences, a cut, host aborts and restarts).
//
// Findings besides the sanitizers':
// - a send puts on the line a prefix of the file and its end byte, then at
//   most the CAN bytes of a failure; one that reports its end put out all
//   of them, exactly once;
// - a capture's file is a prefix of what arrived up to the first end byte
//   or CAN; one that reports its end holds all of it;
// - a capture ends on silence only after the documented silence, and within
//   a bound after it; a send not held by XOFF ends within a bound;
// - message lines are at most 80 characters; only documented codes; no file
//   outside the scratch folders; no descriptor left open after PLNABORT.
#include <plnxfer.h>
#include <portsvc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_line.h"
#include "fuzz_scratch.h"
#include "fuzz_setup.h"
#include "test_files.h"  // PatternBytes

namespace {

using fuzz::Event;
using fuzz::EventKind;

constexpr int16_t kEngine = 0;
constexpr int16_t kHarness = 1;
constexpr uint8_t kXon = 0x11, kCan = 0x18;
constexpr uint32_t kMaxRounds = 200000;

const int16_t kQueues[] = {PORTSVC_RX_QUEUE_SIZE, 1024, 256, 128};
const uint32_t kStepsMs[] = {1, 1, 5, 20};

// A send also ends when the far end sends five CANs in a row.
bool Documented(int16_t code, bool cut, bool send) {
  return code == PLN_OK || code == PLN_ERR_CANNOT_OPEN || code == PLN_ERR_DISK_IO ||
         (cut && code == PORT_ERR_HARDWARE) || (send && code == PLN_ERR_CANCELLED);
}

class PlainRun : public fuzz::ScriptRun {
 public:
  explicit PlainRun(fuzz::Input &in) : ScriptRun(in, kHarness, kMaxRounds) {
    const uint8_t mode = in.Byte();
    send_ = in.Bit(mode, 0);
    flow_ = in.Bit(mode, 1);
    echo_ = in.Bit(mode, 2);
    queue_ = kQueues[(mode >> 3) & 3];
    endChar_ = in.Byte();
    const uint8_t timing = in.Byte();
    charDelay_ = timing & 3;
    firstWait_ = timing & 3;
    idleWait_ = (timing >> 2) & 3;
    stepMs_ = kStepsMs[(timing >> 4) & 3];
    calls_ = 1 + (timing >> 6) % 3;
    if (send_) {
      const size_t size = in.U16() % 3000;
      file_ = xfer_test::PatternBytes(size, in.Byte());
    }
  }

  void Run() {
    fuzz::Scratch &scratch = fuzz::Scratch::Get();
    scratch.Clear();
    PLNABORT();
    const size_t fds = fuzz::OpenDescriptors();
    source_ = scratch.WriteSource("text.txt", file_);
    capture_ = scratch.Recv() + "/capture.txt";
    PortClockSimulate(0x7FFFF000u);
    fuzz::OpenCable(kEngine, kHarness, "rxq=" + std::to_string(queue_), "", 0);
    PLNINIT(kEngine, queue_, flow_);
    Lines();
    Start();

    Play();
    if (flow_ && send_) fuzz::SendAll(kHarness, {kXon});  // nothing holds the send for ever
    Silence();
    Settle();
    fuzz::Note(std::string(send_ ? "send" : "capture") + " code " +
               std::to_string(PLNGETPARAMETER(PLN_QUERY_LAST_CODE)) +
               (reported_ ? ", reported " + std::to_string(reportedCount_) + " bytes" : ""));

    PLNABORT();
    Lines();
    PortClose(kEngine);
    PortClose(kHarness);
    fuzz::CheckLeftovers(fds, "PLNABORT");
  }

 private:
  void Start() {
    if (send_) {
      PLNSTARTTX(source_.c_str(), charDelay_, endChar_, echo_);
    } else {
      PLNSTARTRX(capture_.c_str(), endChar_, firstWait_, idleWait_, echo_);
    }
    running_ = true;
    decided_ = false;
    reported_ = false;
    sent_.clear();
    arrived_.clear();
    startTick_ = PortTickCount();
    lastArrival_ = startTick_;
    if (!send_) {
      // The capture clears the receive queue and creates its file before
      // it takes anything.
      Step();
      Step();
    }
  }

  // Drains the message queue; notes the end lines.
  void Lines() {
    char line[81];
    while (PLNGETMESSAGE(line, sizeof line) == 1) {
      if (std::strlen(line) > 80) fuzz::Fail("a message line of more than 80 characters");
      long count = 0;
      if (std::sscanf(line, "*** %ld bytes", &count) == 1 &&
          (std::strstr(line, "transmitted") != nullptr ||
           std::strstr(line, "received") != nullptr)) {
        reported_ = true;
        reportedCount_ = count;
      }
    }
  }

  void Step() {
    if (!running_) return;
    const int16_t answer = PLNDRIVER();
    Lines();
    const int16_t state = PLNGETPARAMETER(PLN_QUERY_STATE);
    if (state == PLN_STATE_RECV_END && !decided_) {
      // The capture has decided to end: what arrives from now on is not
      // taken.
      decided_ = true;
      endTick_ = PortTickCount();
    }
    if (state == PLN_STATE_IDLE) {
      running_ = false;
      const int16_t code = PLNGETPARAMETER(PLN_QUERY_LAST_CODE);
      if (!Documented(code, cut_, send_))
        fuzz::Fail("the transfer ended with " + std::to_string(code));
      if ((answer == PLN_DRIVER_IDLE) != (code != PLN_OK))
        fuzz::Fail("PLNDRIVER's answer does not fit the code " + std::to_string(code));
      if (reported_) CheckReportedEnd();
    }
  }

  void Round() override {
    for (uint32_t i = 0; i < calls_; ++i) Step();
    PortClockAdvance(stepMs_);
    fuzz::Pump({kEngine, kHarness});
    fuzz::TakeAll(kHarness, sent_);
    ++rounds_;
  }

  void Apply(const Event &e) override {
    switch (e.kind) {
      case EventKind::kSend:
        fuzz::SendAll(kHarness, e.bytes);
        injected_ += e.bytes.size();
        if (running_ && !decided_ && !cut_ && !e.bytes.empty()) {
          arrived_.insert(arrived_.end(), e.bytes.begin(), e.bytes.end());
          lastArrival_ = PortTickCount();
        }
        Round();
        return;
      case EventKind::kWait:
        Wait(e.rounds);
        return;
      case EventKind::kHold:
        return;
      case EventKind::kCut:
        Cut();
        return;
      case EventKind::kAbort:
        PLNABORT();
        Lines();
        Settle();
        running_ = false;
        return;
      case EventKind::kRestart:
        if (running_) {
          PLNABORT();
          Lines();
          Settle();
        }
        Start();
        return;
    }
  }

  // The far end falls silent: the transfer must end within its longest
  // wait once it takes nothing more.
  void Silence() {
    // A burst takes its pause and up to four rounds (burst, pause, XON
    // wait, file read).
    const uint32_t bursts = static_cast<uint32_t>(file_.size() / 32 + file_.size() / 512 + 4);
    // A send takes the far end's bytes one per call while it waits for XON
    // (or one per burst), and the queue refills from the wire as it does:
    // each byte sent to it may cost a round.
    const uint32_t longest =
        send_ ? bursts * (static_cast<uint32_t>(charDelay_) * 32 + 4 * stepMs_) +
                    static_cast<uint32_t>(injected_ + 1) * stepMs_ + 100
              : static_cast<uint32_t>(std::max(firstWait_, idleWait_)) * 1000 + 4 * stepMs_ + 10;
    RunWhileTaking(longest, [] { return PortRxCount(kEngine); });
    if (running_)
      fuzz::Fail("still running (state " + std::to_string(PLNGETPARAMETER(PLN_QUERY_STATE)) + ") " +
                 std::to_string(longest) + " ms after the far end fell silent");
  }

  // What a capture kept: up to the first end byte or CAN of what arrived.
  std::vector<uint8_t> Kept() const {
    auto stop = std::find_if(arrived_.begin(), arrived_.end(),
                             [this](uint8_t b) { return b == endChar_ || b == kCan; });
    return std::vector<uint8_t>(arrived_.begin(), stop);
  }

  std::vector<uint8_t> Wanted() const {
    std::vector<uint8_t> w = file_;
    if (endChar_ != 0) w.push_back(endChar_);
    return w;
  }

  // The transfer reported its end: all of it went out or was kept.
  void CheckReportedEnd() {
    if (send_) {
      fuzz::Pump({kEngine, kHarness});
      fuzz::TakeAll(kHarness, sent_);
      // (The end byte's result is not looked at: after a cut it may be lost.)
      if (sent_ != Wanted() && !(cut_ && sent_ == file_))
        fuzz::Fail("a completed send put other bytes on the line");
      if (reportedCount_ != static_cast<long>(file_.size()))
        fuzz::Fail("a send reported " + std::to_string(reportedCount_) + " bytes");
      return;
    }
    std::vector<uint8_t> got;
    fuzz::ReadFileBytes(capture_, &got);
    const std::vector<uint8_t> kept = Kept();
    const bool byEnd = kept.size() < arrived_.size();
    if (got != kept)
      fuzz::Fail("a completed capture holds " + std::to_string(got.size()) + " bytes of " +
                 std::to_string(kept.size()));
    if (reportedCount_ != static_cast<long>(got.size()))
      fuzz::Fail("a capture reported " + std::to_string(reportedCount_) + " bytes");
    if (!byEnd) {
      // Ended by silence: only after the documented silence.
      const uint32_t limit = (arrived_.empty() ? firstWait_ : idleWait_) * 1000u;
      const uint32_t since = arrived_.empty() ? startTick_ : lastArrival_;
      if (endTick_ - since <= limit)
        fuzz::Fail("a capture ended after " + std::to_string(endTick_ - since) +
                   " ms of silence, not more than " + std::to_string(limit));
    }
  }

  // After a transfer that did not report its end (aborted, failed, or
  // stopped by CAN): what it did is a prefix of what it would have done.
  void Settle() {
    fuzz::Pump({kEngine, kHarness});
    fuzz::TakeAll(kHarness, sent_);
    if (send_) {
      const std::vector<uint8_t> want = Wanted();
      size_t k = 0;
      while (k < sent_.size() && k < want.size() && sent_[k] == want[k]) ++k;
      for (size_t i = k; i < sent_.size(); ++i)
        if (sent_[i] != kCan) fuzz::Fail("a send put a byte on the line out of order");
      return;
    }
    std::vector<uint8_t> got;
    fuzz::ReadFileBytes(capture_, &got);
    const std::vector<uint8_t> kept = Kept();
    if (got.size() > kept.size() || !std::equal(got.begin(), got.end(), kept.begin()))
      fuzz::Fail("a capture's file is not a prefix of what arrived");
  }

  bool send_ = false, flow_ = false, echo_ = false;
  int16_t queue_ = PORTSVC_RX_QUEUE_SIZE;
  uint8_t endChar_ = 0;
  int16_t charDelay_ = 0, firstWait_ = 0, idleWait_ = 0;
  std::vector<uint8_t> file_;
  std::string source_, capture_;
  bool decided_ = false, reported_ = false;
  long reportedCount_ = 0;
  size_t injected_ = 0;  // bytes the far end sent
  uint32_t startTick_ = 0, lastArrival_ = 0, endTick_ = 0;
  std::vector<uint8_t> sent_, arrived_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  PlainRun(in).Run();
  return 0;
}
