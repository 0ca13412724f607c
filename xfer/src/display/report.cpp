#include "display/report.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "cli/exit_status.h"
#include "cli/program_version.h"
#include "display/progress.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "text_util.h"

namespace xfer {

Json ReportSeconds(double s) {
  if (s < 0) s = 0;
  return static_cast<double>(static_cast<int64_t>(s * 1000 + 0.5)) / 1000;
}

Json ReportHead(const std::string &command, int exitStatus, int signal, double runStart) {
  Json j;
  j["report_version"] = kReportVersion;
  j["program"] = "xfer";
  j["version"] = XFER_VERSION;
  j["command"] = command;
  j["exit_status"] = exitStatus;
  j["interrupted"] = signal == SIGINT    ? Json("SIGINT")
                     : signal == SIGTERM ? Json("SIGTERM")
                     : signal == SIGHUP  ? Json("SIGHUP")
                                         : Json(nullptr);
  j["seconds"] = ReportSeconds(Now() - runStart);
  j["ports"] = Json::array();
  return j;
}

Json PortHeadToJson(const PortHead &head, double runStart) {
  Json p;
  p["device"] = head.device;
  p["port"] = head.port;
  p["direction"] = head.sending ? "send" : "receive";
  p["ok"] = head.ok;
  p["status"] = head.status;
  p["status_text"] = head.statusText;
  p["start_seconds"] = ReportSeconds(head.startAt - runStart);
  p["first_data_seconds"] =
      head.firstDataAt >= 0 ? ReportSeconds(head.firstDataAt - runStart) : Json(nullptr);
  p["end_seconds"] = ReportSeconds(head.endAt - runStart);
  p["seconds"] = ReportSeconds(head.endAt - head.startAt);
  return p;
}

std::string ProtocolName(const Job &job) {
  if (job.zmodem) return "zmodem";
  if (!job.batch) return "xmodem";
  return job.ncg == kStreamStart ? "ymodem-g" : "ymodem";
}

Json JobToJson(const Job &job, double runStart) {
  int64_t payload = 0;
  Json files = Json::array();
  for (const FileResult &f : job.files) {
    Json o;
    o["name"] = f.name;
    if (!job.sending) o["saved_as"] = f.savedAs.empty() ? Json(nullptr) : Json(f.savedAs);
    o["size"] = f.size >= 0 ? Json(f.size) : Json(nullptr);
    o["bytes"] = f.bytes;
    o["status"] = f.code;
    o["status_text"] = StatusText(f.code);
    o["seconds"] = ReportSeconds(f.seconds);
    o["errors"] = f.errors;
    if (job.zmodem) {
      o["resumed_bytes"] = f.resumedBytes;
      o["restarts"] = f.restarts;
      o["restart_offsets"] = f.restartOffsets;
    }
    if (job.sending) o["sent"] = f.sent;
    o["refused"] = f.refused;
    o["note"] = f.note;
    payload += f.bytes;
    files.push_back(o);
  }
  Json p = PortHeadToJson({.device = job.device,
                           .port = job.port,
                           .sending = job.sending,
                           .status = job.code,
                           .statusText = StatusText(job.code),
                           .ok = job.code == BLK_OK,
                           .startAt = job.startAt,
                           .firstDataAt = job.firstDataAt,
                           .endAt = job.endAt},
                          runStart);
  // The protocol follows the direction.
  Json head;
  for (auto it = p.begin(); it != p.end(); ++it) {
    head[it.key()] = it.value();
    if (it.key() == "direction") head["protocol"] = ProtocolName(job);
  }
  p = head;
  p["bytes"] = payload;
  if (job.zmodem) {
    int64_t resumed = 0;
    for (const FileResult &f : job.files) resumed += f.resumedBytes;
    p["resumed_bytes"] = resumed;
  }
  p["line_bytes_received"] = job.rxTotal;
  p["line_bytes_sent"] = job.txTotal;
  p["files"] = files;
  return p;
}

Json SessionReport(const std::vector<std::unique_ptr<Job>> &jobs, const std::string &command,
                   int exitStatus, int signal, double runStart) {
  Json r = ReportHead(command, exitStatus, signal, runStart);
  for (const auto &j : jobs) r["ports"].push_back(JobToJson(*j, runStart));
  return r;
}

bool CheckReportPath(const std::string &path, std::string &error) {
  if (path.empty() || path == "-") return true;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    error = "--report " + Escape(path) + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

int WriteReportFor(const std::string &path, const Json &report, int exitStatus) {
  if (!WriteReport(path, report) && exitStatus == kExitOk) return kExitFailed;
  return exitStatus;
}

int ReportUsageExit(const std::string &path, const std::string &command, int exitStatus,
                    double runStart) {
  if (path.empty() || exitStatus != kExitUsage) return exitStatus;
  Json r = ReportHead(command, exitStatus, 0, runStart);
  r.erase("ports");  // the error comes before the (empty) ports
  r["error"] = LastUsageError();
  r["ports"] = Json::array();
  WriteReport(path, r);
  return exitStatus;
}

bool WriteReport(const std::string &path, const Json &report) {
  // Names from the peer need not be UTF-8: such bytes become U+FFFD.
  std::string text = report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    PrintError("xfer: cannot write the report to " + path + "\n");
    return false;
  }
  return true;
}

}  // namespace xfer
