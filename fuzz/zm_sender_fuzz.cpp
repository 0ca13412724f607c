// Fuzz target: the ZMODEM sender of two files fed the far end's
// operations of zm_script.h (ZRINIT with any flags, ZRPOS anywhere, ZCRC,
// ZACK, ZSKIP, ZNAK, damage, silences, the abort) on the simulated clock.
//
// Input: one byte of settings (window, ESCCTL, CRC-32, subpacket size),
// two bytes of each file's size, then the far end's operations.
//
// Findings besides the sanitizers':
// - every data subpacket on the wire holds the current file's bytes at the
//   offset its frame began at, and no frame begins past the file's end;
// - after the line falls silent the send ends within its longest wait;
// - it ends only with a code it documents;
// - after ZMRELEASE no descriptor is left open.
#include <portsvc.h>
#include <zmxfer.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame_reader.h"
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
constexpr uint32_t kQuietBoundMs = 2 * kStartupMs + (kRetries + 2) * kTimeoutMs * 6;

bool Documented(int64_t code) {
  return zmfuzz::EndDocumented(code) || code == ZM_ERR_SKIPPED || code == ZM_ERR_PROTOCOL;
}

// Reads what the sender put on the line and checks its data against the
// files.
class WireCheck {
 public:
  WireCheck(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) : files_{a, b} {}

  // The far end is about to say something: the sender may leave the frame
  // under way for a new one (after ZRPOS, ZSKIP...) without ending it, as
  // the receiver that asked hunts for the next header. So does the check.
  void Hunt() { reader_.Hunt(); }

  void Take() {
    uint8_t buf[4096];
    int16_t n;
    while ((n = PortReadBlock(kHarness, buf, sizeof buf)) > 0)
      for (int16_t i = 0; i < n; ++i) Feed(buf[i]);
  }

 private:
  void Feed(uint8_t c) {
    const zm::Got g = reader_.Feed(c);
    if (g == zm::Got::kHeader) {
      const zm::Header &h = reader_.header();
      if (h.type == zm::Frame::kFile) {
        reader_.ExpectData();
        inFile_ = true;
      } else if (h.type == zm::Frame::kData) {
        if (current_ < 0) fuzz::Fail("ZDATA before any ZFILE");
        offset_ = h.Position();
        if (offset_ > files_[current_].size()) fuzz::Fail("a frame begins past the file's end");
        reader_.ExpectData();
        inFile_ = false;
      }
    } else if (g == zm::Got::kBadSubpacket) {
      // A ZRPOS cuts the frame under way short: the rest of it went with
      // the transmit queue, and the new frame's header was read as data.
      reader_.Hunt();
    } else if (g == zm::Got::kSubpacket) {
      if (inFile_) {
        const std::string name(reinterpret_cast<const char *>(reader_.data()));
        current_ = name == "a" ? 0 : name == "b" ? 1 : -1;
        if (current_ < 0) fuzz::Fail("a ZFILE for no file sent: " + name);
        inFile_ = false;
        return;
      }
      const std::vector<uint8_t> &f = files_[current_];
      const auto n = static_cast<size_t>(reader_.length());
      if (offset_ + n > f.size() ||
          !std::equal(reader_.data(), reader_.data() + n, f.begin() + static_cast<long>(offset_)))
        fuzz::Fail("subpacket bytes differ from the file at their offset");
      offset_ += n;
    }
  }

  std::vector<uint8_t> files_[2];
  zm::FrameReader reader_;
  int current_ = -1;
  bool inFile_ = false;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Scratch &scratch = fuzz::Scratch::Get();
  scratch.Clear();
  zmfuzz::Reader in{data, size};
  const uint8_t settings = in.Byte();
  std::vector<uint8_t> files[2];
  for (auto &f : files) {
    const size_t n = in.Byte() | (in.Byte() & 0x3F) << 8;
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  }
  const std::string a = scratch.WriteSource("a", files[0]);
  const std::string b = scratch.WriteSource("b", files[1]);
  const size_t descriptors = fuzz::OpenDescriptors();

  zmfuzz::OpenEngine("sim://zmtx", {kTimeoutMs, kStartupMs, kRetries});
  ZMSETPARAMETER(kEngine, ZM_SET_WINDOW, (settings & 1) != 0 ? 1024 : 0);
  ZMSETPARAMETER(kEngine, ZM_SET_ESCCTL, (settings >> 1) & 1);
  ZMSETPARAMETER(kEngine, ZM_SET_CRC32, (settings >> 2) & 1);
  ZMSETPARAMETER(kEngine, ZM_SET_SUBPACKET, (settings & 8) != 0 ? 64 : 1024);
  ZMSTARTTX(kEngine);
  ZMADDFILE(kEngine, a.c_str(), nullptr);
  ZMADDFILE(kEngine, b.c_str(), nullptr);
  ZMENDBATCH(kEngine);

  WireCheck wire(files[0], files[1]);
  zm::Escaper escaper;
  auto take = [&wire] { wire.Take(); };
  while (!in.Done() && ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) != ZM_ROLE_IDLE) {
    const zmfuzz::Step s = zmfuzz::Next(in, escaper);
    if (!s.bytes.empty()) {
      wire.Hunt();
      PortWriteBlock(kHarness, s.bytes.data(), static_cast<int16_t>(s.bytes.size()));
    }
    zmfuzz::Drive(s.silenceMs + 2, take);
  }
  const int64_t code = zmfuzz::EndAfterSilence(kQuietBoundMs, "send", take, Documented);
  fuzz::CheckLeftovers(descriptors, "ZMRELEASE");
  fuzz::Note("ended with " + std::to_string(code));
  return 0;
}
