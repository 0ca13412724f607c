#include "zmodem_start_watch.h"

namespace blk {

namespace {
// ZPAD ZPAD ZDLE: a hex header, with which a ZMODEM sender begins
// (ZRQINIT). What follows is not waited for: to the block receiver the
// ZDLE is a CAN where a block's lead byte belongs, and it ends there.
constexpr uint8_t kZrqinitStart[] = {'*', '*', 0x18};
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

}  // namespace blk
