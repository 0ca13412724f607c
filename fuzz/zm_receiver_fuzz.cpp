// Fuzz target: the ZMODEM receiver fed the operations of zm_script.h
// (frames with good and bad check values, raw bytes, silences, the abort)
// through a simulated cable on the simulated clock.
//
// Input: one byte of settings (ESCCTL, CRC-32, a receiver buffer, resume
// with a planted NAME.part), then the far end's operations.
//
// Findings besides the sanitizers':
// - after the line falls silent the receive ends within its longest wait;
// - it ends only with a code it documents;
// - it writes only regular files inside the receive folder (fuzz_scratch.h),
//   and no more bytes than the line brought (besides a planted part);
// - after ZMRELEASE no descriptor is left open.
#include <portsvc.h>
#include <zmxfer.h>

#include <cstdint>
#include <string>

#include "fuzz_scratch.h"
#include "zm_script.h"

namespace {

constexpr int16_t kEngine = 0;
constexpr int16_t kHarness = 1;
constexpr uint32_t kTimeoutMs = 500;
constexpr uint32_t kStartupMs = 2000;
constexpr int kRetries = 3;
// Silence after which any receive must have ended: every wait repeated to
// its limit, with room to spare.
constexpr uint32_t kQuietBoundMs = kStartupMs + (kRetries + 2) * kTimeoutMs * 4;
const char kPart[] = "planted.part";
constexpr size_t kPartSize = 100;

bool Documented(int64_t code) {
  switch (code) {
    case ZM_OK:
    case ZM_ERR_TIMED_OUT:
    case ZM_ERR_RETRY_LIMIT:
    case ZM_ERR_CANCELLED:
    case ZM_ERR_FILE_SHORT:
    case ZM_ERR_BAD_NAME:
    case ZM_ERR_COMMAND_REFUSED:
    case ZM_ERR_REMOTE_FILE:
    case ZM_ERR_CANNOT_OPEN:
    case ZM_ERR_TOO_LARGE:
    case ZM_ERR_DISK_WRITE:
    case ZM_ERR_DISK_READ:
      return true;
    default:
      return false;
  }
}

// Moves the clock ms forward a millisecond at a time, driving the engine.
void Drive(uint32_t ms) {
  for (uint32_t i = 0; i <= ms; ++i) {
    ZMDRIVER(kEngine);
    uint8_t sink[4096];
    while (PortReadBlock(kHarness, sink, sizeof sink) > 0) {
    }
    ZMEvent e;
    while (ZMGETEVENT(kEngine, &e) == 1) {
    }
    char line[81];
    while (ZMGETMESSAGE(kEngine, line, sizeof line) == 1) {
    }
    if (ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) == ZM_ROLE_IDLE) return;
    PortClockAdvance(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch &scratch = fuzz::Scratch::Get();
  scratch.Clear();
  const size_t descriptors = fuzz::OpenDescriptors();
  zmfuzz::Reader in{data, size};
  const uint8_t settings = in.Byte();
  const bool resume = (settings & 8) != 0;
  if (resume)
    fuzz::WriteFileBytes(scratch.Recv() + "/" + kPart, std::vector<uint8_t>(kPartSize, 'p'));

  PortClockSimulate(1000);
  if (PortOpen(kEngine, "sim://zmrx", 0) != 0 || PortOpen(kHarness, "sim://zmrx", 0) != 0)
    fuzz::Fail("cannot open the cable");
  ZMACQUIRE(kEngine, kEngine);
  ZMSETDIRECTORY(kEngine, scratch.Recv().c_str());
  ZMSETPARAMETER(kEngine, ZM_SET_ESCCTL, settings & 1);
  ZMSETPARAMETER(kEngine, ZM_SET_CRC32, (settings >> 1) & 1);
  ZMSETPARAMETER(kEngine, ZM_SET_RX_BUFFER, (settings & 4) != 0 ? 1024 : 0);
  ZMSETPARAMETER(kEngine, ZM_SET_RESUME, resume ? 1 : 0);
  ZMSETPARAMETER(kEngine, ZM_SET_TIMEOUT, kTimeoutMs);
  ZMSETPARAMETER(kEngine, ZM_SET_RETRIES, kRetries);
  ZMSETPARAMETER(kEngine, ZM_SET_STARTUP, kStartupMs);
  ZMSTARTRX(kEngine);

  zm::Escaper escaper((settings & 16) != 0);
  size_t fed = 0;
  while (!in.Done() && ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) != ZM_ROLE_IDLE) {
    const zmfuzz::Step s = zmfuzz::Next(in, escaper);
    if (!s.bytes.empty())
      PortWriteBlock(kHarness, s.bytes.data(), static_cast<int16_t>(s.bytes.size()));
    fed += s.bytes.size();
    Drive(s.silenceMs + 2);
  }
  Drive(kQuietBoundMs);
  if (ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) != ZM_ROLE_IDLE)
    fuzz::Fail("the receive did not end after the line fell silent");
  const int64_t code = ZMGETPARAMETER(kEngine, ZM_QUERY_LAST_CODE);
  if (!Documented(code)) fuzz::Fail("undocumented code " + std::to_string(code));
  ZMRELEASE();
  PortClose(kEngine);
  PortClose(kHarness);
  PortClockReal();

  size_t written = 0;
  for (const std::string &n : fuzz::Entries(scratch.Recv())) {
    if (n == "trap" || n == "sub") continue;
    std::vector<uint8_t> b;
    fuzz::ReadFileBytes(scratch.Recv() + "/" + n, &b);
    written += b.size();
  }
  if (written > fed + (resume ? kPartSize : 0)) fuzz::Fail("more bytes written than arrived");
  const std::string wrong = scratch.Check();
  if (!wrong.empty()) fuzz::Fail(wrong);
  if (fuzz::OpenDescriptors() != descriptors) fuzz::Fail("a descriptor was left open");
  fuzz::Note("ended with " + std::to_string(code));
  return 0;
}
