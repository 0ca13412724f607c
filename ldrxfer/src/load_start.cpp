// LDRSTART: checks what a load needs, takes the file's size and CRC-32,
// and begins with the prompt.
#include <cstdint>
#include <cstring>
#include <vector>

#include "blkxfer.h"
#include "crc32.h"
#include "file_calls.h"
#include "ldrxfer.h"
#include "load_control.h"
#include "portsvc.h"
#include "steps.h"

namespace {

constexpr int32_t kChunk = 65536;
constexpr uint8_t kPadChar = 0x1A;  // the block engine's pad character
constexpr int64_t kPadWindow = 1024;

// Size, CRC-32 and trailing pad of the file at path; false when it cannot
// be read whole. OpenToSend opens only a regular file.
bool ReadFile(const char *path, int64_t &size, uint32_t &crc, int64_t &trailingPad) {
  const int fd = common::OpenToSend(path);
  if (fd < 0) return false;
  bool ok = true;
  ldr::Crc32 c;
  std::vector<uint8_t> buffer(kChunk);
  size = 0;
  trailingPad = 0;
  while (ok) {
    const int32_t n = common::ReadFull(fd, buffer.data(), kChunk);
    if (n < 0) ok = false;
    if (n <= 0) break;
    c.add(buffer.data(), static_cast<size_t>(n));
    size += n;
    for (int32_t i = 0; i < n; ++i)
      trailingPad = buffer[static_cast<size_t>(i)] == kPadChar ? trailingPad + 1 : 0;
  }
  common::CloseDescriptor(fd);
  crc = c.value();
  if (trailingPad > kPadWindow) trailingPad = kPadWindow;
  return ok;
}

}  // namespace

extern "C" int16_t LDRSTART(int16_t port, const char *fileName) {
  ldr::LoadControl *lc = ldr::ControlOf(port);
  if (lc == nullptr) return LDR_ERR_PORT_RANGE;
  if (lc->running) return LDR_ERR_BUSY;
  const ldr::LoadSettings &s = lc->settings;
  if (s.loadBaud > 0 && s.loadBaud != s.consoleBaud && s.device.empty()) return LDR_ERR_BAD_OPTION;
  const int16_t line = PortRxCount(port);
  if (line < 0 && line != PORT_ERR_HARDWARE) return line;
  if (BLKGETPARAMETER(port, BLK_QUERY_STATE) == BLK_ERR_PORT_RANGE) return BLK_ERR_PORT_RANGE;
  int64_t size = 0;
  uint32_t crc = 0;
  int64_t pad = 0;
  if (fileName == nullptr || *fileName == '\0' || !ReadFile(fileName, size, crc, pad))
    return LDR_ERR_CANNOT_OPEN;
  // The block engine takes a batch as a list of names joined by commas.
  if (s.protocol == LDR_PROTOCOL_YMODEM && std::strchr(fileName, ',') != nullptr)
    return LDR_ERR_BAD_OPTION;
  if (size > INT32_MAX) return LDR_ERR_FILE_TOO_LARGE;
  if (size == 0 && s.protocol == LDR_PROTOCOL_XMODEM) return LDR_ERR_FILE_EMPTY;

  // A fresh load: the settings stay, the records of the last one go.
  ldr::LoadControl fresh;
  fresh.settings = lc->settings;
  *lc = fresh;
  lc->fileName = fileName;
  lc->fileSize = size;
  lc->fileCrc = crc;
  lc->trailingPad = pad;
  lc->startTick = PortTickCount();
  lc->lastByteTick = lc->startTick;
  lc->running = true;
  ldr::Enter(*lc, LDR_STEP_PROMPT);
  return LDR_OK;
}
