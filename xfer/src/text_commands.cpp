// xfer text-send and xfer capture, through the plain-text engine. It serves
// one port, so these commands take one --port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "engine_api.h"
#include "options.h"
#include "progress.h"
#include "report.h"
#include "text_session.h"
#include "text_util.h"

namespace xfer {

namespace {

constexpr size_t kMaxFileName = 1023;  // the engine's file name buffer, without its NUL

bool CheckOnePort(const CommonOptions &c, const char *command, std::string &error) {
  if (c.ports.size() != 1) {
    error = std::string(command) + " takes one --port: the plain-text engine serves one port";
    return false;
  }
  if (c.ports[0] == "-" && c.report == "-") {
    error = "--report - would write into the line: standard output is the port";
    return false;
  }
  return CheckReportPath(c.report, error);
}

// Why capture cannot write FILE ("" when it can). An existing FILE must be
// a regular file it may write; a new one must be creatable (it is made and
// removed again, so nothing is left when the run fails before its start).
std::string CaptureFileProblem(const std::string &file) {
  struct stat st;
  if (lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Escape(file) + ": not a regular file";
    if (access(file.c_str(), W_OK) != 0) return Escape(file) + ": " + std::strerror(errno);
    return "";
  }
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Escape(file) + ": " + std::strerror(errno);
  close(fd);
  unlink(file.c_str());
  return "";
}

// Why the file cannot be sent as text ("" when it can).
std::string TextFileProblem(const std::string &file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return Escape(file) + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return Escape(file) + ": not a regular file";
  if (access(file.c_str(), R_OK) != 0) return Escape(file) + ": " + std::strerror(errno);
  return "";
}

PlainRun NewRun(const CommonOptions &c, const std::string &file, bool sending, bool echo) {
  PlainRun run;
  run.label = Escape(c.ports[0]);
  run.file = file;
  run.sending = sending;
  run.verbose = c.verbose;
  run.echo = echo;
  return run;
}

void PrintOutcome(const PlainRun &run, int sig, bool quiet) {
  if (run.code != PLN_OK && sig == 0) {
    std::fprintf(stderr, "%s: %s %s: %s\n", run.label.c_str(),
                 run.sending ? "sending" : "capturing into", Escape(run.file).c_str(),
                 PlainStatus(run.code).c_str());
  }
  if (quiet) return;
  const int64_t b = std::max<int64_t>(0, run.bytes);
  std::string line = run.label + ": " + (run.sending ? "sent " : "captured ") +
                     FormatBytes(static_cast<double>(b)) + (run.sending ? " of " : " into ") +
                     Escape(run.file) + " in " + FormatSeconds(run.endAt - run.startAt);
  if (run.cancelledBySender) line += " (the sender cancelled)";
  if (run.code != PLN_OK) line += ": FAILED";
  std::fprintf(stderr, "%s\n", line.c_str());
}

nlohmann::json PortReport(const PlainRun &run, const std::string &device) {
  const double secs = run.endAt - run.startAt;
  nlohmann::json f;
  f["name"] = run.file;
  if (!run.sending) f["saved_as"] = run.file;
  f["bytes"] = std::max<int64_t>(0, run.bytes);
  f["status"] = run.code;
  f["status_text"] = PlainStatusText(run.code);
  f["seconds"] = secs;
  f["errors"] = 0;
  f["note"] = run.cancelledBySender ? "the sender cancelled" : "";
  nlohmann::json p;
  p["device"] = device;
  p["port"] = kTextPort;
  p["direction"] = run.sending ? "send" : "receive";
  p["ok"] = run.code == PLN_OK;
  p["status"] = run.code;
  p["status_text"] = PlainStatusText(run.code);
  p["seconds"] = secs;
  p["bytes"] = f["bytes"];
  p["files"] = nlohmann::json::array({f});
  return p;
}

// Runs the started transfer and ends the command: summary, report, status.
int RunStarted(PlainRun &run, const CommonOptions &c, const char *command, double runStart) {
  Progress progress(Progress::Choose(c.quiet), 1, false);
  const int sig = DrivePlainRun(run, progress);
  progress.Finish();
  PortClose(kTextPort);
  PrintOutcome(run, sig, c.quiet);
  int status = run.code == PLN_OK ? kExitOk : kExitFailed;
  if (sig != 0) status = ExitStatusForSignal(sig);
  if (c.report.empty()) return status;
  nlohmann::json r = ReportHead(command, status, sig, runStart);
  r["ports"].push_back(PortReport(run, c.ports[0]));
  return WriteReportFor(c.report, r, status);
}

}  // namespace

int RunTextSend(const TextSendOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckOnePort(o.common, "text-send", error)) return UsageError(error);
  if (std::string why = TextFileProblem(o.file); !why.empty()) return UsageError(why);
  if (o.file.size() > kMaxFileName)
    return UsageError("the file name is longer than 1023 characters");
  if (!OpenPorts(o.common.ports, o.common.baud, o.common.rtscts)) return kExitUsage;

  PlainRun run = NewRun(o.common, o.file, true, o.echo);
  run.flowControl = o.xonxoff;
  run.paceMs = o.charDelayMs * 32;
  PLNINIT(kTextPort, PORTSVC_RX_QUEUE_SIZE, o.xonxoff ? 1 : 0);
  PLNSTARTTX(o.file.c_str(), static_cast<int16_t>(o.charDelayMs), static_cast<int16_t>(o.endByte),
             o.echo ? 1 : 0);
  return RunStarted(run, o.common, "text-send", runStart);
}

int RunCapture(const CaptureOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckOnePort(o.common, "capture", error)) return UsageError(error);
  if (o.file.size() > kMaxFileName)
    return UsageError("the file name is longer than 1023 characters");
  if (std::string why = CaptureFileProblem(o.file); !why.empty()) return UsageError(why);
  if (!OpenPorts(o.common.ports, o.common.baud, o.common.rtscts)) return kExitUsage;

  PlainRun run = NewRun(o.common, o.file, false, o.echo);
  PLNINIT(kTextPort, PORTSVC_RX_QUEUE_SIZE, o.xonxoff ? 1 : 0);
  PLNSTARTRX(o.file.c_str(), static_cast<int16_t>(o.endByte), static_cast<int16_t>(o.firstWaitS),
             static_cast<int16_t>(o.idleS), o.echo ? 1 : 0);
  return RunStarted(run, o.common, "capture", runStart);
}

}  // namespace xfer
