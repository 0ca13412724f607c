// xfer demo: the whole job on a simulated cable inside this process, with
// no hardware: a YMODEM-1K batch from one port to the other, live progress
// for both ends, every received byte compared with what was sent.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli/options.h"
#include "display/report.h"
#include "files/demo_files.h"
#include "files/send_files.h"
#include "sessions/block_session.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "sessions/zmodem_session.h"
#include "text_util.h"

namespace xfer {

namespace {

// PAIR:OPTIONS arguments, by the pair's index (0-based).
bool ParseFaults(const DemoOptions &o, std::map<int, std::string> &faults, std::string &error) {
  for (const std::string &f : o.faults) {
    size_t colon = f.find(':');
    int pair = colon == std::string::npos ? 0 : std::atoi(f.substr(0, colon).c_str());
    if (colon == std::string::npos || pair < 1 || pair > o.pairs || colon + 1 >= f.size()) {
      error =
          "--fault " + Escape(f) + ": give PAIR:OPTIONS with PAIR 1.." + std::to_string(o.pairs);
      return false;
    }
    faults[pair - 1] = f.substr(colon + 1);
  }
  return true;
}

std::string CableOptions(const DemoOptions &o, int pair, bool senderEnd, const std::string &fault) {
  std::string opts =
      "latency=" + std::to_string(o.latencyMs) +
      "&seed=" + std::to_string(o.seed + 2u * static_cast<uint32_t>(pair) + (senderEnd ? 0u : 1u));
  // Damage only what the sender sends: the engine answers a damaged block
  // with NAK and the sender sends it again.
  if (senderEnd && o.flip > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "&flip=%.9g", o.flip);
    opts += buf;
  }
  if (senderEnd && !fault.empty()) opts += "&" + fault;
  return opts;
}

// Ports 2k (sending) and 2k+1 (receiving) are the two ends of cable k.
std::vector<std::string> CableDevices(const DemoOptions &o,
                                      const std::map<int, std::string> &faults) {
  std::vector<std::string> devices;
  for (int k = 0; k < o.pairs; ++k) {
    std::string cable = "sim://demo" + std::to_string(k + 1);
    auto fault = faults.find(k);
    devices.push_back(cable + "?" +
                      CableOptions(o, k, true, fault == faults.end() ? "" : fault->second));
    devices.push_back(cable + "?" + CableOptions(o, k, false, ""));
  }
  return devices;
}

// What the demo found when it compared the received files with the sent.
struct Outcome {
  size_t identical = 0, expected = 0;
  int64_t payload = 0;  // bytes of the identical files
  int naks = 0;
  double seconds = 0;  // from the first port's start to the last port's end
  uint32_t flipped = 0;
  int status = kExitOk;
};

class Demo {
 public:
  explicit Demo(const DemoOptions &o) : o_(o), work_(o.keep) {}
  int Run();

 private:
  bool PrepareFiles(std::string &error);
  bool OpenCables(const std::map<int, std::string> &faults);
  bool AddPair(int k, std::string &error);
  void PrintIntro() const;
  void CloseCables();
  void Compare(int sig);
  void PrintOutcome() const;
  std::string OutcomeLine() const;

