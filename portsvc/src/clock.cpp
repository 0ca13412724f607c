#include "clock.h"

#include <time.h>

#include "portsvc.h"

namespace portsvc {
namespace {

bool simulated = false;
uint32_t simulatedTick = 0;

}  // namespace

uint64_t realMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t tickNow() { return simulated ? simulatedTick : static_cast<uint32_t>(realMilliseconds()); }

bool clockIsSimulated() { return simulated; }

void clockAdvance(uint32_t ms) {
  if (simulated) simulatedTick += ms;
}

}  // namespace portsvc

extern "C" uint32_t PortTickCount(void) { return portsvc::tickNow(); }

extern "C" void PortClockSimulate(uint32_t start) {
  portsvc::simulated = true;
  portsvc::simulatedTick = start;
}

extern "C" void PortClockAdvance(uint32_t ms) { portsvc::clockAdvance(ms); }

extern "C" void PortClockReal(void) { portsvc::simulated = false; }
