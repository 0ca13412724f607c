// Comparisons on the 32-bit millisecond tick count. They work on
// differences modulo 2^32, so a wait that spans the wrap of the count ends
// when it should, not at once.
#ifndef PLNXFER_TICKS_H
#define PLNXFER_TICKS_H

#include <cstdint>

namespace pln {

// True once now is strictly more than limit ms after mark. A negative limit
// lies before mark and counts as passed.
inline bool LimitPassed(uint32_t mark, int32_t limit, uint32_t now) {
  if (limit < 0) return true;
  return static_cast<uint32_t>(now - mark) > static_cast<uint32_t>(limit);
}

// True once now has reached point (now >= point), for points less than
// 2^31 ms away.
inline bool PointReached(uint32_t point, uint32_t now) {
  return static_cast<int32_t>(now - point) >= 0;
}

}  // namespace pln

#endif
