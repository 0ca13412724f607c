#include "zmodem_start_watch.h"

namespace xfer {

namespace {
// ZPAD ZPAD ZDLE, 'B' for a hex header, then the frame type ZRQINIT (0)
// in two hex digits.
constexpr uint8_t kZrqinitStart[] = {'*', '*', 0x18, 'B', '0', '0'};
}  // namespace

bool ZmodemStartWatch::Feed(uint8_t b) {
  if (seen_) return false;
  if (b == kZrqinitStart[matched_]) {
    if (++matched_ < sizeof kZrqinitStart) return false;
    seen_ = true;
    return true;
  }
  // Only a pad can begin the frame again ("***" holds "**" at its end).
  matched_ = b == '*' ? (matched_ == 2 ? 2 : 1) : 0;
  return false;
}

}  // namespace xfer
