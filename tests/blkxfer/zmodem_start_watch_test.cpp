// The start of a ZMODEM sender (a hex header) among the bytes a
// block receive takes: found once wherever it begins, never in what only
// resembles it, and not across bytes the watch did not see.
#include "zmodem_start_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char *what;
  std::string bytes;  // '|' stands for a gap: bytes the watch did not see
  int found;          // the byte (index among those fed) that completes it, -1 none
};

TEST(ZmodemStartWatch, FindsZrqinitOnceAndNothingElse) {
  const std::string z =
      "**\x18"
      "B00";
  const Case cases[] = {
      {"sz's start", "rz\r" + z + "000000000000\r\x8a\x11", 5},
      {"after a third pad", "***\x18", 3},
      {"a pad in the middle starts it over", "*\x18*" + z, 5},
      {"a binary header is not the hex start", "*\x18" + std::string("A00"), -1},
      {"a lone ZDLE", "\x18" + std::string("B00"), -1},
      {"split by a gap", "**|\x18", -1},
      {"twice: said once", z + z, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    blk::ZmodemStartWatch w;
    int found = -1, fed = 0;
    for (const char ch : c.bytes) {
      if (ch == '|') {
        w.Gap();
        continue;
      }
      if (w.Feed(static_cast<uint8_t>(ch))) {
        EXPECT_EQ(found, -1) << "found a second time at " << fed;
        found = fed;
      }
      ++fed;
    }
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(w.seen(), c.found >= 0);
  }
}

}  // namespace
