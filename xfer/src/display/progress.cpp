#include "display/progress.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "sessions/engine.h"
#include "text_util.h"

namespace xfer {

namespace {
constexpr double kRedrawInterval = 0.2;  // seconds: five drawings a second
constexpr double kLineInterval = 1.0;    // seconds: a progress line a second
constexpr int kLineWidth = 80;           // columns of a progress line

// The window's columns and rows (80 x 24 when the terminal does not say).
void WindowSize(int &width, int &height) {
  struct winsize ws;
  width = 80;
  height = 24;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return;
  if (ws.ws_col > 0) width = ws.ws_col;
  if (ws.ws_row > 0) height = ws.ws_row;
}

// The mark of a shrunk text: the ellipsis character where the terminal
// reads UTF-8, three dots elsewhere.
std::string Ellipsis() {
  std::setlocale(LC_CTYPE, "");
  const char *codeset = nl_langinfo(CODESET);
  const bool utf8 = codeset != nullptr &&
                    (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  std::setlocale(LC_CTYPE, "C");
  return utf8 ? "\u2026" : "...";
}

const auto g_start = std::chrono::steady_clock::now();
}  // namespace

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

bool TerminalMovesCursor(const char *term) {
  if (term == nullptr || *term == '\0') return false;
  return std::strcmp(term, "dumb") != 0 && std::strcmp(term, "unknown") != 0;
}

int ScreenLines(const std::vector<int> &columns, int width) {
  int lines = 0;
  for (int c : columns) lines += width > 0 && c > width ? (c + width - 1) / width : 1;
  return lines;
}

bool StandardErrorIsRaw() {
  struct termios t;
  if (tcgetattr(STDERR_FILENO, &t) != 0) return false;
  return (t.c_oflag & OPOST) == 0 || (t.c_oflag & ONLCR) == 0;
}

std::string ForStandardError(const std::string &text) {
  if (!StandardErrorIsRaw()) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out;
}

void PrintError(const std::string &text) {
  const std::string s = ForStandardError(text);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

bool AnyOnStdio(const std::vector<std::string> &devices) {
  return std::find(devices.begin(), devices.end(), "-") != devices.end();
}

Progress::Mode Progress::Choose(bool quiet, bool onStdio) {
  if (quiet) return Mode::kQuiet;
  if (isatty(STDERR_FILENO) && TerminalMovesCursor(std::getenv("TERM"))) return Mode::kLive;
  return onStdio && !isatty(STDERR_FILENO) ? Mode::kLines : Mode::kPlain;
}

Progress::Progress(Mode mode, int rows, bool totalRow)
    : mode_(mode),
      rows_(static_cast<size_t>(rows)),
      totalRow_(totalRow),
      ellipsis_(mode == Mode::kLive ? Ellipsis() : "..."),
      crlf_(StandardErrorIsRaw()),
      // A raw terminal is a terminal program's, its cursor after its own text.
      freshLine_(mode == Mode::kLive && crlf_) {}

Progress::~Progress() { Finish(); }

void Progress::SetRow(int index, const ProgressRow &row) {
  if (index >= 0 && static_cast<size_t>(index) < rows_.size())
    rows_[static_cast<size_t>(index)] = row;
  given_ = true;
}

void Progress::SetTotal(const ProgressRow &row) {
  total_ = row;
  given_ = true;
}

void Progress::Write(const std::string &plain) {
  const std::string text = crlf_ ? ForStandardError(plain) : plain;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Progress::Note(const std::string &text) {
  if (mode_ == Mode::kQuiet) return;
  Message(text);
}

void Progress::LeaveRowsOnSignal() {
  if (signalSeen_ || mode_ != Mode::kLive || PendingSignal() == 0) return;
  signalSeen_ = true;
  if (drawn_ == 0) return;
  Write("\n");
  drawn_ = 0;
}

void Progress::Message(const std::string &text) {
  LeaveRowsOnSignal();
  if (mode_ == Mode::kLive && !finished_) {
    Erase();
    Write(text + "\n");
    Draw();
  } else {
    Write(text + "\n");
  }
}

void Progress::Erase() {
  if (drawn_ == 0) return;
  int width, height;
  WindowSize(width, height);
  const int up = ScreenLines(drawnColumns_, width) - 1;
  std::string s;
  // Back to the first row, then clear to the end of the screen.
  s += "\r";
  if (up > 0) s += "\x1b[" + std::to_string(up) + "A";
  s += "\x1b[J";
  Write(s);
  drawn_ = 0;
  drawnColumns_.clear();
}

void Progress::Draw() {
  if (mode_ != Mode::kLive) return;
  int width, height;
  WindowSize(width, height);
  const std::vector<std::string> lines =
      LayoutView(rows_, totalRow_ ? &total_ : nullptr, width, height, ellipsis_);
  std::string s = freshLine_ ? "\n" : "";
  freshLine_ = false;
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i] + "\x1b[K";
  Write(s);
  drawn_ = static_cast<int>(lines.size());
  drawnColumns_.clear();
  for (const std::string &line : lines) drawnColumns_.push_back(DisplayWidth(line));
  lastDraw_ = Now();
}

// The row a progress line shows: the port's, or the total of several.
void Progress::WriteLine() {
  const ProgressRow *row = rows_.size() == 1 ? &rows_.front() : totalRow_ ? &total_ : nullptr;
  lastDraw_ = Now();
  if (row == nullptr) return;
  const std::string line = LayoutRow(*row, kLineWidth, ellipsis_);
  if (line == lastLine_) return;  // nothing moved: no line
  lastLine_ = line;
  Write(line + "\n");
}

bool Progress::Due() const {
  if (finished_) return false;
  const double every = mode_ == Mode::kLive ? kRedrawInterval : kLineInterval;
  return (mode_ == Mode::kLive || mode_ == Mode::kLines) &&
         (lastDraw_ < 0 || Now() - lastDraw_ >= every);
}

void Progress::Tick(bool force) {
  if (finished_ || (!force && !Due())) return;
  if (mode_ == Mode::kLines) {
    WriteLine();
    return;
  }
  if (mode_ != Mode::kLive) return;
  LeaveRowsOnSignal();
  Erase();
  Draw();
}

void Progress::Finish() {
  if (finished_) return;
  LeaveRowsOnSignal();
  // A failed row goes: its failure was told as a message, and the
  // summary counts it.
  std::erase_if(rows_, [](const ProgressRow &r) { return r.kind == ProgressRow::Kind::kFailed; });
  // A display that was never given a row leaves no blank line behind.
  if (mode_ == Mode::kLive) Erase();
  if (mode_ == Mode::kLive && given_ && (!rows_.empty() || totalRow_)) {
    Draw();
    Write("\n");
    drawn_ = 0;
  }
  finished_ = true;
}

}  // namespace xfer
