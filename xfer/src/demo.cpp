// xfer demo: the whole job on a simulated cable inside this process, with
// no hardware: a YMODEM-1K batch from one port to the other, live progress
// for both ends, every received byte compared with what was sent.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "block_session.h"
#include "engine.h"
#include "engine_api.h"
#include "options.h"
#include "report.h"
#include "text_util.h"

namespace xfer {

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void RemoveTree(const std::string &path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

bool ReadFile(const std::string &path, std::string &data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  data = ss.str();
  return true;
}

// Sample files: some text, some binary, one of an odd size, so the batch
// shows 1024-byte blocks, a short last block and the header blocks.
std::vector<std::string> MakeSamples(const std::string &dir, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> paths;
  std::string text;
  const char *words[] = {"serial", "block",  "engine", "line",     "byte",
                         "batch",  "header", "check",  "receiver", "sender"};
  int lineNo = 0;
  while (text.size() < 24 * 1024) {
    text += std::to_string(++lineNo) + ":";
    for (int w = 0; w < 9; ++w) text += std::string(" ") + words[rng() % 10];
    text += "\n";
  }
  std::string bin(96 * 1024, '\0');
  for (char &c : bin) c = static_cast<char>(rng() & 0xFF);
  std::string odd(3000 + rng() % 1000, '\0');
  for (char &c : odd) c = static_cast<char>(rng() & 0xFF);
  const std::pair<const char *, std::string *> files[] = {
      {"notes.txt", &text}, {"firmware.bin", &bin}, {"odd-size.dat", &odd}};
  for (const auto &f : files) {
    std::string p = dir + "/" + f.first;
    if (!WriteFile(p, *f.second)) return {};
    paths.push_back(p);
  }
  return paths;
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

}  // namespace

int RunDemo(const DemoOptions &o) {
  double runStart = Now();
  std::map<int, std::string> faults;
  for (const std::string &f : o.faults) {
    size_t colon = f.find(':');
    int pair = colon == std::string::npos ? 0 : std::atoi(f.substr(0, colon).c_str());
    if (colon == std::string::npos || pair < 1 || pair > o.pairs || colon + 1 >= f.size()) {
      std::fprintf(stderr, "xfer: --fault %s: give PAIR:OPTIONS with PAIR 1..%d\n",
                   Escape(f).c_str(), o.pairs);
      return kExitUsage;
    }
    faults[pair - 1] = f.substr(colon + 1);
  }

  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/xfer-demo-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::fprintf(stderr, "xfer: cannot make a folder for the demo: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  const std::string work = buf.data();
  auto cleanup = [&]() {
    if (!o.keep) RemoveTree(work);
  };

  std::vector<std::string> files = o.files;
  if (files.empty()) {
    files = MakeSamples(work, o.seed);
    if (files.empty()) {
      std::fprintf(stderr, "xfer: cannot write the sample files in %s\n", work.c_str());
      cleanup();
      return kExitUsage;
    }
  }
  std::vector<int64_t> sizes;
  std::set<std::string> names;
  size_t listLength = 0;
  for (const std::string &f : files) {
    struct stat st;
    std::string why;
    if (stat(f.c_str(), &st) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (st.st_size > 2147483647) {
      why = "2 GiB or more cannot be sent";
    } else if (access(f.c_str(), R_OK) != 0) {
      why = std::strerror(errno);
    } else if (f.find(',') != std::string::npos) {
      why = "a name with a comma cannot go into a batch";
    } else if (!names.insert(BaseName(f)).second) {
      why = "two files of the batch have this name";
    }
    if (!why.empty()) {
      std::fprintf(stderr, "xfer: %s: %s\n", Escape(f).c_str(), why.c_str());
      cleanup();
      return kExitUsage;
    }
    sizes.push_back(st.st_size);
    listLength += f.size() + (listLength ? 1 : 0);
  }
  if (listLength > kNameListMax) {
    std::fprintf(stderr,
                 "xfer: the file names come to %zu characters; a batch carries at most %zu\n",
                 listLength, kNameListMax);
    cleanup();
    return kExitUsage;
  }

  // Ports 2k (sending) and 2k+1 (receiving) are the two ends of cable k.
  std::vector<std::string> devices;
  for (int k = 0; k < o.pairs; ++k) {
    std::string cable = "sim://demo" + std::to_string(k + 1);
    devices.push_back(cable + "?" + CableOptions(o, k, true, faults[k]));
    devices.push_back(cable + "?" + CableOptions(o, k, false, ""));
  }
  if (!OpenPorts(devices, o.baud, false)) {
    cleanup();
    return kExitUsage;
  }
  const int nports = static_cast<int>(devices.size());
  if (BLKACQUIRE(0, static_cast<int16_t>(nports - 1)) != 0) {
    std::fprintf(stderr, "xfer: the block engine cannot take %d ports\n", nports);
    ClosePorts(nports);
    cleanup();
    return kExitUsage;
  }
  BLKDEBUG(static_cast<int16_t>(o.verbose ? o.debug : 0));

  std::vector<std::string> recvDirs;
  BlockSession s(o.verbose, Progress::Choose(o.quiet));
  for (int k = 0; k < o.pairs; ++k) {
    std::string tag = o.pairs > 1 ? " " + std::to_string(k + 1) : "";
    auto tx = std::make_unique<Job>();
    tx->port = static_cast<int16_t>(2 * k);
    tx->device = devices[2 * k];
    tx->label = "sender" + tag;
    tx->sending = true;
    tx->paths = files;
    tx->sizes = sizes;
    tx->oneK = true;
    tx->batch = true;

    std::string dir = work + "/received" + (o.pairs > 1 ? "-" + std::to_string(k + 1) : "");
    std::string error;
    std::unique_ptr<Staging> staging;
    if (mkdir(dir.c_str(), 0700) != 0 || !(staging = Staging::Create(dir, error))) {
      std::fprintf(stderr, "xfer: cannot make %s: %s\n", dir.c_str(),
                   error.empty() ? std::strerror(errno) : error.c_str());
      BLKRELEASE();
      ClosePorts(nports);
      cleanup();
      return kExitUsage;
    }
    recvDirs.push_back(dir);
    auto rx = std::make_unique<Job>();
    rx->port = static_cast<int16_t>(2 * k + 1);
    rx->device = devices[2 * k + 1];
    rx->label = "receiver" + tag;
    rx->sending = false;
    rx->batch = true;
    rx->ncg = 'C';
    rx->staging = std::move(staging);
    s.Add(std::move(tx));
    s.Add(std::move(rx));
  }

  if (!o.quiet) {
    std::string rate = o.baud > 0 ? std::to_string(o.baud) + " baud" : "no rate limit";
    std::fprintf(
        stderr, "demo: %zu file%s, YMODEM-1K over %d simulated cable%s (%s, latency %d ms%s)\n",
        files.size(), files.size() == 1 ? "" : "s", o.pairs, o.pairs == 1 ? "" : "s", rate.c_str(),
        o.latencyMs, o.flip > 0 ? (", bit flips " + std::to_string(o.flip)).c_str() : "");
  }
  int sig = s.Run();
  PortSimStats stats[20];
  std::memset(stats, 0, sizeof stats);
  for (int k = 0; k < o.pairs; ++k) PortSimGetStats(static_cast<int16_t>(2 * k), &stats[k]);
  ClosePorts(nports);
  BLKRELEASE();
  for (auto &j : s.jobs())
    if (j->staging) j->staging->Close();

  // Compare every received file with its source.
  int status = kExitOk;
  size_t identical = 0, expected = files.size() * static_cast<size_t>(o.pairs);
  int64_t payload = 0;
  int naks = 0;
  double first = -1, last = 0;
  for (const auto &j : s.jobs()) {
    if (j->code != 0) status = kExitFailed;
    if (first < 0 || j->startAt < first) first = j->startAt;
    if (j->endAt > last) last = j->endAt;
    if (j->sending) continue;
    for (const FileResult &f : j->files) naks += f.errors;
  }
  for (int k = 0; k < o.pairs; ++k) {
    for (size_t i = 0; i < files.size(); ++i) {
      std::string a, b;
      std::string got = recvDirs[static_cast<size_t>(k)] + "/" + BaseName(files[i]);
      bool same = ReadFile(files[i], a) && ReadFile(got, b) && a == b;
      if (same) {
        ++identical;
        payload += static_cast<int64_t>(a.size());
      } else if (!o.quiet && sig == 0) {
        std::fprintf(stderr, "demo: %s%s: the received file differs from the one sent\n",
                     Escape(BaseName(files[i])).c_str(),
                     o.pairs > 1 ? (" (pair " + std::to_string(k + 1) + ")").c_str() : "");
      }
    }
  }
  if (identical != expected) status = kExitFailed;
  if (sig != 0) status = ExitStatusForSignal(sig);

  if (!o.quiet) {
    double secs = last - first;
    std::string line = "demo: " + std::to_string(identical) + " of " + std::to_string(expected) +
                       " files identical, " + FormatBytes(static_cast<double>(payload)) + " in " +
                       FormatSeconds(secs);
    if (secs > 0) line += ": payload " + FormatRate(static_cast<double>(payload) / secs);
    if (o.baud > 0) {
      double lineRate = o.baud / 10.0 * o.pairs;
      line += " of a line rate of " + FormatRate(lineRate);
      if (secs > 0) {
        char pct[32];
        std::snprintf(pct, sizeof pct, " (%.0f%%)",
                      100.0 * (static_cast<double>(payload) / secs) / lineRate);
        line += pct;
      }
    }
    uint32_t flipped = 0;
    for (int k = 0; k < o.pairs; ++k) flipped += stats[k].flipped;
    line += "; " + std::to_string(naks) + " NAK" + (naks == 1 ? "" : "s");
    if (o.flip > 0)
      line += " for " + std::to_string(flipped) + " damaged byte" + (flipped == 1 ? "" : "s");
    std::fprintf(stderr, "%s\n", line.c_str());
    if (o.pairs > 1) {
      for (const auto &j : s.jobs())
        if (j->code != 0) {
          std::fprintf(stderr, "demo: %s FAILED: %s\n", j->label.c_str(),
                       StatusWithCode(j->code).c_str());
        }
    }
    if (o.keep) std::fprintf(stderr, "demo: the files are in %s\n", work.c_str());
  }
  if (!o.report.empty()) {
    nlohmann::json r = ReportHead("demo", status, sig, runStart);
    for (const auto &j : s.jobs()) r["ports"].push_back(JobToJson(*j, runStart));
    r["identical_files"] = identical;
    r["expected_files"] = expected;
    if (!WriteReport(o.report, r) && status == kExitOk) status = kExitFailed;
  }
  cleanup();
  return status;
}

}  // namespace xfer