  const DemoOptions &o_;
  DemoFolder work_;
  std::vector<std::string> files_;
  std::vector<int64_t> sizes_;
  std::vector<std::string> devices_;
  std::vector<std::string> received_;  // each pair's folder
  BlockSession session_{o_.verbose, Progress::Choose(o_.quiet)};
  ZmodemSession zsession_{o_.verbose, Progress::Choose(o_.quiet)};  // with -z
  const Jobs &jobs() const { return o_.zmodem ? zsession_.jobs() : session_.jobs(); }
  void Release() const {
    if (o_.zmodem) {
      ZMRELEASE();
    } else {
      BLKRELEASE();
    }
  }
  Outcome out_;
};

bool Demo::PrepareFiles(std::string &error) {
  if (!work_.Make(error)) return false;
  files_ = o_.files;
  if (files_.empty()) {
    files_ = MakeSamples(work_.path(), o_.seed);
    if (files_.empty()) {
      error = "cannot write the sample files in " + work_.path();
      return false;
    }
  }
  return CheckSendFiles(files_, true, sizes_, error);
}

bool Demo::OpenCables(const std::map<int, std::string> &faults) {
  devices_ = CableDevices(o_, faults);
  if (!OpenPorts(devices_, o_.baud, false)) return false;
  if (o_.zmodem) {
    const auto last = static_cast<int16_t>(devices_.size() - 1);
    if (ZMACQUIRE(0, last) == ZM_OK) {
      ZMDEBUG(static_cast<int16_t>(o_.verbose ? o_.debug : 0));
      return true;
    }
    std::fprintf(stderr, "xfer: the ZMODEM engine cannot take %zu ports\n", devices_.size());
    ClosePorts(static_cast<int>(devices_.size()));
    return false;
  }
  // The engine at xfer's defaults, as send and receive run it.
  if (AcquireEngine(static_cast<int>(devices_.size()), o_.verbose ? o_.debug : 0) &&
      ApplyEngineSettings(EngineSettings{}))
    return true;
  ClosePorts(static_cast<int>(devices_.size()));
  return false;
}

// The sending and the receiving job of cable k.
bool Demo::AddPair(int k, std::string &error) {
  const std::string tag = o_.pairs > 1 ? " " + std::to_string(k + 1) : "";
  const std::string dir =
      work_.path() + "/received" + (o_.pairs > 1 ? "-" + std::to_string(k + 1) : "");
  std::unique_ptr<Staging> staging;
  if (mkdir(dir.c_str(), 0700) != 0 || !(staging = Staging::Create(dir, error))) {
    error = "cannot make " + dir + ": " + (error.empty() ? std::strerror(errno) : error);
    return false;
  }
  received_.push_back(dir);
  auto tx = std::make_unique<Job>();
  tx->port = static_cast<int16_t>(2 * k);
  tx->device = devices_[tx->port];
  tx->label = "sender" + tag;
  tx->paths = files_;
  // The sample files live in the run's own folder: shown by their names.
  if (o_.files.empty())
    for (const std::string &path : files_) tx->shownNames.push_back(AnnouncedName(path));
  tx->sizes = sizes_;
  tx->oneK = true;
  tx->batch = true;
  auto rx = std::make_unique<Job>();
  rx->port = static_cast<int16_t>(2 * k + 1);
  rx->device = devices_[rx->port];
  rx->label = "receiver" + tag;
  rx->sending = false;
  rx->batch = true;
  if (o_.streaming) rx->ncg = kStreamStart;
  rx->staging = std::move(staging);
  rx->keepPartial = o_.keep;  // without --keep the received files go with the run's folder
  if (o_.zmodem) {
    zsession_.Add(std::move(tx), ZmodemSettings{});
    zsession_.Add(std::move(rx), ZmodemSettings{});
    return true;
  }
  session_.Add(std::move(tx));
  session_.Add(std::move(rx));
  return true;
}

void Demo::PrintIntro() const {
  std::string rate = o_.baud > 0 ? std::to_string(o_.baud) + " baud" : "no rate limit";
  std::fprintf(stderr, "demo: %zu file%s, %s over %d simulated cable%s (%s, latency %d ms%s)\n",
               files_.size(), files_.size() == 1 ? "" : "s",
               o_.zmodem      ? "ZMODEM"
               : o_.streaming ? "YMODEM-g (1K)"
                              : "YMODEM-1K",
               o_.pairs, o_.pairs == 1 ? "" : "s", rate.c_str(), o_.latencyMs,
               o_.flip > 0 ? (", bit flips " + std::to_string(o_.flip)).c_str() : "");
}

void Demo::CloseCables() {
  for (int k = 0; k < o_.pairs; ++k) {
    PortSimStats stats = {};
    PortSimGetStats(static_cast<int16_t>(2 * k), &stats);
    out_.flipped += stats.flipped;
  }
  ClosePorts(static_cast<int>(devices_.size()));
  Release();
  for (auto &j : jobs())
    if (j->staging) j->staging->Close();
}

// Compares every received file with its source.
void Demo::Compare(int sig) {
  double first = -1, last = 0;
  for (const auto &j : jobs()) {
    if (j->code != BLK_OK) out_.status = kExitFailed;
    if (first < 0 || j->startAt < first) first = j->startAt;
    if (j->endAt > last) last = j->endAt;
    if (j->sending) continue;
    for (const FileResult &f : j->files) out_.naks += o_.zmodem ? f.restarts : f.errors;
  }
  out_.seconds = last - first;
  out_.expected = files_.size() * static_cast<size_t>(o_.pairs);
  for (size_t k = 0; k < received_.size(); ++k) {
    for (const std::string &sent : files_) {
      const std::string name = AnnouncedName(sent);
      int64_t size = 0;
      if (SameContents(sent, received_[k] + "/" + name, size)) {
        ++out_.identical;
        out_.payload += size;
      } else if (sig == 0) {  // a failure: shown also with -q
        std::fprintf(stderr, "demo: %s%s: the received file differs from the one sent\n",
                     Escape(name).c_str(),
                     o_.pairs > 1 ? (" (pair " + std::to_string(k + 1) + ")").c_str() : "");
      }
    }
  }
  if (out_.identical != out_.expected) out_.status = kExitFailed;
  if (sig != 0) out_.status = ExitStatusForSignal(sig);
}

// "demo: 3 of 3 files identical, 123.9 KiB in 11.9 s: payload ..."
std::string Demo::OutcomeLine() const {
  const double secs = out_.seconds;
  const double payload = static_cast<double>(out_.payload);
  std::string line = "demo: " + std::to_string(out_.identical) + " of " +
                     std::to_string(out_.expected) + " files identical, " + FormatBytes(payload) +
                     " in " + FormatSeconds(secs);
  if (secs > 0) line += ": payload " + FormatRate(payload / secs);
  if (o_.baud > 0) {
    const double lineRate = o_.baud / 10.0 * o_.pairs;
    line += " of a line rate of " + FormatRate(lineRate);
    if (secs > 0) {
      char pct[32];
      std::snprintf(pct, sizeof pct, " (%.0f%%)", 100.0 * (payload / secs) / lineRate);
      line += pct;
    }
  }
  line += "; " + std::to_string(out_.naks) + (o_.zmodem ? " restart" : " NAK") +
          (out_.naks == 1 ? "" : "s");
  if (o_.flip > 0) {
    line +=
        " for " + std::to_string(out_.flipped) + " damaged byte" + (out_.flipped == 1 ? "" : "s");
  }
  return line;
}

void Demo::PrintOutcome() const {
  std::fprintf(stderr, "%s\n", OutcomeLine().c_str());
  if (o_.pairs > 1) {
    for (const auto &j : jobs())
      if (j->code != BLK_OK) {
        std::fprintf(stderr, "demo: %s FAILED: %s\n", j->label.c_str(),
                     StatusWithCode(j->code).c_str());
      }
  }
  if (o_.keep) std::fprintf(stderr, "demo: the files are in %s\n", work_.path().c_str());
}

int Demo::Run() {
  const double runStart = Now();
  std::map<int, std::string> faults;
  std::string error;
  if (!CheckReportPath(o_.report, error)) return UsageError(error);
  if (!ParseFaults(o_, faults, error) || !PrepareFiles(error))
    return ReportUsageExit(o_.report, "demo", UsageError(error), runStart);
  if (!OpenCables(faults)) return ReportUsageExit(o_.report, "demo", kExitUsage, runStart);
  for (int k = 0; k < o_.pairs; ++k) {
    if (!AddPair(k, error)) {
      Release();
      ClosePorts(static_cast<int>(devices_.size()));
      return ReportUsageExit(o_.report, "demo", UsageError(error), runStart);
    }
  }
  if (!o_.quiet) PrintIntro();
  const int sig = o_.zmodem ? zsession_.Run() : session_.Run();
  CloseCables();
  Compare(sig);
  // -q leaves out the summary of a run that went well, not of one that failed.
  if (!o_.quiet || (out_.status == kExitFailed && sig == 0)) PrintOutcome();
  if (o_.report.empty()) return out_.status;
  Json r = SessionReport(jobs(), "demo", out_.status, sig, runStart);
  r["identical_files"] = out_.identical;
  r["expected_files"] = out_.expected;
  return WriteReportFor(o_.report, r, out_.status);
}

}  // namespace

int RunDemo(const DemoOptions &o) { return Demo(o).Run(); }

}  // namespace xfer
