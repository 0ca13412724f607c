// Fuzz target: the block engine's receiver in every mode (checksum or
// CRC-16, single file or batch, named by the host or by the sender) fed
// arbitrary line bytes through a simulated cable on the simulated clock.
//
// Input: three bytes of mode and timing, then the line script of
// fuzz_input.h (bytes from the sender's side, silences, holds of the
// receiver's replies, a cut, host aborts and restarts).
//
// Findings besides the sanitizers':
// - once a block has begun (a deadline is armed), the receive ends within
//   its longest wait after the line falls silent; before that it goes on
//   prompting with its start character;
// - it ends only with a code it documents;
// - it writes only regular files inside the receive folder, and no more
//   bytes than the line brought; a single-file receive writes whole blocks;
// - after BLKRELEASE no descriptor is left open.
#include <blkxfer.h>
#include <portsvc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_line.h"
#include "fuzz_scratch.h"
#include "fuzz_setup.h"

namespace {

using fuzz::Event;
using fuzz::EventKind;

constexpr int16_t kEngine = 0;
constexpr int16_t kHarness = 1;
constexpr uint8_t kNak = 0x15;
constexpr uint32_t kMaxRounds = 300000;

const int16_t kTimeUnits[] = {10, 30, 100, 300};
const uint32_t kStepsMs[] = {1, 1, 2, 5};
const int kQueues[] = {0, 64, 1029, 2048};  // 0: the port's default
const uint32_t kClockStarts[] = {1000, 0xFFFFFF00u, 0x7FFFFFF0u, 0};

bool Documented(int32_t code, bool cut) {
  return fuzz::BlockEndDocumented(code, cut) || code == BLK_ERR_CANNOT_OPEN ||
         code == BLK_ERR_BAD_PACKET_NUMBER;
}

class ReceiverRun : public fuzz::ScriptRun {
 public:
  explicit ReceiverRun(fuzz::Input &in) : ScriptRun(in, kHarness, kMaxRounds) {
    const uint8_t mode = in.Byte();
    ncg_ = in.Bit(mode, 0) ? 'C' : kNak;
    batch_ = in.Bit(mode, 1);
    named_ = in.Bit(mode, 2);
    if (in.Bit(mode, 3)) ncg_ = in.Byte();  // any start character at all
    settings_.debug = static_cast<int16_t>((mode >> 4) & 3);
    const uint8_t timing = in.Byte();
    settings_.timeUnit = kTimeUnits[timing & 3];
    settings_.waitFactor = static_cast<int16_t>(1 + (timing >> 2) % 10);
    const uint8_t host = in.Byte();
    stepMs_ = kStepsMs[host & 3];
    calls_ = 1 + (host >> 2) % 3;
    queue_ = kQueues[(host >> 4) & 3];
    clockStart_ = kClockStarts[(host >> 6) & 3];
  }

  void Run() {
    fuzz::Scratch &scratch = fuzz::Scratch::Get();
    scratch.Clear();
    const size_t fds = fuzz::OpenDescriptors();
    PortClockSimulate(clockStart_);
    fuzz::OpenCable(kEngine, kHarness, queue_ ? "rxq=" + std::to_string(queue_) : "", "", 0);
    if (BLKACQUIRE(0, 1) != BLK_OK) fuzz::Fail("BLKACQUIRE");
    settings_.Apply();
    if (BLKSETDIRECTORY(kEngine, scratch.Recv().c_str()) != BLK_OK) fuzz::Fail("BLKSETDIRECTORY");
    Start();

    Play();
    Silence();

    CheckFiles();
    fuzz::Note("receiver code " + std::to_string(BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE)) +
               ", files done " + std::to_string(BLKGETPARAMETER(kEngine, BLK_QUERY_FILES_DONE)) +
               ", " + std::to_string(lineBytes_) + " bytes sent to it");
    BLKRELEASE();
    PortClose(kEngine);
    PortClose(kHarness);
    fuzz::CheckLeftovers(fds, "BLKRELEASE");
  }

 private:
  void Start() {
    if (BLKSTARTRX(kEngine, named_ ? "host.bin" : nullptr, ncg_, batch_) != 1)
      fuzz::Fail("BLKSTARTRX");
    running_ = true;
    blockSeen_ = false;
  }

