// PLNVERSION answers the version the header was generated with.
#include <gtest/gtest.h>

#include <string>

#include "plnxfer.h"

namespace {

TEST(Version, CallAnswersTheHeadersVersion) {
  // Built from the three numbers, so a header whose version string disagrees with them fails.
  const std::string expected = std::to_string(PLNXFER_VERSION_MAJOR) + "." +
                               std::to_string(PLNXFER_VERSION_MINOR) + "." +
                               std::to_string(PLNXFER_VERSION_PATCH);
  EXPECT_EQ(PLNXFER_VERSION, expected);
  char buf[32];
  // The length leaves out the terminating null: "1.2.3" would give 5.
  EXPECT_EQ(PLNVERSION(buf, sizeof buf), static_cast<int16_t>(expected.size()));
  EXPECT_STREQ(buf, PLNXFER_VERSION);
  // A null buffer with a nonzero size must still answer the whole length.
  EXPECT_EQ(PLNVERSION(nullptr, 8), static_cast<int16_t>(expected.size()));
}

}  // namespace
