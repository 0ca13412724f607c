// The progress display on standard error: live rows on a terminal that can
// move its cursor, one plain line per finished file otherwise (a pipe, a
// file, TERM=dumb), nothing when quiet. On the line of a terminal program
// (--port -) whose window reads a pipe, a plain progress line at most once
// a second as well. Messages (failures, the engine's lines) go through it
// too, so they never tear a live row apart. On a raw terminal (the output
// side turns no LF into CR LF) every line ends with CR LF.
#ifndef XFER_PROGRESS_H
#define XFER_PROGRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "display/progress_row.h"

namespace xfer {

class Progress {
 public:
  enum class Mode { kQuiet, kPlain, kLines, kLive };

  // Live when standard error is a terminal whose TERM can move the cursor
  // (and not quiet); lines when the port is standard input and output
  // (a terminal program's) and standard error is not such a terminal;
  // plain otherwise.
  static Mode Choose(bool quiet, bool onStdio = false);

  Progress(Mode mode, int rows, bool totalRow);
  ~Progress();

  Mode mode() const { return mode_; }

  void SetRow(int index, const ProgressRow &row);
  void SetTotal(const ProgressRow &row);

  // A line about a finished file: shown in plain and live modes.
  void Note(const std::string &text);
  // A message shown in every mode (failures, the engine's lines).
  void Message(const std::string &text);

  // True when a live redraw (or a progress line) is due.
  bool Due() const;
  // Redraws the live rows, or writes a progress line, when the last one is
  // old enough (or force).
  void Tick(bool force = false);
  // Draws the rows a last time and leaves the cursor below them.
  void Finish();

 private:
  void Erase();
  void Draw();
  void WriteLine();
  // After a signal (its ^C echoed after the rows): a fresh line, the rows
  // left as they were.
  void LeaveRowsOnSignal();
  void Write(const std::string &text);

  Mode mode_;
  std::vector<ProgressRow> rows_;
  bool totalRow_;
  ProgressRow total_;
  std::string ellipsis_;
  int drawn_ = 0;                  // rows on the screen now
  std::vector<int> drawnColumns_;  // the columns each of them takes
  double lastDraw_ = -1;
  bool finished_ = false;
  bool given_ = false;      // a row was set
  bool crlf_ = false;       // the terminal is raw
  bool freshLine_ = false;  // the first drawing starts on a line of its own
  bool signalSeen_ = false;
  std::string lastLine_;  // lines mode: the last progress line
};

// Text for standard error as its terminal shows it: CR LF for LF when the
// terminal is raw.
std::string ForStandardError(const std::string &text);
// Writes text to standard error as ForStandardError has it.
void PrintError(const std::string &text);
// Whether standard error is a terminal whose output side is raw.
bool StandardErrorIsRaw();
// The lines that rows of these columns take in a window this wide: a
// window that has narrowed since they were drawn wraps the longer ones
// onto more lines (terminals that reflow).
int ScreenLines(const std::vector<int> &columns, int width);
// Whether one of the devices is "-" (standard input and output).
bool AnyOnStdio(const std::vector<std::string> &devices);

// Seconds on a steady clock since the program started.
double Now();

// Whether a terminal of type term (the TERM variable, null when unset)
// can move its cursor: not when unset, empty, "dumb" or "unknown".
bool TerminalMovesCursor(const char *term);

}  // namespace xfer

#endif