  void Ended(int32_t code) {
    running_ = false;
    if (!Documented(code, cut_)) fuzz::Fail("the receive ended with " + std::to_string(code));
  }

  // One round: the driver calls of one host turn, then the clock moves.
  void Round() override {
    for (uint32_t i = 0; i < calls_ && running_; ++i) {
      const int16_t answer = BLKDRIVER(kEngine);
      if (answer >= BLK_STATE_RX_ARM_BLOCK && answer <= BLK_STATE_RX_LAST) blockSeen_ = true;
      if (fuzz::BlockEnded(answer)) Ended(BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE));
    }
    fuzz::DrainLog(kEngine, [](const char *) {});
    PortClockAdvance(stepMs_);
    fuzz::Pump({kEngine, kHarness});
    fuzz::TakeAll(kHarness, fromEngine_);
    ++rounds_;
  }

  void Apply(const Event &e) override {
    switch (e.kind) {
      case EventKind::kSend:
        fuzz::SendAll(kHarness, e.bytes);
        lineBytes_ += e.bytes.size();
        Round();
        return;
      case EventKind::kWait:
        Wait(e.rounds);
        return;
      case EventKind::kHold:
        held_ = !held_;
        PortSimSetReady(kEngine, held_ ? 0 : 1);
        return;
      case EventKind::kCut:
        Cut();
        return;
      case EventKind::kAbort:
        BLKABORT(kEngine);
        if (BLKGETPARAMETER(kEngine, BLK_QUERY_LAST_CODE) != BLK_ERR_ABORTED)
          fuzz::Fail("BLKABORT did not record -318");
        running_ = false;
        return;
      case EventKind::kRestart:
        Start();
        return;
    }
  }

  // The line falls silent. A receive whose block has begun (or whose line
  // is cut) must end within its longest wait once it takes nothing more
  // (bytes that waited on the wire for room in a small queue still count as
  // arriving); one still waiting for its first block must keep asking.
  void Silence() {
    const uint32_t longest = static_cast<uint32_t>(std::max<int16_t>(6, settings_.waitFactor)) *
                                 static_cast<uint32_t>(settings_.timeUnit) +
                             4 * stepMs_ + 10;
    auto progress = [] {
      return std::make_pair(BLKGETPARAMETER(kEngine, BLK_QUERY_RX_TOTAL), PortRxCount(kEngine));
    };
    RunWhileTaking(longest, progress);
    if (!running_) return;
    const int32_t state = BLKGETPARAMETER(kEngine, BLK_QUERY_STATE);
    if (blockSeen_ || cut_)
      fuzz::Fail("the receive still runs (state " + std::to_string(state) + ") " +
                 std::to_string(longest) + " ms after it last took a byte");
    if (state != BLK_STATE_RX_SEND_START && state != BLK_STATE_RX_AWAIT_LEAD)
      fuzz::Fail("a receive without a block sits in state " + std::to_string(state));
    const size_t before = fromEngine_.size();
    const uint32_t interval =
        static_cast<uint32_t>(settings_.waitFactor) * static_cast<uint32_t>(settings_.timeUnit);
    for (uint32_t waited = 0; running_ && waited <= 2 * interval + 4 * stepMs_; waited += stepMs_)
      Round();
    if (running_ && std::count(fromEngine_.begin() + static_cast<std::ptrdiff_t>(before),
                               fromEngine_.end(), ncg_) < 1)
      fuzz::Fail("a receive waiting for its first block stopped asking for it");
  }

  void CheckFiles() const {
    size_t total = 0;
    for (const auto &[name, bytes] : fuzz::ReceivedFiles()) {
      total += bytes.size();
      if (!batch_ && bytes.size() % 128 != 0)
        fuzz::Fail("a single-file receive wrote " + std::to_string(bytes.size()) + " bytes");
    }
    if (total > lineBytes_)
      fuzz::Fail("the receive wrote " + std::to_string(total) + " bytes of " +
                 std::to_string(lineBytes_) + " on the line");
  }

  fuzz::BlockSettings settings_;
  uint8_t ncg_ = 'C';
  bool batch_ = false, named_ = false;
  uint32_t clockStart_ = 1000;
  int queue_ = 0;
  bool blockSeen_ = false, held_ = false;
  size_t lineBytes_ = 0;
  std::vector<uint8_t> fromEngine_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  ReceiverRun(in).Run();
  return 0;
}
