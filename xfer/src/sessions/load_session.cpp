#include "sessions/load_session.h"

#include <algorithm>

#include "display/progress.h"
#include "ldrxfer.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "text_util.h"

namespace xfer {
namespace {

constexpr int kCallsPerRound = 16;       // driver calls per board before the wait
constexpr int32_t kLongestWaitMs = 200;  // the signal flag is looked at this often
constexpr int16_t kTextSize = 512;

std::string StepName(int16_t step) {
  char name[32];
  LDRSTEPNAME(step, name, sizeof name);
  return name;
}

std::string Text(int16_t port, int16_t type) {
  char text[kTextSize];
  LDRGETTEXT(port, type, text, sizeof text);
  return text;
}

int16_t Configure(int16_t port, const LoadOptions &o) {
  int16_t r = LDRRESET(port);
  const auto set = [&r, port](int16_t type, int32_t value) {
    if (r == LDR_OK) r = LDRSETVALUE(port, type, value);
  };
  const auto setText = [&r, port](int16_t type, const std::string &text) {
    if (r == LDR_OK) r = LDRSETTEXT(port, type, text.c_str());
  };
  set(LDR_SET_PROTOCOL, o.xmodem ? LDR_PROTOCOL_XMODEM : LDR_PROTOCOL_YMODEM);
  set(LDR_SET_VERIFY, o.verify ? 1 : 0);
  set(LDR_SET_CONSOLE_BAUD, o.common.baud);
  set(LDR_SET_LOAD_BAUD, o.loadBaud);
  set(LDR_SET_TIMEOUT_MS, o.timeoutS * 1000);
  setText(LDR_TEXT_LOADER, o.loader);
  setText(LDR_TEXT_ADDRESS, o.address);
  setText(LDR_TEXT_PROMPT, o.prompt);
  setText(LDR_TEXT_DEVICE, o.common.ports[static_cast<size_t>(port)]);
  for (const std::string &t : o.then) setText(LDR_TEXT_THEN, t);
  return r;
}

void Collect(BoardResult &b) {
  const int16_t p = b.port;
  b.code = static_cast<int16_t>(LDRGETVALUE(p, LDR_QUERY_LAST_CODE));
  const auto failed = static_cast<int16_t>(LDRGETVALUE(p, LDR_QUERY_FAILED_STEP));
  b.failedStep = failed == LDR_STEP_IDLE ? "" : StepName(failed);
  b.detail = Text(p, LDR_TEXT_DETAIL);
  b.address = Text(p, LDR_TEXT_ADDRESS);
  b.fileSize = LDRGETVALUE(p, LDR_QUERY_FILE_SIZE);
  b.loadedSize = LDRGETVALUE(p, LDR_QUERY_LOADED_SIZE);
  b.bytesSent = LDRGETVALUE(p, LDR_QUERY_BYTES_SENT);
  b.fileCrc = LDRGETVALUE(p, LDR_QUERY_FILE_CRC);
  b.boardCrc = LDRGETVALUE(p, LDR_QUERY_BOARD_CRC);
  b.verified = LDRGETVALUE(p, LDR_QUERY_VERIFIED) == 1;
  b.blockCode = static_cast<int16_t>(LDRGETVALUE(p, LDR_QUERY_BLOCK_CODE));
  b.consoleBaud = static_cast<int32_t>(LDRGETVALUE(p, LDR_QUERY_CONSOLE_BAUD));
  b.loadBaud = static_cast<int32_t>(LDRGETVALUE(p, LDR_QUERY_LOAD_BAUD));
  b.thenDone = static_cast<int>(LDRGETVALUE(p, LDR_QUERY_THEN_DONE));
  const int64_t steps = LDRGETVALUE(p, LDR_QUERY_STEP_COUNT);
  for (int16_t i = 0; i < steps; ++i) {
    LdrStepRecord r{};
    if (LDRGETSTEP(p, i, &r) != LDR_OK) break;
    b.steps.push_back({StepName(r.step), r.code, r.startMs / 1000.0, r.endMs / 1000.0});
  }
  const int64_t lines = LDRGETVALUE(p, LDR_QUERY_LINE_COUNT);
  for (int16_t i = 0; i < lines; ++i) {
    int16_t step = 0;
    char text[kTextSize];
    if (LDRGETLINE(p, i, &step, text, sizeof text) < 0) break;
    b.lines.push_back({StepName(step), text});
  }
}

}  // namespace

std::string LoadStatusText(int16_t code) {
  if (code == LDR_OK) return "OK";
  char text[kTextSize];
  if (LDRSTATUSTEXT(code, text, sizeof text) <= 0) return "Error (" + std::to_string(code) + ")";
  return std::string(text) + " (" + std::to_string(code) + ")";
}

std::vector<BoardResult> RunLoadSession(const LoadOptions &o) {
  const size_t n = o.common.ports.size();
  std::vector<BoardResult> boards(n);
  std::vector<bool> running(n, false);
  std::vector<int16_t> shownStep(n, LDR_STEP_IDLE);
  std::vector<int64_t> shownLines(n, 0);
  Progress progress(Progress::Choose(o.common.quiet), static_cast<int>(n), false);
  std::vector<ProgressRow> rows(n);
  int labelWidth = 0;
  for (size_t i = 0; i < n; ++i)
    labelWidth = std::max(labelWidth, DisplayWidth(ShortDeviceName(o.common.ports[i])));
  for (size_t i = 0; i < n; ++i) {
    BoardResult &b = boards[i];
    b.port = static_cast<int16_t>(i);
    b.device = o.common.ports[i];
    b.startAt = Now();
    rows[i].label = Escape(ShortDeviceName(b.device));
    rows[i].labelWidth = labelWidth;
    rows[i].name = Escape(BaseName(o.file));
    int16_t r = Configure(b.port, o);
    if (r == LDR_OK) r = LDRSTART(b.port, o.file.c_str());
    if (r != LDR_OK) {
      b.code = r;
      b.endAt = Now();
      progress.Message(Escape(b.device) + ": cannot start: " + LoadStatusText(r));
      continue;
    }
    running[i] = true;
  }
  bool cancelled = false;
  while (std::find(running.begin(), running.end(), true) != running.end()) {
    if (PendingSignal() != 0 && !cancelled) {
      cancelled = true;
      for (size_t i = 0; i < n; ++i)
        if (running[i]) LDRCANCEL(static_cast<int16_t>(i));
    }
    int64_t wait = kLongestWaitMs;
    for (size_t i = 0; i < n; ++i) {
      if (!running[i]) continue;
      const auto port = static_cast<int16_t>(i);
      int16_t step = LDR_STEP_IDLE;
      for (int k = 0; k < kCallsPerRound; ++k) {
        step = LDRDRIVER(port);
        if (step == LDR_STEP_IDLE) break;
      }
      if (step != shownStep[i] && step != LDR_STEP_IDLE) {
        shownStep[i] = step;
        if (o.common.verbose || progress.mode() == Progress::Mode::kPlain)
          progress.Note(Escape(boards[i].device) + ": " + StepName(step));
      }
      // -v: the loader's lines as they come.
      for (const int64_t kept = LDRGETVALUE(port, LDR_QUERY_LINE_COUNT);
           o.common.verbose && shownLines[i] < kept; ++shownLines[i]) {
        char text[kTextSize];
        LDRGETLINE(port, static_cast<int16_t>(shownLines[i]), nullptr, text, sizeof text);
        progress.Message(Escape(boards[i].device) + ": loader: " + Escape(text));
      }
      ProgressRow &row = rows[i];
      row.done = LDRGETVALUE(port, LDR_QUERY_BYTES_SENT);
      row.total = LDRGETVALUE(port, LDR_QUERY_FILE_SIZE);
      const double t = Now() - boards[i].startAt;
      row.rate = t > 0 ? static_cast<double>(row.done) / t : 0;
      row.note = StepName(step);
      if (step == LDR_STEP_IDLE) {
        running[i] = false;
        boards[i].endAt = Now();
        Collect(boards[i]);
        row.kind = boards[i].code == LDR_OK ? ProgressRow::Kind::kDone : ProgressRow::Kind::kFailed;
        row.status = boards[i].code == LDR_OK ? "done" : "FAILED";
      } else {
        const int64_t next = LDRGETVALUE(port, LDR_QUERY_NEXT_TIMER);
        if (next >= 0) wait = std::min(wait, next);
      }
      progress.SetRow(static_cast<int>(i), row);
    }
    progress.Tick();
    if (std::find(running.begin(), running.end(), true) == running.end()) break;
    PortWait(static_cast<int32_t>(wait));
  }
  progress.Finish();
  return boards;
}

}  // namespace xfer
