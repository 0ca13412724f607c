#include "text_session.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "engine.h"
#include "engine_api.h"
#include "text_util.h"

namespace xfer {

namespace {

// Bytes the transmit queue may hold before the engine is asked for more:
// the engine does not look at the queue, so without this a slow line would
// let it grow to the whole file.
constexpr int16_t kTxHighWater = 2048;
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

void Drain(PlainRun &run, Progress &progress) {
  char line[96];
  while (PLNGETMESSAGE(line, static_cast<int16_t>(sizeof line - 1)) == 1) {
    line[sizeof line - 1] = '\0';
    std::string l = line;
    while (!l.empty() && l.back() == '\n') l.pop_back();
    long n = 0;
    if (std::sscanf(l.c_str(), "*** %ld bytes", &n) == 1) run.bytes = n;
    if (l == "Cancelled by sender") run.cancelledBySender = true;
    if (IsStatusLine(l)) {
      if (run.verbose) progress.Message(run.label + ": " + Escape(l));
    } else if (run.echo) {
      progress.Message(EchoText(l));
    }
  }
}

bool TxQueueFull(const PlainRun &run) {
  return run.sending && PortTxCount(kTextPort) > kTxHighWater;
}

// Driver calls while the engine makes progress. Answers true when the
// transfer ended; state is where it stopped.
bool Steps(PlainRun &run, Progress &progress, int16_t &state) {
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

void ShowRow(const PlainRun &run, Progress &progress, int16_t state) {
  if (!progress.Due()) return;
  ProgressRow row;
  row.label = run.label;
  row.name = Escape(run.file);
  row.status = std::string(run.sending                          ? "sending"
                           : state == PLN_STATE_RECV_WAIT_FIRST ? "waiting for the first byte"
                                                                : "capturing") +
               ", " + FormatSeconds(Now() - run.startAt);
  progress.SetRow(0, row);
  progress.Tick();
}

// Sleeps until the line moves or the engine's pace asks for the next step.
void WaitForLine(const PlainRun &run, int16_t state) {
  int32_t timeout = 100;
  if (state == PLN_STATE_SEND_PAUSE) timeout = std::clamp(run.paceMs / 8, 1, 20);
  if (run.sending && PortTxCount(kTextPort) > 0) timeout = std::min<int32_t>(timeout, 20);
  int16_t w = PortWait(timeout);
  if (run.sending && !run.flowControl) {
    // Without flow control no step reads what the peer sends (an echo,
    // say): drop it so it never fills the line. Under XON/XOFF it stays,
    // since an XOFF may be among it.
    PortRxClear(kTextPort);
  }
  if (w < 0 && PendingSignal() == 0) poll(nullptr, 0, 10);
}

}  // namespace

int DrivePlainRun(PlainRun &run, Progress &progress) {
  run.startAt = Now();
  int sig = 0;
  while ((sig = PendingSignal()) == 0) {
    if (TxQueueFull(run)) {
      PortWait(20);
      continue;
    }
    int16_t state = PLN_STATE_IDLE;
    if (Steps(run, progress, state)) {
      run.code = PLNGETPARAMETER(PLN_QUERY_LAST_CODE);
      break;
    }
    ShowRow(run, progress, state);
    WaitForLine(run, state);
  }
  if (sig != 0) {
    SendCancel(kTextPort, false);
    PLNABORT();
    Drain(run, progress);
    run.code = BLK_ERR_ABORTED;
  }
  run.endAt = Now();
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

}  // namespace xfer
