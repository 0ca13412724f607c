// xfer load: checks, ports, the session, the summary and the report.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cli/exit_status.h"
#include "cli/load_options.h"
#include "display/report.h"
#include "ldrxfer.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "sessions/load_session.h"
#include "text_util.h"

namespace xfer {
namespace {

constexpr size_t kMaxBoards = LDR_MAX_PORTS;

bool KnownLoader(const std::string &name) {
  char row[64];
  for (int16_t i = 0; LDRLOADERNAME(i, row, sizeof row) >= 0; ++i)
    if (name == row) return true;
  return false;
}

int Check(const LoadOptions &o) {
  const CommonOptions &c = o.common;
  if (c.ports.size() > kMaxBoards) return UsageError("at most 20 boards (--port)");
  for (const std::string &d : c.ports)
    if (d == "-") return UsageError("--port -: a load needs the boot loader's console, not stdio");
  struct stat st {};
  if (stat(o.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(o.file.c_str(), R_OK) != 0)
    return UsageError(Escape(o.file) + ": not a readable file");
  if (o.xmodem && st.st_size == 0)
    return UsageError(Escape(o.file) + ": empty; an XMODEM load cannot carry an empty file");
  if (!o.xmodem && o.file.find(',') != std::string::npos)
    return UsageError(Escape(o.file) + ": a YMODEM load takes no comma in the file's name");
  if (!KnownLoader(o.loader))
    return UsageError("--loader " + Escape(o.loader) + ": no such loader");
  if (o.then.size() > LDR_MAX_THEN) return UsageError("at most 16 --then commands");
  for (const std::string &t : o.then)
    if (t.empty() || t.size() > LDR_MAX_TEXT)
      return UsageError("--then: an empty or too long command");
  std::string error;
  if (!CheckReportPath(c.report, error)) return UsageError(error);
  return kExitOk;
}

std::string Hex(int64_t crc) {
  if (crc < 0) return "unknown";
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(crc));
  return text;
}

// "DEVICE: loaded fw.bin, 1.2 MiB to 0x40200000 in 3.1 s, CRC-32 0x1234abcd verified"
std::string SummaryLine(const BoardResult &b, const std::string &file) {
  std::string line = Escape(b.device) + ": ";
  if (b.code != LDR_OK) {
    line += "FAILED";
    if (!b.failedStep.empty()) line += " in step " + b.failedStep;
    line += ": " + LoadStatusText(b.code);
    if (!b.detail.empty()) line += ": " + Escape(b.detail);
    if (b.code == LDR_ERR_CRC_MISMATCH)
      line += " (board " + Hex(b.boardCrc) + ", file " + Hex(b.fileCrc) + ")";
    return line;
  }
  line += "loaded " + Escape(BaseName(file)) + ", " + FormatBytes(static_cast<double>(b.fileSize)) +
          " to " + Escape(b.address) + " in " + FormatSeconds(b.endAt - b.startAt);
  line += b.verified ? ", CRC-32 " + Hex(b.boardCrc) + " verified" : ", not verified";
  return line;
}

Json HexOrNull(int64_t crc) { return crc < 0 ? Json(nullptr) : Json(Hex(crc)); }

Json BoardToJson(const BoardResult &b, const LoadOptions &o, double runStart) {
  Json p = PortHeadToJson({.device = b.device,
                           .port = b.port,
                           .sending = true,
                           .status = b.code,
                           .statusText = LoadStatusText(b.code),
                           .ok = b.code == LDR_OK,
                           .startAt = b.startAt,
                           .endAt = b.endAt},
                          runStart);
  p["file"] = o.file;
  p["size"] = b.fileSize;
  p["loader"] = o.loader;
  p["protocol"] = o.xmodem ? "xmodem-1k" : "ymodem-1k";
  p["address"] = b.address.empty() ? Json(nullptr) : Json(b.address);
  p["console_baud"] = b.consoleBaud;
  p["load_baud"] = b.loadBaud;
  p["bytes_sent"] = b.bytesSent;
  p["loaded_size"] = b.loadedSize >= 0 ? Json(b.loadedSize) : Json(nullptr);
  p["file_crc32"] = HexOrNull(b.fileCrc);
  p["board_crc32"] = HexOrNull(b.boardCrc);
  p["verified"] = b.verified;
  p["failed_step"] = b.failedStep.empty() ? Json(nullptr) : Json(b.failedStep);
  p["detail"] = b.detail;
  p["block_status"] = b.blockCode;
  p["then_done"] = b.thenDone;
  Json steps = Json::array();
  for (const LoadStep &s : b.steps) {
    Json j;
    j["step"] = s.name;
    j["status"] = s.status;
    j["start_seconds"] = ReportSeconds(s.start);
    j["end_seconds"] = ReportSeconds(s.end);
    steps.push_back(j);
  }
  p["steps"] = steps;
  Json lines = Json::array();
  for (const LoadLine &l : b.lines) {
    Json j;
    j["step"] = l.step;
    j["text"] = l.text;
    lines.push_back(j);
  }
  p["lines"] = lines;
  return p;
}

}  // namespace

int RunLoad(const LoadOptions &o) {
  const double runStart = Now();
  if (const int status = Check(o); status != kExitOk) return status;
  const CommonOptions &c = o.common;
  const int n = static_cast<int>(c.ports.size());
  if (!OpenPorts(c.ports, c.baud, c.rtscts)) return kExitUsage;
  if (!AcquireEngine(n, c.verbose ? c.debug : 0) || !ApplyEngineSettings(c.engine)) {
    BLKRELEASE();
    ClosePorts(n);
    return kExitUsage;
  }
  const std::vector<BoardResult> boards = RunLoadSession(o);
  ClosePorts(n);
  BLKRELEASE();

  const int sig = PendingSignal();
  int status = kExitOk;
  for (const BoardResult &b : boards) {
    if (!c.quiet || b.code != LDR_OK) std::fprintf(stderr, "%s\n", SummaryLine(b, o.file).c_str());
    if (b.code != LDR_OK) status = kExitFailed;
  }
  if (sig != 0) status = ExitStatusForSignal(sig);
  if (c.report.empty()) return status;
  Json report = ReportHead("load", status, sig, runStart);
  for (const BoardResult &b : boards) report["ports"].push_back(BoardToJson(b, o, runStart));
  return WriteReportFor(c.report, report, status);
}

}  // namespace xfer
