// Test fixture: two ports joined by a simulated cable, on the simulated
// clock.
//
//   SimCablePair cable(0, 1);                      // 115200 baud, tick 1000
//   SimCablePair slow(2, 3, "latency=5", "seed=9", 9600, 0xFFFFF000u);
//   ASSERT_TRUE(cable.ok());
//   PortPutByte(0, 'C');
//   ASSERT_TRUE(cable.runUntil([] { return PortRxCount(1) > 0; }, 100));
//
// The constructor switches the tick count to the simulated clock at
// startTick and opens port a as "sim://NAME?optionsA" and port b as
// "sim://NAME?optionsB" (NAME unique per pair) at baud. The destructor
// closes both ports and returns to the real clock, so one pair per test.
#ifndef XFER_TESTS_SUPPORT_SIM_CABLE_H
#define XFER_TESTS_SUPPORT_SIM_CABLE_H

#include <portsvc.h>

#include <cstdint>
#include <string>

struct SimCablePair {
  SimCablePair(int16_t a, int16_t b, const std::string &optionsA = "",
               const std::string &optionsB = "", int32_t baud = 115200, uint32_t startTick = 1000)
      : portA(a), portB(b) {
    static unsigned serial = 0;
    name = "fixture" + std::to_string(++serial) + "-" + std::to_string(a) + "-" + std::to_string(b);
    PortClockSimulate(startTick);
    openA = PortOpen(a, ("sim://" + name + (optionsA.empty() ? "" : "?" + optionsA)).c_str(), baud);
    openB = PortOpen(b, ("sim://" + name + (optionsB.empty() ? "" : "?" + optionsB)).c_str(), baud);
  }
  ~SimCablePair() {
    PortClose(portA);
    PortClose(portB);
    PortClockReal();
  }
  SimCablePair(const SimCablePair &) = delete;
  SimCablePair &operator=(const SimCablePair &) = delete;

  // Both ends opened (answered 0).
  bool ok() const { return openA == 0 && openB == 0; }

  // Moves the simulated clock forward by ms, one millisecond at a time,
  // letting both ends move their bytes at every step.
  void advance(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      PortClockAdvance(1);
      pump();
    }
  }

  // Calls done() and advances the clock by stepMs until done() answers
  // true (then true) or limitMs have passed (then false). done() usually
  // calls the drivers of the engines under test.
  template <class Done>
  bool runUntil(Done done, uint32_t limitMs, uint32_t stepMs = 1) {
    for (uint32_t elapsed = 0;; elapsed += stepMs) {
      if (done()) return true;
      if (elapsed >= limitMs) return false;
      PortClockAdvance(stepMs);
      pump();
    }
  }

  // Moves what each end can between its queues and the cable.
  void pump() const {
    PortTxCount(portA);
    PortTxCount(portB);
  }

  int16_t portA, portB;
  int16_t openA = 0, openB = 0;
  std::string name;
};

#endif
