// xfer text-send and xfer capture, through the plain-text engine. It serves
// one port, so these commands take one --port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/options.h"
#include "display/progress.h"
#include "display/report.h"
#include "files/capture_file.h"
#include "files/line_map.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "sessions/text_session.h"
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

// "DEV: sent 1.2 KiB of notes.txt in 3.4 s (0.4 KiB/s)", "DEV: captured
// 5 B into dump.txt in 2.0 s: the line fell silent for 1 s" and friends.
void PrintOutcome(const PlainRun &run, int sig, bool quiet) {
  const bool failed = run.code != PLN_OK && run.end == PlainEnd::kNone;
  if (failed && sig == 0) {
    PrintError(run.label + ": " + (run.sending ? "sending" : "capturing into") + " " +
               Escape(run.file) + ": " + PlainStatus(run.code) + "\n");
  }
  if (run.end == PlainEnd::kNoData) {
    // Said even with -q: the run failed.
    PrintError(run.label + ": " + PlainEndText(run) + "; " + Escape(run.file) + " is as it was\n");
    return;
  }
  if (quiet) return;
  const double t = run.endAt - (run.firstByteAt >= 0 ? run.firstByteAt : run.startAt);
  std::string line = run.label + ": " + (run.sending ? "sent " : "captured ") +
                     FormatBytes(static_cast<double>(run.bytes)) +
                     (run.sending ? " of " : " into ") + Escape(run.file) + " in " +
                     FormatSeconds(run.endAt - run.startAt);
  if (t > 0.05 && run.bytes > 0)
    line += " (" + FormatRate(static_cast<double>(run.bytes) / t) + ")";
  if (const std::string why = PlainEndText(run); !why.empty()) line += ": " + why;
  if (failed) line += ": FAILED";
  PrintError(line + "\n");
}

Json PortReport(const PlainRun &run, const std::string &device, double runStart) {
  Json f;
  f["name"] = run.file;
  if (!run.sending) {
    f["saved_as"] =
        run.capture != nullptr && run.capture->placed() ? Json(run.file) : Json(nullptr);
  }
  f["size"] = run.sending && run.lineTotal >= 0 ? Json(run.lineTotal) : Json(nullptr);
  f["bytes"] = run.bytes;
  f["status"] = run.code;
  f["status_text"] = PlainStatusText(run.code);
  f["seconds"] = ReportSeconds(run.endAt - run.startAt);
  f["errors"] = 0;
  if (run.sending) f["sent"] = run.end == PlainEnd::kComplete;
  f["refused"] = false;
  f["note"] = PlainEndText(run);
  Json p = PortHeadToJson({.device = device,
                           .port = kTextPort,
                           .sending = run.sending,
                           .status = run.code,
                           .statusText = PlainStatusText(run.code),
                           .ok = run.code == PLN_OK,
                           .startAt = run.startAt,
                           .firstDataAt = run.firstByteAt,
                           .endAt = run.endAt},
                          runStart);
  p["bytes"] = run.bytes;
  p["files"] = Json::array({f});
  return p;
}

// Runs the started transfer and ends the command: summary, report, status.
int RunStarted(PlainRun &run, const CommonOptions &c, const char *command, double runStart) {
  Progress progress(Progress::Choose(c.quiet, AnyOnStdio(c.ports)), 1, false);
  const int sig = DrivePlainRun(run, progress);
  progress.Finish();
  PortClose(kTextPort);
  // A send ends when the line has taken its last byte: closing waits for it.
  if (run.sending && sig == 0 && run.end == PlainEnd::kComplete) run.endAt = Now();
  if (run.end == PlainEnd::kNoData) run.code = BLK_ERR_TIMED_OUT;
  if (!run.placeError.empty() && run.code == PLN_OK) run.code = PLN_ERR_DISK_IO;
  PrintOutcome(run, sig, c.quiet);
  int status = run.code == PLN_OK ? kExitOk : kExitFailed;
  if (sig != 0) status = ExitStatusForSignal(sig);
  if (c.report.empty()) return status;
  Json r = ReportHead(command, status, sig, runStart);
  r["ports"].push_back(PortReport(run, c.ports[0], runStart));
  return WriteReportFor(c.report, r, status);
}

// text-send once its port and report path passed.
int TextSendChecked(const TextSendOptions &o, double runStart) {
  if (std::string why = TextFileProblem(o.file); !why.empty()) return UsageError(why);
  if (o.file.size() > kMaxFileName)
    return UsageError("the file name is longer than 1023 characters");
  if (!OpenPorts(o.common.ports, o.common.baud, o.common.rtscts)) return kExitUsage;

  PlainRun run = NewRun(o.common, o.file, true, o.echo);
  run.flowControl = o.xonxoff;
  run.paceMs = o.charDelayMs * 32;
  run.lineTotal = MappedSize(o.file, o.map);
  PLNINIT(kTextPort, PORTSVC_RX_QUEUE_SIZE, o.xonxoff ? 1 : 0);
  PLNSETOPTION(PLN_OPT_SEND_MAP, static_cast<int16_t>(o.map));
  PLNSETOPTION(PLN_OPT_LINE_DELAY, static_cast<int16_t>(o.lineDelayMs));
  PLNSTARTTX(o.file.c_str(), static_cast<int16_t>(o.charDelayMs), static_cast<int16_t>(o.endByte),
             o.echo ? 1 : 0);
  return RunStarted(run, o.common, "text-send", runStart);
}

// capture once its port and report path passed.
int CaptureChecked(const CaptureOptions &o, double runStart) {
  std::string error;
  if (o.file.size() > kMaxFileName)
    return UsageError("the file name is longer than 1023 characters");
  if (std::string why = CaptureFileProblem(o.file); !why.empty()) return UsageError(why);
  // Nothing touches FILE until the first byte is written.
  std::unique_ptr<CaptureFile> capture = CaptureFile::Create(o.file, error);
  if (!capture) return UsageError(error);
  if (capture->path().size() > kMaxFileName)
    return UsageError("the file name is longer than 1000 characters");
  if (!OpenPorts(o.common.ports, o.common.baud, o.common.rtscts)) return kExitUsage;

  PlainRun run = NewRun(o.common, o.file, false, o.echo);
  run.capture = capture.get();
  run.firstWaitS = o.firstWaitS;
  run.idleS = o.idleS;
  run.endByte = o.endByte.value_or(-1);
  PLNINIT(kTextPort, PORTSVC_RX_QUEUE_SIZE, o.xonxoff ? 1 : 0);
  PLNSETOPTION(PLN_OPT_CAPTURE_END, o.endByte ? 1 : 0);
  PLNSTARTRX(capture->path().c_str(), static_cast<int16_t>(o.endByte.value_or(0)),
             static_cast<int16_t>(o.firstWaitS), static_cast<int16_t>(o.idleS), o.echo ? 1 : 0);
  return RunStarted(run, o.common, "capture", runStart);
}

}  // namespace

int RunTextSend(const TextSendOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckOnePort(o.common, "text-send", error)) return UsageError(error);
  return ReportUsageExit(o.common.report, "text-send", TextSendChecked(o, runStart), runStart);
}

int RunCapture(const CaptureOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckOnePort(o.common, "capture", error)) return UsageError(error);
  return ReportUsageExit(o.common.report, "capture", CaptureChecked(o, runStart), runStart);
}

}  // namespace xfer
