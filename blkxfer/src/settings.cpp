// The library-wide settings and the debug level.
#include "blkxfer.h"
#include "port_control.h"

using namespace blk;

namespace {

// The values each setting accepts (the others take any value).
constexpr int16_t kWaitFactorMin = 1, kWaitFactorMax = 10;
constexpr int16_t kMaxBurstMin = 1, kMaxBurstMax = 1023;  // see Settings::MaxBurst
constexpr int16_t kBurstSleepMin = 0, kBurstSleepMax = 4999;
// FirstBlockHold, EotWait, ByteGap and ReplyWait: derived from TimeUnit.
constexpr int16_t kFollowTimeUnit = -1;
constexpr int16_t kEotWaitMin = 1;
constexpr int16_t kWaitMin = 1;  // ByteGap and ReplyWait
constexpr int32_t kMsPerSecond = 1000;
constexpr int16_t kDebugLevelMask = 3;  // levels 0..3

}  // namespace

// Keeps the low two bits instead of refusing a level: 5 (binary 101) is stored as 1, and -1 as 3.
// Answers the level as stored, which can differ from the one asked for.
extern "C" int16_t BLKDEBUG(int16_t level) {
  g_settings.DebugLevel = static_cast<int16_t>(level & kDebugLevelMask);
  return g_settings.DebugLevel;
}

extern "C" int16_t BLKSETPARAMETER(int16_t port, int16_t type, int16_t value) {
  (void)port;  // the settings are library-wide
  switch (type) {
    case BLK_SET_WAIT_FACTOR:
      if (value < kWaitFactorMin || value > kWaitFactorMax) return kErrRange;
      g_settings.WaitFactor = static_cast<uint8_t>(value);
      return value;
    case BLK_SET_PAD_CHAR:
      g_settings.PadChar = static_cast<uint8_t>(value);
      return static_cast<int8_t>(g_settings.PadChar);
    case BLK_SET_STARTUP_TIMEOUT:
      g_settings.StartupTimeout = static_cast<int32_t>(value) * kMsPerSecond;
      return value;
    case BLK_SET_TIME_UNIT:
      g_settings.TimeUnit = value;
      return value;
    case BLK_SET_MAX_BURST:
      if (value < kMaxBurstMin || value > kMaxBurstMax) return kErrRange;
      g_settings.MaxBurst = value;
      return value;
    case BLK_SET_FIRST_BLOCK_HOLD:
      if (value < kFollowTimeUnit) return kErrRange;
      g_settings.FirstBlockHold = value;
      return value;
    case BLK_SET_EOT_WAIT:
      if (value < kEotWaitMin && value != kFollowTimeUnit) return kErrRange;
      g_settings.EotWait = value;
      return value;
    case BLK_SET_BURST_SLEEP:
      if (value < kBurstSleepMin || value > kBurstSleepMax) return kErrRange;
      g_settings.BurstSleep = value;
      return value;
    case BLK_SET_FILE_INFO:
      if (value != 0 && value != 1) return kErrRange;
      g_settings.AnnounceFileInfo = static_cast<uint8_t>(value);
      return value;
    case BLK_SET_RECOVERY:
      if (value != 0 && value != 1) return kErrRange;
      g_settings.Recovery = static_cast<uint8_t>(value);
      return value;
    case BLK_SET_BYTE_GAP:
      if (value < kWaitMin && value != kFollowTimeUnit) return kErrRange;
      g_settings.ByteGap = value;
      return value;
    case BLK_SET_REPLY_WAIT:
      if (value < kWaitMin && value != kFollowTimeUnit) return kErrRange;
      g_settings.ReplyWait = value;
      return value;
    default:
      return static_cast<int16_t>(kUnknownType);
  }
}
