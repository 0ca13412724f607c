// An engine's log moved to the display: every line taken, shown only when
// verbose, its line end cut and its control bytes escaped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "display/progress.h"
#include "sessions/log_drain.h"

namespace {

// A port's log as an engine's message call hands it out.
std::vector<std::string> g_log;
size_t g_taken = 0;

int16_t NextLine(int16_t port, char *buffer, int16_t size) {
  EXPECT_EQ(port, 3);
  if (g_taken == g_log.size()) return 0;
  std::strncpy(buffer, g_log[g_taken++].c_str(), static_cast<size_t>(size) - 1);
  buffer[size - 1] = '\0';
  return 1;
}

TEST(XferLogDrain, ShowsEveryLineWhenVerboseAndDrainsTheLogEitherWay) {
  for (const bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    g_log = {"Sent packet 1\r\n", "bell \x07 here\n", "last"};
    g_taken = 0;
    xfer::Progress progress(xfer::Progress::Mode::kPlain, 0, false);
    testing::internal::CaptureStderr();
    xfer::DrainLog(NextLine, 3, "ttyS0", verbose, progress);
    const std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_taken, g_log.size()) << "every line is taken, so the log never fills";
    if (!verbose) {
      EXPECT_EQ(shown, "");
      continue;
    }
    EXPECT_EQ(shown, "ttyS0: Sent packet 1\nttyS0: bell \\x07 here\nttyS0: last\n");
  }
}

}  // namespace
