// The progress row: bar, percent, bytes, rate and time left, fitted to the
// width, and a status in place of the numbers.
#include <gtest/gtest.h>

#include <string>

#include "progress.h"

using namespace xfer;

namespace {

TEST(XferProgress, RowShowsBarBytesRateAndFitsTheWidth) {
  ProgressRow r;
  r.label = "/dev/ttyUSB0";
  r.name = "fw.bin";
  r.done = 512;
  r.total = 1024;
  r.rate = 2048;
  std::string line = Progress::FormatRow(r, 200);
  EXPECT_NE(line.find("[##########..........]"), std::string::npos) << line;
  EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
  EXPECT_NE(line.find("512 B of 1.0 KiB"), std::string::npos) << line;
  EXPECT_NE(line.find("left"), std::string::npos) << line;
  EXPECT_EQ(Progress::FormatRow(r, 30).size(), 29u);
  r.status = "waiting for the sender";
  EXPECT_EQ(Progress::FormatRow(r, 200), "/dev/ttyUSB0  fw.bin  waiting for the sender");
}

}  // namespace
