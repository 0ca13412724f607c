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
#include "fuzz_setup.h"
#include "zm_script.h"
#include "zm_setup.h"

namespace {

using zmfuzz::kEngine;
using zmfuzz::kHarness;
constexpr uint32_t kTimeoutMs = 500;
constexpr uint32_t kStartupMs = 2000;
constexpr int kRetries = 3;
// Silence after which any receive must have ended: every wait repeated to
// its limit, with room to spare.
constexpr uint32_t kQuietBoundMs = kStartupMs + (kRetries + 2) * kTimeoutMs * 4;
const char kPart[] = "planted.part";
constexpr size_t kPartSize = 100;

bool Documented(int64_t code) {
  return zmfuzz::EndDocumented(code) || code == ZM_ERR_BAD_NAME || code == ZM_ERR_CANNOT_OPEN ||
         code == ZM_ERR_TOO_LARGE || code == ZM_ERR_DISK_WRITE;
}

// What the receiver puts on the line is not looked at.
void Discard() {
  uint8_t sink[4096];
  while (PortReadBlock(kHarness, sink, sizeof sink) > 0) {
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

  zmfuzz::OpenEngine("sim://zmrx", {kTimeoutMs, kStartupMs, kRetries});
  ZMSETDIRECTORY(kEngine, scratch.Recv().c_str());
  ZMSETPARAMETER(kEngine, ZM_SET_ESCCTL, settings & 1);
  ZMSETPARAMETER(kEngine, ZM_SET_CRC32, (settings >> 1) & 1);
  ZMSETPARAMETER(kEngine, ZM_SET_RX_BUFFER, (settings & 4) != 0 ? 1024 : 0);
  ZMSETPARAMETER(kEngine, ZM_SET_RESUME, resume ? 1 : 0);
  ZMSTARTRX(kEngine);

  zm::Escaper escaper((settings & 16) != 0);
  size_t fed = 0;
  while (!in.Done() && ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) != ZM_ROLE_IDLE) {
    const zmfuzz::Step s = zmfuzz::Next(in, escaper);
    if (!s.bytes.empty())
      PortWriteBlock(kHarness, s.bytes.data(), static_cast<int16_t>(s.bytes.size()));
    fed += s.bytes.size();
    zmfuzz::Drive(s.silenceMs + 2, Discard);
  }
  const int64_t code = zmfuzz::EndAfterSilence(kQuietBoundMs, "receive", Discard, Documented);

  size_t written = 0;
  for (const auto &[name, bytes] : fuzz::ReceivedFiles()) written += bytes.size();
  if (written > fed + (resume ? kPartSize : 0)) fuzz::Fail("more bytes written than arrived");
  fuzz::CheckLeftovers(descriptors, "ZMRELEASE");
  fuzz::Note("ended with " + std::to_string(code));
  return 0;
}
