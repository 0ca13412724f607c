// The engine settings the host applies: every pad byte taken, a value out
// of range refused.
#include <gtest/gtest.h>

#include <string>

#include "sessions/engine.h"
#include "sessions/engine_api.h"

using namespace xfer;

namespace {

TEST(XferEngineSettings, EveryPadByteIsTakenAndAValueOutOfRangeRefused) {
  // The engine answers the pad byte it took as a signed byte: 0x9B comes
  // back as the same number as its out-of-range answer.
  for (int pad : {0x00, 0x1A, 0x9B, 0xFF}) {
    EngineSettings s;
    s.pad = pad;
    EXPECT_TRUE(ApplyEngineSettings(s)) << pad;
  }
  EngineSettings s;
  s.burst = 2000;
  EXPECT_FALSE(ApplyEngineSettings(s));
  BLKSETPARAMETER(0, BLK_SET_PAD_CHAR, 0x1A);
}

}  // namespace
