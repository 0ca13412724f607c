// xfer send and xfer receive.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "cli/options.h"
#include "commands/block_commands.h"
#include "display/progress.h"
#include "display/report.h"
#include "files/send_files.h"
#include "sessions/block_session.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "text_util.h"

namespace xfer {

namespace {

constexpr size_t kMaxPorts = BLK_MAX_PORTS;

}  // namespace

bool CheckPorts(const CommonOptions &c, std::string &error) {
  if (c.ports.empty()) {
    error = "--port is required";
    return false;
  }
  if (c.ports.size() > kMaxPorts) {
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
  return CheckReportPath(c.report, error);
}

namespace {

// Opens the ports, acquires them in the engine and applies the settings.
int Prepare(const CommonOptions &c) {
  if (!OpenPorts(c.ports, c.baud, c.rtscts)) return kExitUsage;
  const int n = static_cast<int>(c.ports.size());
  if (!AcquireEngine(n, c.verbose ? c.debug : 0)) {
    ClosePorts(n);
    return kExitUsage;
  }
  if (!ApplyEngineSettings(c.engine)) {
    BLKRELEASE();
    ClosePorts(n);
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace

std::unique_ptr<Job> NewJob(const CommonOptions &c, size_t index, bool sending) {
  auto j = std::make_unique<Job>();
  j->port = static_cast<int16_t>(index);
  j->device = c.ports[index];
  j->label = Escape(j->device);
  j->sending = sending;
  return j;
}

namespace {
std::string Files(int n) { return std::to_string(n) + " file" + (n == 1 ? "" : "s"); }

}  // namespace

std::string SummaryLine(const Job &j) {
  int64_t bytes = 0;
  int ok = 0, refused = 0;
  // A refused file is none of the files received: only what was stored
  // counts, as the user finds it in the folder.
  for (const FileResult &f : j.files) {
    if (!f.refused) bytes += f.bytes;
    if (f.code == BLK_OK && f.sent && !f.refused) ++ok;
    if (f.refused) ++refused;
  }
  const double t = j.endAt - j.startAt;
  std::string line = j.label + ": ";
  // Why it failed was told as it happened (with the file, and what was
  // kept of it): the summary counts.
  if (j.noSender || j.code != BLK_OK)
    return line + "FAILED after " + Files(ok) + ", " + FormatBytes(static_cast<double>(bytes));
  line += std::string(j.sending ? "sent " : "received ") + Files(ok);
  if (refused) line += ", refused " + std::to_string(refused);
  line += ", " + FormatBytes(static_cast<double>(bytes)) + " in " + FormatSeconds(t);
  if (t > 0 && bytes > 0) line += " (" + FormatRate(static_cast<double>(bytes) / t) + ")";
  return line;
}

void PrintSummary(const Jobs &jobs) {
  size_t failed = 0;
  for (const auto &j : jobs) {
    if (j->code != BLK_OK) ++failed;
    PrintError(SummaryLine(*j) + "\n");
  }
  if (jobs.size() > 1) {
    PrintError(std::to_string(jobs.size()) + " ports: " + std::to_string(jobs.size() - failed) +
               " succeeded, " + std::to_string(failed) + " failed\n");
  }
}

int RunStatus(const Jobs &jobs, int sig) {
  if (sig != 0) return ExitStatusForSignal(sig);
  for (const auto &j : jobs) {
    if (j->code != BLK_OK) return kExitFailed;
    for (const FileResult &f : j->files)
      if (f.refused) return kExitFailed;
  }
  return kExitOk;
}

namespace {

int Finish(BlockSession &s, const CommonOptions &c, const std::string &command, int sig,
           double runStart) {
  ClosePorts(static_cast<int>(c.ports.size()));
  BLKRELEASE();
  if (!c.quiet) PrintSummary(s.jobs());
  const int status = RunStatus(s.jobs(), sig);
  if (c.report.empty()) return status;
  return WriteReportFor(c.report, SessionReport(s.jobs(), command, status, sig, runStart), status);
}

}  // namespace

std::vector<std::string> ReceiveTargets(const ReceiveOptions &o, bool staged) {
  const size_t n = o.common.ports.size();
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
  return targets;
}

bool MakeStagings(const ReceiveOptions &o, const std::vector<std::string> &targets,
                  std::vector<std::unique_ptr<Staging>> &stagings, std::string &error) {
  struct stat st;
  if (stat(o.dir.c_str(), &st) != 0) {
    error = Escape(o.dir) + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = Escape(o.dir) + ": not a folder";
    return false;
  }
  for (const std::string &t : targets) {
    if (t != o.dir && mkdir(t.c_str(), 0777) != 0 && errno != EEXIST) {
      error = Escape(t) + ": " + std::strerror(errno);
      return false;
    }
    auto staging = Staging::Create(t, error);
    if (!staging) {
      error = Escape(error);
      return false;
    }
    stagings.push_back(std::move(staging));
  }
  return true;
}

namespace {

// The folder part of a FILE ("." for a plain name) and its name.
std::string FolderOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks each FILE a receive writes before anything starts: an existing
// one must be a regular file that the policy lets go (it stays untouched
// until the received file replaces it on success), and its folder must
// take the staging folder the file arrives in first.
bool MakeFileStagings(const ReceiveOptions &o, const std::vector<std::string> &targets,
                      std::vector<std::unique_ptr<Staging>> &stagings, std::string &error) {
  for (const std::string &t : targets) {
    if (!IsPlainName(BaseName(t))) {
      error = Escape(t) + ": not a file name";
      return false;
    }
    struct stat st;
    if (lstat(t.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        error = Escape(t) + ": not a regular file";
        return false;
      }
      if (o.collision == Collision::kKeep) {
        error = Escape(t) + " exists (--overwrite replaces it, --rename keeps both)";
        return false;
      }
    }
    auto staging = Staging::Create(FolderOf(t), error);
    if (!staging) {
      error = Escape(error);
      return false;
    }
    stagings.push_back(std::move(staging));
  }
  return true;
}

// send once its ports and report path passed.
int SendChecked(const SendOptions &o, double runStart) {
  std::string error;
  if (o.files.empty()) return UsageError("send needs at least one FILE");
  if (!o.ymodem && o.files.size() > 1)
    return UsageError("XMODEM carries one file; use --ymodem to send several");
  std::vector<int64_t> sizes;
  if (!CheckSendFiles(o.files, o.ymodem, sizes, error)) return UsageError(error);
  if (int r = Prepare(o.common); r != kExitOk) return r;

  BlockSession s(o.common.verbose, Progress::Choose(o.common.quiet, AnyOnStdio(o.common.ports)));
  for (size_t i = 0; i < o.common.ports.size(); ++i) {
    auto j = NewJob(o.common, i, true);
    j->paths = o.files;
    j->sizes = sizes;
    j->oneK = o.oneK;
    j->batch = o.ymodem;
    s.Add(std::move(j));
  }
  const int sig = s.Run();
  return Finish(s, o.common, "send", sig, runStart);
}

// receive once its ports and report path passed.
int ReceiveChecked(const ReceiveOptions &o, double runStart) {
  std::string error;
  if (!o.ymodem && o.file.empty())
    return UsageError("receive needs FILE, or --ymodem to receive a batch");
  if (o.dirGiven && !o.file.empty())
    return UsageError("--dir is for a batch under the sender's names; FILE names the file itself");
  const bool batchFolder = o.ymodem && o.file.empty();
  const std::vector<std::string> targets = ReceiveTargets(o, batchFolder);
  std::vector<std::unique_ptr<Staging>> stagings;
  std::set<std::string> folders;
  for (const std::string &t : targets) folders.insert(batchFolder ? t : FolderOf(t));
  for (const std::string &f : folders)
    for (const std::string &line : LeftStagings(f)) PrintError("xfer: " + line + "\n");
  if (batchFolder ? !MakeStagings(o, targets, stagings, error)
                  : !MakeFileStagings(o, targets, stagings, error))
    return UsageError(error);
  if (int r = Prepare(o.common); r != kExitOk) return r;

  BlockSession s(o.common.verbose, Progress::Choose(o.common.quiet, AnyOnStdio(o.common.ports)));
  for (size_t i = 0; i < o.common.ports.size(); ++i) {
    auto j = NewJob(o.common, i, false);
    j->batch = o.ymodem;
    j->ncg = o.streaming ? kStreamStart : o.checksum ? kNak : kCrcStart;
    j->collision = o.collision;
    j->senderWaitS = o.waitS;
    j->stripPad = o.stripPad;
    j->staging = std::move(stagings[i]);
    if (!batchFolder) {
      // The engine writes FILE's name inside the staging folder; a batch
      // into FILE takes its first file only.
      j->target = targets[i];
      j->receiveName = BaseName(targets[i]);
    }
    s.Add(std::move(j));
  }
  const int sig = s.Run();
  const int status = Finish(s, o.common, "receive", sig, runStart);
  for (auto &j : s.jobs())
    if (j->staging) j->staging->Close();
  return status;
}

}  // namespace

int RunSend(const SendOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckPorts(o.common, error)) return UsageError(error);
  return ReportUsageExit(o.common.report, "send", SendChecked(o, runStart), runStart);
}

int RunReceive(const ReceiveOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckPorts(o.common, error)) return UsageError(error);
  return ReportUsageExit(o.common.report, "receive", ReceiveChecked(o, runStart), runStart);
}

}  // namespace xfer
