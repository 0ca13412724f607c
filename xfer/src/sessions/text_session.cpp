#include "sessions/text_session.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "text_util.h"

namespace xfer {

namespace {

constexpr int kCallsPerTurn = 64;

// Escapes control characters of an echoed line but keeps tabs.
std::string EchoText(const std::string &line) {
  std::string out;
  for (char c : line) out += c == '\t' ? std::string("\t") : Escape(std::string(1, c));
  return out;
}

bool IsStatusLine(const std::string &l) {
  return l.rfind("*** ", 0) == 0 || l.rfind("plnDriver:", 0) == 0 || l == "Cancelled by sender" ||
         l == "Aborting..." || l.rfind("INTERNAL ERROR", 0) == 0;
}

void Drain(const PlainRun &run, Progress &progress) {
  char line[96];
  while (PLNGETMESSAGE(line, static_cast<int16_t>(sizeof line - 1)) == 1) {
    line[sizeof line - 1] = '\0';
    std::string l = line;
    while (!l.empty() && l.back() == '\n') l.pop_back();
    if (IsStatusLine(l)) {
      if (run.verbose) progress.Message(run.label + ": " + Escape(l));
    } else if (run.echo) {
      progress.Message(EchoText(l));
    }
  }
}

// The engine hands nothing more to a full queue: no use calling it again
// until the line has taken some.
bool TxQueueFull(const PlainRun &run) {
  return run.sending && PortTxCount(kTextPort) > PLN_TX_HIGH_WATER;
}

// Bytes of the send the line has taken: handed to the port, less what
// still waits in its queue.
int64_t SentSoFar() {
  const int32_t handed = PLNGETVALUE(PLN_VALUE_LINE_BYTES);
  const int16_t queued = PortTxCount(kTextPort);
  return std::max<int64_t>(0, handed - (queued > 0 ? queued : 0));
}

// Driver calls while the engine makes progress. Answers true when the
// transfer ended; state is where it stopped.
bool Steps(const PlainRun &run, Progress &progress, int16_t &state) {
  state = PLNGETPARAMETER(PLN_QUERY_STATE);
  for (int i = 0; i < kCallsPerTurn; ++i) {
    const int16_t before = state;
    const int16_t r = PLNDRIVER();
    Drain(run, progress);
    state = PLNGETPARAMETER(PLN_QUERY_STATE);
    if (r == PLN_DRIVER_IDLE || state == PLN_STATE_IDLE) return true;
    if (TxQueueFull(run)) return false;
    // Waiting states: nothing changes until the clock or the line moves.
    const bool waiting =
        state == before && (state == PLN_STATE_SEND_PAUSE || state == PLN_STATE_SEND_WAIT_XON ||
                            state == PLN_STATE_RECV_WAIT_FIRST);
    if (waiting || (state == PLN_STATE_RECV_CAPTURE && PortRxCount(kTextPort) <= 0)) return false;
  }
  return false;
}

// The capture's file takes FILE's place once its first byte is written.
void PlaceCapture(PlainRun &run, Progress &progress) {
  if (run.capture == nullptr || run.capture->placed() || !run.placeError.empty()) return;
  if (PLNGETVALUE(PLN_VALUE_FILE_BYTES) <= 0) return;
  if (!run.capture->Place(run.placeError)) progress.Message(run.label + ": " + run.placeError);
}

void ShowRow(const PlainRun &run, Progress &progress, int16_t state) {
  if (!progress.Due()) return;
  ProgressRow row;
  row.label = ShortDeviceName(run.label);
  row.name = Escape(BaseName(run.file));
  const double since = Now() - (run.firstByteAt >= 0 ? run.firstByteAt : run.startAt);
  if (run.sending) {
    row.done = SentSoFar();
    row.total = run.lineTotal;
    if (state == PLN_STATE_SEND_WAIT_XON) row.note = "held by XOFF";
  } else if (state == PLN_STATE_RECV_WAIT_FIRST) {
    row.status = "waiting for the first byte, " + FormatSeconds(Now() - run.startAt);
  } else {
    row.done = PLNGETVALUE(PLN_VALUE_LINE_BYTES);
  }
  if (row.status.empty() && since > 0.2) row.rate = static_cast<double>(row.done) / since;
  progress.SetRow(0, row);
  progress.Tick();
}

// The row as the run ended, for the display's last drawing: the bytes really
// moved, not the last sample of them.
void ShowEndRow(const PlainRun &run, Progress &progress) {
  ProgressRow row;
  row.label = ShortDeviceName(run.label);
  row.name = Escape(BaseName(run.file));
  row.done = run.bytes;
  if (run.sending) {
    row.total = run.lineTotal;
  } else if (run.bytes == 0) {
    row.status = PlainEndText(run);
  }
  const double t = run.endAt - (run.firstByteAt >= 0 ? run.firstByteAt : run.startAt);
  if (row.status.empty() && t > 0.2) row.rate = static_cast<double>(run.bytes) / t;
  progress.SetRow(0, row);
}

// Sleeps until the line moves or the engine's pace asks for the next step.
void WaitForLine(const PlainRun &run, int16_t state) {
  int32_t timeout = 100;
  if (state == PLN_STATE_SEND_PAUSE) timeout = std::clamp(run.paceMs / 8, 1, 20);
  if (run.sending && PortTxCount(kTextPort) > 0) timeout = std::min<int32_t>(timeout, 20);
  int16_t w = PortWait(timeout);
  if (w < 0 && PendingSignal() == 0) poll(nullptr, 0, 10);
}

PlainEnd EndOf(int32_t reason) {
  switch (reason) {
    case PLN_END_FILE:
      return PlainEnd::kComplete;
    case PLN_END_CAN:
      return PlainEnd::kCancelled;
    case PLN_END_END_BYTE:
      return PlainEnd::kEndByte;
    case PLN_END_SILENCE:
      return PlainEnd::kSilence;
    case PLN_END_NO_DATA:
      return PlainEnd::kNoData;
    default:
      return PlainEnd::kNone;
  }
}

// How the run ended, from the engine's end event: its code, how, and the
// bytes that moved (a send's as the line took them, a capture's as written).
// A file that could not be opened has no events: its code says so.
void TakeEnd(PlainRun &run) {
  PLNEvent end{};
  end.code = PLNGETPARAMETER(PLN_QUERY_LAST_CODE);
  end.reason = PLN_END_NONE;
  for (PLNEvent e; PLNGETEVENT(&e) == 1;)
    if (e.kind == PLN_EVENT_FILE_ENDED) end = e;
  run.code = end.code;
  run.bytes = run.sending ? end.lineBytes : end.bytes;
  // A send the peer stopped did not deliver the file: it failed, with the
  // block engine's code for a cancel, as every transfer the host reports.
  if (end.reason == PLN_END_CAN) {
    run.end = PlainEnd::kCancelled;
    if (run.sending) run.code = BLK_ERR_CANCELLED;
  } else {
    run.end = run.code == PLN_OK ? EndOf(end.reason) : PlainEnd::kNone;
  }
}

}  // namespace

int DrivePlainRun(PlainRun &run, Progress &progress) {
  run.startAt = Now();
  int sig = 0;
  // The engine waits by itself while the transmit queue is full, and sees
  // the peer's cancel meanwhile.
  while ((sig = PendingSignal()) == 0) {
    int16_t state = PLN_STATE_IDLE;
    const bool ended = Steps(run, progress, state);
    if (run.firstByteAt < 0 && PLNGETVALUE(PLN_VALUE_LINE_BYTES) > 0) run.firstByteAt = Now();
    PlaceCapture(run, progress);
    if (ended) {
      TakeEnd(run);
      break;
    }
    ShowRow(run, progress, PLNGETPARAMETER(PLN_QUERY_STATE));
    WaitForLine(run, state);
  }
  if (sig != 0) {
    // What the line took is what was sent; what still waits is dropped.
    if (run.sending) run.bytes = SentSoFar();
    SendCancel(kTextPort, false);
    PLNABORT();  // a capture's bytes taken but not yet written go to the file first
    Drain(run, progress);
    run.code = BLK_ERR_ABORTED;
    run.end = PlainEnd::kInterrupted;
    if (!run.sending) run.bytes = PLNGETVALUE(PLN_VALUE_FILE_BYTES);
  }
  if (!run.sending) PlaceCapture(run, progress);
  run.endAt = Now();
  ShowEndRow(run, progress);
  return sig;
}

std::string PlainStatusText(int16_t code) {
  if (code == PLN_OK) return "OK";
  char buf[96];
  if (PLNSTATUSTEXT(code, buf, static_cast<int16_t>(sizeof buf)) > 0) return buf;
  return StatusText(code);
}

std::string PlainStatus(int16_t code) {
  return PlainStatusText(code) + " (" + std::to_string(code) + ")";
}

std::string PlainEndText(const PlainRun &run) {
  char byte[16];
  std::snprintf(byte, sizeof byte, "0x%02X", run.endByte & 0xFF);
  switch (run.end) {
    case PlainEnd::kComplete:
      return "";
    case PlainEnd::kEndByte:
      return std::string("the end byte ") + byte + " came";
    case PlainEnd::kSilence:
      return "the line fell silent for " + std::to_string(run.idleS) + " s";
    case PlainEnd::kNoData:
      return "nothing arrived within " + std::to_string(run.firstWaitS) + " s";
    case PlainEnd::kCancelled:
      return run.sending ? "the peer cancelled (CAN)" : "the sender cancelled (CAN)";
    case PlainEnd::kInterrupted:
      return "interrupted";
    case PlainEnd::kNone:
      break;
  }
  return "";
}

}  // namespace xfer
