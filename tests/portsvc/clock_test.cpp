// The tick clock: the simulated ticks wrap modulo 32 bits, the real clock
// ignores an advance, and a line opened before the switch to the
// simulated clock keeps its timing.
#include <gtest/gtest.h>
#include <portsvc.h>

namespace {

TEST(Clock, SimulatedTicksWrapModulo32Bits) {
  PortClockSimulate(0xFFFFFFF0u);
  EXPECT_EQ(PortTickCount(), 0xFFFFFFF0u);
  PortClockAdvance(0x0F);
  EXPECT_EQ(PortTickCount(), 0xFFFFFFFFu);
  PortClockAdvance(0x11);
  EXPECT_EQ(PortTickCount(), 0x10u);
  PortClockReal();
  PortClockAdvance(1000000);  // no effect on the real clock
  const uint32_t a = PortTickCount();
  const uint32_t b = PortTickCount();
  EXPECT_LT(b - a, 1000u);
}

TEST(Clock, SwitchingToTheSimulatedClockAfterOpeningKeepsTheLineTimed) {
  ASSERT_EQ(PortOpen(0, "sim://switch?latency=3", 9600), 0);
  ASSERT_EQ(PortOpen(1, "sim://switch", 9600), 0);
  // Later starts lie before the line's last free time: the clock was set back.
  for (uint32_t start : {0x40000000u, 1000u, 500u, 0xFFFFFFF0u, 0xFFFFFF00u}) {
    PortClockSimulate(start);
    ASSERT_EQ(PortPutByte(0, 'q'), 'q');
    EXPECT_EQ(PortWait(100), 1) << start;
    EXPECT_EQ(PortTickCount() - start, 1u + 3u) << start;  // 1.04 ms, plus 3
    EXPECT_EQ(PortGetByte(1), 'q');
  }
  PortClose(0);
  PortClose(1);
  PortClockReal();
}

}  // namespace
