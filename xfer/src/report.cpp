#include "report.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "engine.h"
#include "engine_api.h"
#include "exit_status.h"
#include "program_version.h"
#include "text_util.h"

namespace xfer {

namespace {
nlohmann::json Seconds(double s) {
  return static_cast<double>(static_cast<int64_t>(s * 1000 + 0.5)) / 1000;
}
}  // namespace

nlohmann::json ReportHead(const std::string &command, int exitStatus, int signal, double runStart) {
  nlohmann::json j;
  j["report_version"] = kReportVersion;
  j["program"] = "xfer";
  j["version"] = XFER_VERSION;
  j["command"] = command;
  j["exit_status"] = exitStatus;
  j["interrupted"] = signal == SIGINT    ? nlohmann::json("SIGINT")
                     : signal == SIGTERM ? nlohmann::json("SIGTERM")
                     : signal == SIGHUP  ? nlohmann::json("SIGHUP")
                                         : nlohmann::json(nullptr);
  j["seconds"] = Seconds(Now() - runStart);
  j["ports"] = nlohmann::json::array();
  return j;
}

nlohmann::json JobToJson(const Job &job, double runStart) {
  nlohmann::json p;
  p["device"] = job.device;
  p["port"] = job.port;
  p["direction"] = job.sending ? "send" : "receive";
  p["ok"] = job.code == BLK_OK;
  p["status"] = job.code;
  p["status_text"] = StatusText(job.code);
  p["start_seconds"] = Seconds(job.startAt - runStart);
  p["first_data_seconds"] =
      job.firstDataAt >= 0 ? Seconds(job.firstDataAt - runStart) : nlohmann::json(nullptr);
  p["end_seconds"] = Seconds(job.endAt - runStart);
  p["seconds"] = Seconds(job.endAt - job.startAt);
  p["line_bytes_received"] = job.rxTotal;
  p["line_bytes_sent"] = job.txTotal;
  int64_t payload = 0;
  nlohmann::json files = nlohmann::json::array();
  for (const FileResult &f : job.files) {
    nlohmann::json o;
    o["name"] = f.name;
    if (!job.sending)
      o["saved_as"] = f.savedAs.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.savedAs);
    o["size"] = f.size >= 0 ? nlohmann::json(f.size) : nlohmann::json(nullptr);
    o["bytes"] = f.bytes;
    o["status"] = f.code;
    o["status_text"] = StatusText(f.code);
    o["seconds"] = Seconds(f.seconds);
    o["errors"] = f.errors;
    if (job.sending) o["sent"] = f.sent;
    o["refused"] = f.refused;
    o["note"] = f.note;
    payload += f.bytes;
    files.push_back(o);
  }
  p["bytes"] = payload;
  p["files"] = files;
  return p;
}

nlohmann::json SessionReport(const std::vector<std::unique_ptr<Job>> &jobs,
                             const std::string &command, int exitStatus, int signal,
                             double runStart) {
  nlohmann::json r = ReportHead(command, exitStatus, signal, runStart);
  for (const auto &j : jobs) r["ports"].push_back(JobToJson(*j, runStart));
  return r;
}

bool CheckReportPath(const std::string &path, std::string &error) {
  if (path.empty() || path == "-") return true;
  // Without O_TRUNC an earlier report keeps its contents until WriteReport runs. O_NONBLOCK makes
  // a FIFO with no reader fail at once instead of hanging, and O_NOCTTY keeps a terminal device
  // from becoming the controlling one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    error = "--report " + Escape(path) + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

int WriteReportFor(const std::string &path, const nlohmann::json &report, int exitStatus) {
  if (!WriteReport(path, report) && exitStatus == kExitOk) return kExitFailed;
  return exitStatus;
}

bool WriteReport(const std::string &path, const nlohmann::json &report) {
  // Names from the peer need not be UTF-8: such bytes become U+FFFD.
  std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "xfer: cannot write the report to %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace xfer
