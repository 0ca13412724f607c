// The tick clock behind PortTickCount: the real monotonic clock, or a
// simulated one that moves only when told to. Nothing else in the service
// reads the real clock. Both run in microseconds underneath, so that the
// simulated cable can keep a byte's time on the wire finer than a tick;
// the tick count is their whole milliseconds.
#ifndef PORTSVC_CLOCK_H
#define PORTSVC_CLOCK_H

#include <cstdint>

namespace portsvc {

// The current tick, modulo 2^32 (what PortTickCount answers).
uint32_t tickNow();

// The same clock in microseconds: tickNow() is its whole milliseconds,
// modulo 2^32.
uint64_t microsNow();

// What microsNow last answered (or where the simulated clock was set or
// moved since), without reading the clock: for bounds that only need to
// know that time has passed since, as the callers have seen it.
uint64_t microsLastRead();

// True while the simulated clock is in use.
bool clockIsSimulated();

// Moves the simulated clock forward by ms, or by us microseconds; no
// effect on the real clock.
void clockAdvance(uint32_t ms);
void clockAdvanceMicros(uint64_t us);

// Milliseconds elapsed on the real monotonic clock since an arbitrary
// origin, for bounding real waits (PortClose's drain) whatever the tick
// clock is.
uint64_t realMilliseconds();

// Wrap-aware comparison of ticks: true when a is at or before b.
inline bool tickAtOrBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

}  // namespace portsvc

#endif
