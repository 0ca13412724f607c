// The progress display on standard error: live rows on a terminal that can
// move its cursor, one plain line per finished file otherwise (a pipe, a
// file, TERM=dumb), nothing when quiet. Messages (failures, the engine's
// lines) go through it too, so they never tear a live row apart.
#ifndef XFER_PROGRESS_H
#define XFER_PROGRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "progress_row.h"

namespace xfer {

class Progress {
 public:
  enum class Mode { kQuiet, kPlain, kLive };

  // Live when standard error is a terminal whose TERM can move the cursor
  // (and not quiet), plain otherwise.
  static Mode Choose(bool quiet);

  Progress(Mode mode, int rows, bool totalRow);
  ~Progress();

  Mode mode() const { return mode_; }

  void SetRow(int index, const ProgressRow &row);
  void SetTotal(const ProgressRow &row);

  // A line about a finished file: shown in plain and live modes.
  void Note(const std::string &text);
  // A message shown in every mode (failures, the engine's lines).
  void Message(const std::string &text);

  // True when a live redraw is due (rows are worth updating).
  bool Due() const;
  // Redraws the live rows when the last drawing is old enough (or force).
  void Tick(bool force = false);
  // Draws the rows a last time and leaves the cursor below them.
  void Finish();

 private:
  void Erase();
  void Draw();
  void Write(const std::string &text);

  Mode mode_;
  std::vector<ProgressRow> rows_;
  bool totalRow_;
  ProgressRow total_;
  std::string ellipsis_;
  int drawn_ = 0;  // rows on the screen now
  double lastDraw_ = -1;
  bool finished_ = false;
};

// Seconds on a steady clock since the program started.
double Now();

// Whether a terminal of type term (the TERM variable, null when unset)
// can move its cursor: not when unset, empty, "dumb" or "unknown".
bool TerminalMovesCursor(const char *term);

}  // namespace xfer

#endif
