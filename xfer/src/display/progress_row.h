// What one live progress row holds and how it is laid out at a given
// width, and how many rows fit a window: pure text work, no terminal.
#ifndef XFER_PROGRESS_ROW_H
#define XFER_PROGRESS_ROW_H

#include <cstdint>
#include <string>
#include <vector>

namespace xfer {

struct ProgressRow {
  // What the row is about, for the compact view of many rows.
  enum class Kind { kActive, kWaiting, kDone, kFailed };

  std::string label;   // the device (or "sender", "total"), escaped
  int labelWidth = 0;  // columns the label is padded to, so that rows line up
  std::string name;    // file being moved, escaped
  int64_t done = 0;    // bytes of it done
  int64_t total = -1;  // its size, -1 when unknown
  double rate = 0;     // bytes per second, 0 when not known yet
  int naks = 0;        // NAKs (retries) so far
  std::string note;    // a short word after the numbers ("held by XOFF")
  std::string status;  // shown instead of the numbers when not empty
  Kind kind = Kind::kActive;
  // ZMODEM: naks counts restarts at an offset after damage, not NAKs.
  bool restarts = false;
};

// The row's text in at most width - 1 columns (the last column is left
// free, so that no terminal wraps the row). When the whole row does not
// fit, the bar narrows, then the label and the name shrink keeping their
// ends ("...port0"), then the bar goes, then the fields drop in this order:
// time left, rate, bytes, note; the bar comes back, as wide as the room
// left allows. The percentage and the NAK count stay. A status drops its
// ", "-separated fields from the end; only a last one left is cut.
// ellipsis marks a shrunk text ("..." or "\u2026").
std::string LayoutRow(const ProgressRow &row, int width, const std::string &ellipsis);

// The lines of the live view for a window of width x height: one row per
// port and the total row (when given) while they fit in height - 1 lines;
// otherwise the total row, the rows that matter most (active, then failed,
// waiting, done, each in port order) and one line that counts the rest.
std::vector<std::string> LayoutView(const std::vector<ProgressRow> &rows, const ProgressRow *total,
                                    int width, int height, const std::string &ellipsis);

// A device as a row shows it: a path by its last part ("/dev/ttyUSB0"
// gives "ttyUSB0"), a sim:// or other URL without its "?options".
std::string ShortDeviceName(const std::string &device);

// Columns a text takes on a terminal (UTF-8; wide East Asian characters
// take two, combining marks none).
int DisplayWidth(const std::string &text);

// The text cut to at most columns, keeping its end: ellipsis and the last
// characters.
std::string KeepEnd(const std::string &text, int columns, const std::string &ellipsis);

}  // namespace xfer

#endif
