// xfer send and xfer receive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "block_session.h"
#include "engine.h"
#include "engine_api.h"
#include "options.h"
#include "report.h"
#include "text_util.h"

namespace xfer {

namespace {

constexpr int64_t kMaxFileSize = 2147483647;  // the header block's size is a signed 32-bit count

int Usage(const std::string &text) {
  std::fprintf(stderr, "xfer: %s\n", text.c_str());
  return kExitUsage;
}

// Checks what every block command needs of its ports.
bool CheckPorts(const CommonOptions &c, std::string &error) {
  if (c.ports.empty()) {
    error = "--port is required";
    return false;
  }
  if (c.ports.size() > 20) {
    error = "at most 20 ports (--port given " + std::to_string(c.ports.size()) + " times)";
    return false;
  }
  int stdio = 0;
  for (const std::string &d : c.ports) stdio += d == "-" ? 1 : 0;
  if (stdio > 1) {
    error = "--port - may be given once";
    return false;
  }
  if (stdio && c.report == "-") {
    error = "--report - would write into the line: standard output is the port";
    return false;
  }
  return true;
}

// Opens the ports, acquires them in the engine and applies the settings.
int Prepare(const CommonOptions &c) {
  if (!OpenPorts(c.ports, c.baud, c.rtscts)) return kExitUsage;
  int n = static_cast<int>(c.ports.size());
  int16_t r = BLKACQUIRE(0, static_cast<int16_t>(n - 1));
  if (r != 0) {
    std::fprintf(stderr, "xfer: the block engine cannot take %d ports: %s\n", n,
                 StatusWithCode(r).c_str());
    ClosePorts(n);
    return kExitUsage;
  }
  BLKDEBUG(static_cast<int16_t>(c.verbose ? c.debug : 0));
  if (!ApplyEngineSettings(c.engine)) {
    BLKRELEASE();
    ClosePorts(n);
    return kExitUsage;
  }
  return kExitOk;
}

// Labels for progress rows and messages: the device as given, made
// unique when the same text names two ports.
std::string Label(const std::string &device) { return Escape(device); }

void PrintSummary(const BlockSession &s, bool quiet) {
  if (quiet) return;
  const auto &jobs = s.jobs();
  int failed = 0;
  for (const auto &j : jobs) {
    int64_t bytes = 0;
    int ok = 0, refused = 0, total = 0;
    for (const FileResult &f : j->files) {
      bytes += f.bytes;
      if (f.sent) ++total;
      if (f.code == 0 && f.sent && !f.refused) ++ok;
      if (f.refused) ++refused;
    }
    double t = j->endAt - j->startAt;
    std::string line = j->label + ": ";
    if (j->code == 0) {
      line += std::string(j->sending ? "sent " : "received ") + std::to_string(ok) + " file" +
              (ok == 1 ? "" : "s");
      if (refused) line += " (" + std::to_string(refused) + " refused)";
      line += ", " + FormatBytes(static_cast<double>(bytes)) + " in " + FormatSeconds(t);
      if (t > 0 && bytes > 0) line += " (" + FormatRate(static_cast<double>(bytes) / t) + ")";
    } else {
      ++failed;
      line += "FAILED: " + StatusWithCode(j->code) + " after " + std::to_string(ok) + " file" +
              (ok == 1 ? "" : "s") + ", " + FormatBytes(static_cast<double>(bytes));
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (jobs.size() > 1) {
    std::fprintf(stderr, "%zu ports: %zu succeeded, %d failed\n", jobs.size(),
                 jobs.size() - static_cast<size_t>(failed), failed);
  }
}

int Finish(BlockSession &s, const CommonOptions &c, const std::string &command, int sig,
           double runStart) {
  ClosePorts(static_cast<int>(c.ports.size()));
  BLKRELEASE();
  PrintSummary(s, c.quiet);
  int status = kExitOk;
  for (const auto &j : s.jobs()) {
    if (j->code != 0) status = kExitFailed;
    for (const FileResult &f : j->files)
      if (f.refused) status = kExitFailed;
  }
  if (sig != 0) status = ExitStatusForSignal(sig);
  if (!c.report.empty()) {
    nlohmann::json r = ReportHead(command, status, sig, runStart);
    for (const auto &j : s.jobs()) r["ports"].push_back(JobToJson(*j, runStart));
    if (!WriteReport(c.report, r) && status == kExitOk) status = kExitFailed;
  }
  return status;
}

}  // namespace

int RunSend(const SendOptions &o) {
  double runStart = Now();
  std::string error;
  if (!CheckPorts(o.common, error)) return Usage(error);
  if (o.files.empty()) return Usage("send needs at least one FILE");
  if (!o.ymodem && o.files.size() > 1)
    return Usage("XMODEM carries one file; use --ymodem to send several");
  std::vector<int64_t> sizes;
  size_t listLength = 0;
  for (const std::string &f : o.files) {
    struct stat st;
    if (stat(f.c_str(), &st) != 0) return Usage(Escape(f) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Usage(Escape(f) + ": not a regular file");
    if (st.st_size > kMaxFileSize) return Usage(Escape(f) + ": 2 GiB or more cannot be sent");
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Usage(Escape(f) + ": " + std::strerror(errno));
    close(fd);
    if (o.ymodem && f.find(',') != std::string::npos)
      return Usage(Escape(f) + ": a name with a comma cannot go into a batch");
    if (o.ymodem && AnnouncedName(f).empty())
      return Usage(Escape(f) +
                   ": a name ending in ':' or a backslash leaves nothing to announce in a batch");
    sizes.push_back(st.st_size);
    listLength += f.size() + (listLength ? 1 : 0);
  }
  if (listLength > kNameListMax)
    return Usage("the file names come to " + std::to_string(listLength) +
                 " characters; a batch carries at most " + std::to_string(kNameListMax));
  if (int r = Prepare(o.common); r != kExitOk) return r;

  BlockSession s(o.common.verbose, Progress::Choose(o.common.quiet));
  for (size_t i = 0; i < o.common.ports.size(); ++i) {
    auto j = std::make_unique<Job>();
    j->port = static_cast<int16_t>(i);
    j->device = o.common.ports[i];
    j->label = Label(j->device);
    j->sending = true;
    j->paths = o.files;
    j->sizes = sizes;
    j->oneK = o.oneK;
    j->batch = o.ymodem;
    s.Add(std::move(j));
  }
  int sig = s.Run();
  return Finish(s, o.common, "send", sig, runStart);
}

int RunReceive(const ReceiveOptions &o) {
  double runStart = Now();
  std::string error;
  if (!CheckPorts(o.common, error)) return Usage(error);
  if (!o.ymodem && o.file.empty())
    return Usage("receive needs FILE, or --ymodem to receive a batch");
  const bool staged = o.ymodem && o.file.empty();
  const size_t n = o.common.ports.size();
  if (staged) {
    struct stat st;
    if (stat(o.dir.c_str(), &st) != 0) return Usage(Escape(o.dir) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Usage(Escape(o.dir) + ": not a folder");
  }
  // One folder (batch) or one file name (XMODEM) per port when there are several.
  std::vector<std::string> targets;
  std::map<std::string, int> used;
  for (const std::string &d : o.common.ports) {
    std::string safe = SafeDeviceName(d);
    if (int k = used[safe]++; k > 0) safe += "-" + std::to_string(k + 1);
    if (staged) {
      targets.push_back(n == 1 ? o.dir : o.dir + "/" + safe);
    } else {
      targets.push_back(n == 1 ? o.file : o.file + "." + safe);
    }
  }
  std::vector<std::unique_ptr<Staging>> stagings;
  if (staged) {
    for (const std::string &t : targets) {
      if (t != o.dir && mkdir(t.c_str(), 0777) != 0 && errno != EEXIST)
        return Usage(Escape(t) + ": " + std::strerror(errno));
      auto st = Staging::Create(t, error);
      if (!st) return Usage(Escape(error));
      stagings.push_back(std::move(st));
    }
  }
  if (int r = Prepare(o.common); r != kExitOk) return r;

  BlockSession s(o.common.verbose, Progress::Choose(o.common.quiet));
  for (size_t i = 0; i < n; ++i) {
    auto j = std::make_unique<Job>();
    j->port = static_cast<int16_t>(i);
    j->device = o.common.ports[i];
    j->label = Label(j->device);
    j->sending = false;
    j->batch = o.ymodem;
    j->ncg = o.checksum ? 0x15 : 'C';
    j->collision = o.collision;
    if (staged) {
      j->staging = std::move(stagings[i]);
    } else {
      j->receiveName = targets[i];
    }
    s.Add(std::move(j));
  }
  int sig = s.Run();
  int status = Finish(s, o.common, "receive", sig, runStart);
  for (auto &j : s.jobs())
    if (j->staging) j->staging->Close();
  return status;
}

}  // namespace xfer
