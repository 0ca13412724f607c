// The library-wide settings and the debug level.
#include "blkxfer.h"
#include "port_control.h"

using namespace blk;

namespace {

constexpr int16_t kWaitFactor = 52;
constexpr int16_t kPadChar = 53;
constexpr int16_t kStartupTimeout = 54;
constexpr int16_t kTimeUnit = 55;
constexpr int16_t kMaxBurst = 56;
constexpr int16_t kBurstSleep = 57;

}  // namespace

extern "C" int16_t BLKDEBUG(int16_t level) {
  g_settings.DebugLevel = static_cast<int16_t>(level & 3);
  return g_settings.DebugLevel;
}

extern "C" int16_t BLKSETPARAMETER(int16_t port, int16_t type, int16_t value) {
  (void)port;  // the settings are library-wide
  switch (type) {
    case kWaitFactor:
      if (value < 1 || value > 10) return kErrRange;
      g_settings.WaitFactor = static_cast<uint8_t>(value);
      return value;
    case kPadChar:
      g_settings.PadChar = static_cast<uint8_t>(value);
      return static_cast<int8_t>(g_settings.PadChar);
    case kStartupTimeout:
      g_settings.StartupTimeout = static_cast<int32_t>(value) * 1000;
      return value;
    case kTimeUnit:
      g_settings.TimeUnit = value;
      return value;
    case kMaxBurst:
      if (value < 1 || value > 1023) return kErrRange;
      g_settings.MaxBurst = value;
      return value;
    case kBurstSleep:
      if (value < 0 || value > 4999) return kErrRange;
      g_settings.BurstSleep = value;
      return value;
    default:
      return -1;
  }
}
