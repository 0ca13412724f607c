#include "clock.h"

#include <time.h>

#include "portsvc.h"

namespace portsvc {
namespace {

bool simulated = false;
uint64_t simulatedMicros = 0;
uint64_t lastMicros = 0;  // what microsNow last answered, or the simulated clock's move

uint64_t realMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Bypasses the switch, so a real wait still ends while the simulated counter stands still.
uint64_t realMilliseconds() { return realMicros() / 1000u; }

uint64_t microsNow() { return lastMicros = simulated ? simulatedMicros : realMicros(); }

uint64_t microsLastRead() { return lastMicros; }

// The cast keeps the low 32 bits, so the tick after 4294967295 is 0.
uint32_t tickNow() { return static_cast<uint32_t>(microsNow() / 1000u); }

bool clockIsSimulated() { return simulated; }

void clockAdvance(uint32_t ms) { clockAdvanceMicros(uint64_t{ms} * 1000u); }

void clockAdvanceMicros(uint64_t us) {
  if (simulated) lastMicros = simulatedMicros += us;
}

}  // namespace portsvc

extern "C" uint32_t PortTickCount(void) { return portsvc::tickNow(); }

extern "C" void PortClockSimulate(uint32_t start) {
  portsvc::simulated = true;
  portsvc::lastMicros = portsvc::simulatedMicros = uint64_t{start} * 1000u;
}

extern "C" void PortClockAdvance(uint32_t ms) { portsvc::clockAdvance(ms); }

extern "C" void PortClockReal(void) { portsvc::simulated = false; }
