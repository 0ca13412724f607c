// The loader table's line patterns: blanks, stars and kept numbers, on the
// lines U-Boot prints and on lines that must not match.
#include "line_match.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char *pattern;
  const char *line;
  bool matches;
  const char *name;  // a kept place to look at, or null
  const char *kept;
};

const Case kCases[] = {
    {"## Total Size = {:hex} = {size:dec} Bytes*", "## Total Size      = 0x00000503 = 1283 Bytes",
     true, "size", "1283"},
    {"*## Total Size = {:hex} = {size:dec} Bytes*", "C## Total Size = 0x1 = 1 Bytes", true, "size",
     "1"},
    {"## Ready for binary (*) download to {addr:hex} at {rate:dec} bps*",
     "## Ready for binary (ymodem) download to 0x40200000 at 115200 bps...", true, "addr",
     "0x40200000"},
    {"crc32 for * ==> {crc:hex}*", "crc32 for 40200000 ... 40200502 ==> b449d98d", true, "crc",
     "b449d98d"},
    // A star gives back what a later place needs.
    {"a*b*{n:dec}", "axbyb12", true, "n", "12"},
    {"crc32 for * ==> {crc:hex}*", "crc32 for 40200000 ... 40200000 ==> zz12", false, nullptr,
     nullptr},
    {"## Total Size = {:hex} = {size:dec} Bytes*", "## Total Size = 0x = 5 Bytes", false, nullptr,
     nullptr},
    {"x {n:dec}", "x5", false, nullptr, nullptr},  // a blank needs one at least
    {"x", "xy", false, nullptr, nullptr},          // the whole line must match
    {"{n:num}", "5", false, nullptr, nullptr},     // an unknown kind matches nothing
    {"", "", false, nullptr, nullptr},
};

TEST(LineMatch, Patterns) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " | " + c.line);
    const auto m = ldr::MatchLine(c.pattern, c.line);
    ASSERT_EQ(m.has_value(), c.matches);
    if (c.name != nullptr) {
      EXPECT_EQ(ldr::CaptureText(*m, c.name), c.kept);
    }
  }
}

TEST(LineMatch, Numbers) {
  const auto m = ldr::MatchLine("{a:hex} {b:dec} {c:hex}", "0xFFFFFFFF 4294967296 b449d98d");
  ASSERT_TRUE(m);
  EXPECT_EQ(ldr::CaptureNumber(*m, "a", true), 0xFFFFFFFFu);
  EXPECT_EQ(ldr::CaptureNumber(*m, "b", false), std::nullopt);  // past 32 bits
  EXPECT_EQ(ldr::CaptureNumber(*m, "c", true), 0xb449d98du);
  EXPECT_EQ(ldr::CaptureNumber(*m, "none", true), std::nullopt);
}

}  // namespace
