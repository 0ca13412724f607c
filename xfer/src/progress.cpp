#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "text_util.h"

namespace xfer {

namespace {
constexpr double kRedrawInterval = 0.2;  // seconds: five drawings a second

int TerminalWidth() {
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

const auto g_start = std::chrono::steady_clock::now();
}  // namespace

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

Progress::Mode Progress::Choose(bool quiet) {
  if (quiet) return Mode::kQuiet;
  return isatty(STDERR_FILENO) ? Mode::kLive : Mode::kPlain;
}

Progress::Progress(Mode mode, int rows, bool totalRow)
    : mode_(mode), rows_(static_cast<size_t>(rows)), totalRow_(totalRow) {}

Progress::~Progress() { Finish(); }

void Progress::SetRow(int index, const ProgressRow &row) {
  if (index >= 0 && static_cast<size_t>(index) < rows_.size())
    rows_[static_cast<size_t>(index)] = row;
}

void Progress::SetTotal(const ProgressRow &row) { total_ = row; }

void Progress::Write(const std::string &text) {
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text, and the loop goes on from there; an error drops the
    // rest.
    ssize_t n = write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Progress::Note(const std::string &text) {
  if (mode_ == Mode::kQuiet) return;
  Message(text);
}

void Progress::Message(const std::string &text) {
  if (mode_ == Mode::kLive && !finished_) {
    Erase();
    Write(text + "\n");
    Draw();
  } else {
    Write(text + "\n");
  }
}

std::string Progress::FormatRow(const ProgressRow &row, int width) {
  std::string line = row.label;
  if (!row.name.empty()) line += "  " + row.name;
  char buf[160];
  if (!row.status.empty()) {
    line += "  " + row.status;
  } else if (row.total > 0) {
    double frac = std::min(1.0, static_cast<double>(row.done) / static_cast<double>(row.total));
    constexpr int kBar = 20;
    int fill = static_cast<int>(frac * kBar + 0.5);
    std::string bar = "[" + std::string(static_cast<size_t>(fill), '#') +
                      std::string(static_cast<size_t>(kBar - fill), '.') + "]";
    std::snprintf(buf, sizeof buf, "  %s %3d%%  %s of %s", bar.c_str(),
                  static_cast<int>(frac * 100), FormatBytes(static_cast<double>(row.done)).c_str(),
                  FormatBytes(static_cast<double>(row.total)).c_str());
    line += buf;
    if (row.rate > 0) {
      line += "  " + FormatRate(row.rate);
      double left = static_cast<double>(row.total - row.done) / row.rate;
      if (row.done < row.total) line += "  " + FormatSeconds(left) + " left";
    }
  } else {
    line += "  " + FormatBytes(static_cast<double>(row.done));
    if (row.rate > 0) line += "  " + FormatRate(row.rate);
  }
  if (width > 1 && static_cast<int>(line.size()) > width - 1)
    line.resize(static_cast<size_t>(width - 1));
  return line;
}

void Progress::Erase() {
  if (drawn_ == 0) return;
  std::string s;
  // Back to the first row, then clear to the end of the screen.
  s += "\r";
  // Draw leaves the cursor on the last row, so three rows need two steps up. For one row the
  // sequence is left out, since terminals read a count of 0 as 1.
  if (drawn_ > 1) s += "\x1b[" + std::to_string(drawn_ - 1) + "A";
  s += "\x1b[J";
  Write(s);
  drawn_ = 0;
}

void Progress::Draw() {
  if (mode_ != Mode::kLive) return;
  int width = TerminalWidth();
  std::string s;
  int n = 0;
  auto add = [&](const ProgressRow &r) {
    if (n > 0) s += "\n";
    s += FormatRow(r, width);
    s += "\x1b[K";
    ++n;
  };
  for (const ProgressRow &r : rows_) add(r);
  if (totalRow_) add(total_);
  Write(s);
  drawn_ = n;
  lastDraw_ = Now();
}

bool Progress::Due() const {
  return mode_ == Mode::kLive && !finished_ &&
         (lastDraw_ < 0 || Now() - lastDraw_ >= kRedrawInterval);
}

void Progress::Tick(bool force) {
  if (mode_ != Mode::kLive || finished_) return;
  double now = Now();
  if (!force && lastDraw_ >= 0 && now - lastDraw_ < kRedrawInterval) return;
  Erase();
  Draw();
}

void Progress::Finish() {
  if (finished_) return;
  if (mode_ == Mode::kLive) {
    Erase();
    Draw();
    Write("\n");
    // With nothing counted as drawn, no later Erase can remove the final rows.
    drawn_ = 0;
  }
  finished_ = true;
}

}  // namespace xfer
