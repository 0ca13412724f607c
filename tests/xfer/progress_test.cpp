// The live rows: what a row keeps and drops as the window narrows, the
// compact view of more rows than the window holds, and the terminals that
// get the plain output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display/progress.h"

using namespace xfer;

namespace {

ProgressRow Moving() {
  ProgressRow r;
  r.label = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  r.name = "firmware-image-v2.bin";
  r.done = 49152;
  r.total = 98304;
  r.rate = 11468.8;
  r.naks = 3;
  return r;
}

// The mark of a shrunk text, as a UTF-8 terminal gets it.
const std::string kDots = "\xE2\x80\xA6";

TEST(XferProgress, RowsShrinkTheirNamesThenDropFieldsButNeverThePercentage) {
  const struct {
    int width;
    std::vector<std::string> present, absent;
  } cases[] = {
      {200,
       {"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "firmware-image-v2.bin",
        "[##########..........]", " 50%", "48.0/96.0 KiB", "11.2 KiB/s", "4.3 s left", "3 NAKs"},
       {kDots}},
      {132,
       {"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "firmware-image-v2.bin", "[#", " 50%",
        "48.0/96.0 KiB", "11.2 KiB/s", "4.3 s left", "3 NAKs"},
       {kDots}},  // the bar narrows first
      {80,
       {kDots, "-port0", "v2.bin", " 50%", "48.0/96.0 KiB", "11.2 KiB/s", "left", "3 NAKs"},
       {"["}},
      {60, {"-port0", "v2.bin", " 50%", "48.0/96.0 KiB", "3 NAKs"}, {"KiB/s", "left"}},
      {40, {"-port0", "v2.bin", " 50%", "3 NAKs"}, {"KiB", "left", "["}},
      {20, {"50%"}, {}},
  };
  for (const auto &c : cases) {
    const std::string line = LayoutRow(Moving(), c.width, kDots);
    SCOPED_TRACE(std::to_string(c.width) + ": " + line);
    EXPECT_LE(DisplayWidth(line), c.width - 1);
    for (const std::string &p : c.present) EXPECT_NE(line.find(p), std::string::npos) << p;
    for (const std::string &a : c.absent) EXPECT_EQ(line.find(a), std::string::npos) << a;
  }
  // Wide characters count two columns; the cut keeps the name's end.
  ProgressRow wide = Moving();
  wide.name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\x90\x8D\xE5\x89\x8D.txt";
  const std::string line = LayoutRow(wide, 40, "\xE2\x80\xA6");
  EXPECT_LE(DisplayWidth(line), 39) << line;
  EXPECT_NE(line.find(".txt"), std::string::npos) << line;
  EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
  // A ZMODEM row counts restarts where a block row counts NAKs.
  ProgressRow z = Moving();
  z.restarts = true;
  const std::string zline = LayoutRow(z, 80, kDots);
  EXPECT_NE(zline.find("3 restarts"), std::string::npos) << zline;
  EXPECT_EQ(zline.find("NAK"), std::string::npos) << zline;
  z.naks = 1;
  const std::string one = LayoutRow(z, 80, kDots);
  EXPECT_NE(one.find("1 restart"), std::string::npos) << one;
  EXPECT_EQ(one.find("1 restarts"), std::string::npos) << one;
}

// At every width the bar is shown while it has room: a row without one has
// fewer columns free than the narrowest bar takes ("[......] ").
TEST(XferProgress, TheBarStaysWhileItHasRoom) {
  constexpr int kNarrowestBar = 9;
  ProgressRow plain = Moving();
  plain.naks = 0;
  ProgressRow shortNames = plain;
  shortNames.label = "ttyUSB0";
  shortNames.name = "fw.bin";
  ProgressRow starting = Moving();
  starting.rate = 0;
  for (const ProgressRow &row : {Moving(), plain, shortNames, starting}) {
    for (int width = 20; width <= 132; ++width) {
      const std::string line = LayoutRow(row, width, kDots);
      SCOPED_TRACE(std::to_string(width) + ": " + line);
      EXPECT_LE(DisplayWidth(line), width - 1);
      if (line.find('[') == std::string::npos) {
        EXPECT_LT(width - 1 - DisplayWidth(line), kNarrowestBar);
      }
    }
  }
}

// A status of several fields (the total row) loses whole fields from its
// end: never a cut unit ("640.4 K") or a trailing comma.
TEST(XferProgress, AStatusDropsWholeFields) {
  ProgressRow total;
  total.label = "total";
  total.labelWidth = 12;
  total.status = "1 of 2 ports done (1 failed), 640.4 KiB, 1.2 MiB/s";
  // The label's padding may give way first; what follows it is whole fields.
  const std::vector<std::string> shown = {
      "1 of 2 ports done (1 failed)",
      "1 of 2 ports done (1 failed), 640.4 KiB",
      total.status,
  };
  for (int width = 40; width <= 80; ++width) {
    const std::string line = LayoutRow(total, width, kDots);
    SCOPED_TRACE(std::to_string(width) + ": " + line);
    ASSERT_EQ(line.rfind("total  ", 0), 0u);
    const std::string status = line.substr(line.find_first_not_of(' ', 5));
    EXPECT_NE(std::find(shown.begin(), shown.end(), status), shown.end());
  }
  EXPECT_EQ(LayoutRow(total, 80, kDots), "total         " + total.status);
  const std::string narrow = LayoutRow(total, 40, kDots);
  EXPECT_EQ(narrow.substr(narrow.size() - shown[0].size()), shown[0]) << narrow;
}

// A row drawn wider than the window now is wrapped by a terminal that
// reflows: the erase goes up over every line it takes.
TEST(XferProgress, RowsWiderThanANarrowedWindowTakeMoreLines) {
  const struct {
    std::vector<int> columns;
    int width, lines;
  } cases[] = {
      {{79, 79}, 80, 2}, {{79, 79}, 40, 4}, {{79, 20}, 40, 3},
      {{40}, 40, 1},     {{41}, 40, 2},     {{}, 40, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(ScreenLines(c.columns, c.width), c.lines);
  }
}

TEST(XferProgress, AFinishedFileShowsNoTimeLeftAndAStatusRowKeepsItsStart) {
  ProgressRow r = Moving();
  r.done = r.total;
  const std::string line = LayoutRow(r, 132, "...");
  EXPECT_NE(line.find("100%"), std::string::npos) << line;
  EXPECT_EQ(line.find("left"), std::string::npos) << line;
  ProgressRow s;
  s.label = "ttyUSB0";
  s.status = "waiting for the sender";
  EXPECT_EQ(LayoutRow(s, 80, "..."), "ttyUSB0  waiting for the sender");
  EXPECT_EQ(LayoutRow(s, 20, "..."), "ttyUSB0  waiting fo");
}

TEST(XferProgress, MoreRowsThanTheWindowHoldsGiveACompactView) {
  std::vector<ProgressRow> rows(20);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].label = "ttyUSB" + std::to_string(i);
    rows[i].status = "done";
    rows[i].kind = ProgressRow::Kind::kDone;
  }
  rows[17] = Moving();
  rows[3].status = "failed: Retry limit exceeded (-311)";
  rows[3].kind = ProgressRow::Kind::kFailed;
  for (size_t i : {5, 6}) {
    rows[i].status = "waiting for the receiver";
    rows[i].kind = ProgressRow::Kind::kWaiting;
  }
  ProgressRow total;
  total.label = "total";
  total.status = "17 of 20 ports done (1 failed)";
  // 21 rows fit a window of 30 lines; in 8 lines: five rows (the active,
  // the failed and the waiting ones first, then done ones) in port order, a
  // count of the rest, the total.
  EXPECT_EQ(LayoutView(rows, &total, 80, 30, "...").size(), 21u);
  const std::vector<std::string> view = LayoutView(rows, &total, 80, 8, "...");
  ASSERT_EQ(view.size(), 7u);
  const char *starts[] = {"ttyUSB0  done", "ttyUSB3  failed", "ttyUSB5  waiting",
                          "ttyUSB6  waiting"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(view[i].rfind(starts[i], 0), 0u) << view[i];
  EXPECT_NE(view[4].find(" 50%"), std::string::npos) << view[4];
  EXPECT_EQ(view[5], "+ 15 more: 15 done");
  EXPECT_EQ(view[6], "total  17 of 20 ports done (1 failed)");
}

TEST(XferProgress, TerminalsThatCannotMoveTheCursorGetPlainLines) {
  for (const char *term : {"xterm-256color", "screen", "linux", "vt100"})
    EXPECT_TRUE(TerminalMovesCursor(term)) << term;
  for (const char *term : {"dumb", "", "unknown"}) EXPECT_FALSE(TerminalMovesCursor(term)) << term;
  EXPECT_FALSE(TerminalMovesCursor(nullptr));
}

TEST(XferProgress, DevicesAreShownByTheirLastPart) {
  EXPECT_EQ(ShortDeviceName("/dev/serial/by-id/usb-FTDI-if00-port0"), "usb-FTDI-if00-port0");
  EXPECT_EQ(ShortDeviceName("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(ShortDeviceName("sim://demo1?latency=0&seed=3"), "sim://demo1");
  EXPECT_EQ(ShortDeviceName("socket://lab1:4000"), "socket://lab1:4000");
  EXPECT_EQ(ShortDeviceName("-"), "-");
}

}  // namespace
