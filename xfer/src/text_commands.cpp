// xfer text-send and xfer capture, through the plain-text engine. It serves
// one port, so these commands take one --port.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_session.h"
#include "engine.h"
#include "engine_api.h"
#include "options.h"
#include "progress.h"
#include "report.h"
#include "text_util.h"

namespace xfer {

namespace {

// States of the plain-text engine that wait for the clock or the line.
constexpr int16_t kPlnIdle = 100, kPlnAwaitXon = 203, kPlnPause = 205, kPlnFirstByte = 302,
                  kPlnCapture = 303;
// Bytes the transmit queue may hold before the engine is asked for more:
// the engine does not look at the queue, so without this a slow line would
// let it grow to the whole file.
constexpr int16_t kTxHighWater = 2048;
constexpr int kCallsPerTurn = 64;

std::string PlainStatusText(int16_t code) {
  switch (code) {
    case 0:
      return "OK";
    case -700:
      return "Engine not initialised";
    case -701:
      return "Cannot open file";
    case -702:
      return "Disk I/O error";
    case -705:
      return "Internal error";
    default:
      return StatusText(code);
  }
}

std::string PlainStatus(int16_t code) {
  return PlainStatusText(code) + " (" + std::to_string(code) + ")";
}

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

struct PlainRun {
  std::string label;
  std::string file;
  bool sending = true;
  bool flowControl = false;
  bool verbose = false;
  bool echo = false;
  int paceMs = 0;
  int64_t bytes = -1;  // from the engine's closing line
  int16_t code = 0;
  bool cancelledBySender = false;
  double startAt = 0, endAt = 0;
};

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

// Runs the started transfer to its end. Answers the signal that ended it, or 0.
int Drive(PlainRun &run, Progress &progress) {
  run.startAt = Now();
  int sig = 0;
  while (true) {
    if ((sig = PendingSignal()) != 0) {
      SendCancel(0, false);
      PLNABORT();
      Drain(run, progress);
      run.code = -318;
      break;
    }
    if (run.sending && PortTxCount(0) > kTxHighWater) {
      PortWait(20);
      continue;
    }
    bool ended = false;
    int16_t state = PLNGETPARAMETER(0);
    for (int i = 0; i < kCallsPerTurn; ++i) {
      int16_t before = state;
      int16_t r = PLNDRIVER();
      Drain(run, progress);
      state = PLNGETPARAMETER(0);
      if (r == 1 || state == kPlnIdle) {
        ended = true;
        break;
      }
      if (run.sending && PortTxCount(0) > kTxHighWater) break;
      // Waiting states: nothing changes until the clock or the line moves.
      bool waiting = state == before &&
                     (state == kPlnPause || state == kPlnAwaitXon || state == kPlnFirstByte);
      if (waiting || (state == kPlnCapture && PortRxCount(0) <= 0)) break;
    }
    if (ended) {
      run.code = PLNGETPARAMETER(2);
      break;
    }
    if (progress.Due()) {
      ProgressRow row;
      row.label = run.label;
      row.name = Escape(run.file);
      row.status = std::string(run.sending              ? "sending"
                               : state == kPlnFirstByte ? "waiting for the first byte"
                                                        : "capturing") +
                   ", " + FormatSeconds(Now() - run.startAt);
      progress.SetRow(0, row);
      progress.Tick();
    }
    int32_t timeout = 100;
    if (state == kPlnPause) timeout = std::clamp(run.paceMs / 8, 1, 20);
    if (run.sending && PortTxCount(0) > 0) timeout = std::min<int32_t>(timeout, 20);
    int16_t w = PortWait(timeout);
    if (run.sending && !run.flowControl) {
      // Without flow control no step reads what the peer sends (an echo,
      // say): drop it so it never fills the line. Under XON/XOFF it stays,
      // since an XOFF may be among it.
      PortRxClear(0);
    }
    if (w < 0 && PendingSignal() == 0) poll(nullptr, 0, 10);
  }
  run.endAt = Now();
  return sig;
}

int Usage(const std::string &text) {
  std::fprintf(stderr, "xfer: %s\n", text.c_str());
  return kExitUsage;
}

bool CheckOnePort(const CommonOptions &c, const char *command, std::string &error) {
  if (c.ports.size() != 1) {
    error = std::string(command) + " takes one --port: the plain-text engine serves one port";
    return false;
  }
  if (c.ports[0] == "-" && c.report == "-") {
    error = "--report - would write into the line: standard output is the port";
    return false;
  }
  return true;
}

int Conclude(PlainRun &run, const CommonOptions &c, const char *command, int sig, double runStart,
             Progress &progress) {
  progress.Finish();
  PortClose(0);
  double secs = run.endAt - run.startAt;
  if (run.code != 0 && sig == 0) {
    std::fprintf(stderr, "%s: %s %s: %s\n", run.label.c_str(),
                 run.sending ? "sending" : "capturing into", Escape(run.file).c_str(),
                 PlainStatus(run.code).c_str());
  }
  if (!c.quiet) {
    int64_t b = std::max<int64_t>(0, run.bytes);
    std::string line = run.label + ": " + (run.sending ? "sent " : "captured ") +
                       FormatBytes(static_cast<double>(b)) + (run.sending ? " of " : " into ") +
                       Escape(run.file) + " in " + FormatSeconds(secs);
    if (run.cancelledBySender) line += " (the sender cancelled)";
    if (run.code != 0) line += ": FAILED";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  int status = run.code == 0 ? kExitOk : kExitFailed;
  if (sig != 0) status = ExitStatusForSignal(sig);
  if (!c.report.empty()) {
    nlohmann::json r = ReportHead(command, status, sig, runStart);
    nlohmann::json p;
    p["device"] = c.ports[0];
    p["port"] = 0;
    p["direction"] = run.sending ? "send" : "receive";
    p["ok"] = run.code == 0;
    p["status"] = run.code;
    p["status_text"] = PlainStatusText(run.code);
    p["seconds"] = secs;
    nlohmann::json f;
    f["name"] = run.file;
    if (!run.sending) f["saved_as"] = run.file;
    f["bytes"] = std::max<int64_t>(0, run.bytes);
    f["status"] = run.code;
    f["status_text"] = PlainStatusText(run.code);
    f["seconds"] = secs;
    f["errors"] = 0;
    f["note"] = run.cancelledBySender ? "the sender cancelled" : "";
    p["bytes"] = f["bytes"];
    p["files"] = nlohmann::json::array({f});
    r["ports"].push_back(p);
    if (!WriteReport(c.report, r) && status == kExitOk) status = kExitFailed;
  }
  return status;
}

}  // namespace

int RunTextSend(const TextSendOptions &o) {
  double runStart = Now();
  std::string error;
  if (!CheckOnePort(o.common, "text-send", error)) return Usage(error);
  struct stat st;
  if (stat(o.file.c_str(), &st) != 0) return Usage(Escape(o.file) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Usage(Escape(o.file) + ": not a regular file");
  if (access(o.file.c_str(), R_OK) != 0) return Usage(Escape(o.file) + ": " + std::strerror(errno));
  if (o.file.size() > 1023) return Usage("the file name is longer than 1023 characters");
  if (!OpenPorts(o.common.ports, o.common.baud, o.common.rtscts)) return kExitUsage;

  PlainRun run;
  run.label = Escape(o.common.ports[0]);
  run.file = o.file;
  run.sending = true;
  run.flowControl = o.xonxoff;
  run.verbose = o.common.verbose;
  run.echo = o.echo;
  run.paceMs = o.charDelayMs * 32;
  Progress progress(Progress::Choose(o.common.quiet), 1, false);
  PLNINIT(0, PORTSVC_RX_QUEUE_SIZE, o.xonxoff ? 1 : 0);
  PLNSTARTTX(o.file.c_str(), static_cast<int16_t>(o.charDelayMs), static_cast<int16_t>(o.endByte),
             o.echo ? 1 : 0);
  int sig = Drive(run, progress);
  return Conclude(run, o.common, "text-send", sig, runStart, progress);
}

int RunCapture(const CaptureOptions &o) {
  double runStart = Now();
  std::string error;
  if (!CheckOnePort(o.common, "capture", error)) return Usage(error);
  if (o.file.size() > 1023) return Usage("the file name is longer than 1023 characters");
  if (!OpenPorts(o.common.ports, o.common.baud, o.common.rtscts)) return kExitUsage;

  PlainRun run;
  run.label = Escape(o.common.ports[0]);
  run.file = o.file;
  run.sending = false;
  run.verbose = o.common.verbose;
  run.echo = o.echo;
  Progress progress(Progress::Choose(o.common.quiet), 1, false);
  PLNINIT(0, PORTSVC_RX_QUEUE_SIZE, o.xonxoff ? 1 : 0);
  PLNSTARTRX(o.file.c_str(), static_cast<int16_t>(o.endByte), static_cast<int16_t>(o.firstWaitS),
             static_cast<int16_t>(o.idleS), o.echo ? 1 : 0);
  int sig = Drive(run, progress);
  return Conclude(run, o.common, "capture", sig, runStart, progress);
}

}  // namespace xfer
