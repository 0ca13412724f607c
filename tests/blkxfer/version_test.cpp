// The version calls answer the version the headers were generated with.
#include <gtest/gtest.h>

#include <string>

#include "blkxfer.h"
#include "portsvc.h"

namespace {

// Joins the three numbers with dots, so 1, 2 and 3 give "1.2.3"; a version string that drifts from
// its numbers then fails the test.
std::string Parts(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

TEST(Version, CallsAnswerTheHeadersVersion) {
  EXPECT_EQ(BLKXFER_VERSION,
            Parts(BLKXFER_VERSION_MAJOR, BLKXFER_VERSION_MINOR, BLKXFER_VERSION_PATCH));
  EXPECT_EQ(PORTSVC_VERSION,
            Parts(PORTSVC_VERSION_MAJOR, PORTSVC_VERSION_MINOR, PORTSVC_VERSION_PATCH));
  char buf[32];
  // The answer is the text's length without its NUL.
  EXPECT_EQ(BLKVERSION(buf, sizeof buf), static_cast<int16_t>(std::string(BLKXFER_VERSION).size()));
  EXPECT_STREQ(buf, BLKXFER_VERSION);
  EXPECT_EQ(PortVersion(buf, sizeof buf),
            static_cast<int16_t>(std::string(PORTSVC_VERSION).size()));
  EXPECT_STREQ(buf, PORTSVC_VERSION);
  char two[2];
  // Two bytes hold one character and the NUL, yet the answer is still the full length, so a caller
  // can tell the copy was cut.
  EXPECT_EQ(BLKVERSION(two, sizeof two), static_cast<int16_t>(std::string(BLKXFER_VERSION).size()));
  EXPECT_EQ(std::string(two), std::string(BLKXFER_VERSION).substr(0, 1));
}

}  // namespace
