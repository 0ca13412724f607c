#include "block_transfer.h"

#include "blkxfer.h"

namespace ldr {
namespace {

constexpr int kCallsPerStep = 64;
constexpr int16_t kLogLine = 96;

// The one place where a load turns on the block engine's recovery (the
// settings are library-wide): a sender that resends a block on silence
// rides out a loader that misses a block's end. Builds against an engine
// without the setting simply go without.
void EnableBlockRecovery(int16_t port) {
#ifdef BLK_SET_RECOVERY
  BLKSETPARAMETER(port, BLK_SET_RECOVERY, 1);
#else
  (void)port;
#endif
}

// What shows that a driver call moved the transfer on.
struct Motion {
  int32_t rx, tx, state;
  bool operator==(const Motion &) const = default;
};

Motion MotionOf(int16_t port) {
  return {BLKGETPARAMETER(port, BLK_QUERY_RX_TOTAL), BLKGETPARAMETER(port, BLK_QUERY_TX_TOTAL),
          BLKGETPARAMETER(port, BLK_QUERY_STATE)};
}

}  // namespace

int16_t StartBlockTransfer(int16_t port, const LoadControl &lc) {
  EnableBlockRecovery(port);
  while (true) {  // an earlier transfer's lines are no part of this one
    char line[kLogLine];
    if (BLKGETMESSAGE(port, line, sizeof line) != 1) break;
  }
  const int16_t batch = lc.settings.protocol == LDR_PROTOCOL_YMODEM ? 1 : 0;
  const int16_t r = BLKSTARTTX(port, lc.fileName.c_str(), 1, batch);
  return r == 1 ? BLK_OK : r;
}

BlockProgress DriveBlockTransfer(int16_t port, LoadControl &lc, std::string &text) {
  for (int i = 0; i < kCallsPerStep; ++i) {
    const Motion before = MotionOf(port);
    const int16_t state = BLKDRIVER(port);
    const int32_t acked = BLKGETPARAMETER(port, BLK_QUERY_FILE_BYTES);
    if (acked > lc.bytesSent && BLKGETPARAMETER(port, BLK_QUERY_FILES_DONE) == 0)
      lc.bytesSent = acked;
    if (state == BLK_STATE_IDLE || state == BLK_ERR_TIMED_OUT) {
      const auto code = static_cast<int16_t>(BLKGETPARAMETER(port, BLK_QUERY_LAST_CODE));
      lc.blockCode = code;
      if (code == BLK_OK) {
        lc.bytesSent = lc.fileSize;
        return BlockProgress::kDone;
      }
      char line[kLogLine];
      while (BLKGETMESSAGE(port, line, sizeof line) == 1) text = line;
      return BlockProgress::kFailed;
    }
    if (state == BLK_SLEEPING) break;
    if (MotionOf(port) == before) break;  // it waits for the line or a timer
  }
  return BlockProgress::kRunning;
}

void StopBlockTransfer(int16_t port) {
  if (BLKGETPARAMETER(port, BLK_QUERY_STATE) != BLK_STATE_IDLE) BLKABORT(port);
}

int64_t BlockNextTimerMs(int16_t port) { return BLKGETPARAMETER(port, BLK_QUERY_NEXT_TIMER); }

}  // namespace ldr
