// xfer send -z and xfer receive -z: the same checks, folders, summary and
// report as the block commands, with the ZMODEM engine driving the ports.
#include <cstdio>
#include <set>

#include "cli/options.h"
#include "commands/block_commands.h"
#include "display/progress.h"
#include "display/report.h"
#include "files/resume_partials.h"
#include "files/send_files.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "sessions/zmodem_session.h"
#include "text_util.h"

namespace xfer {

namespace {

// Opens the ports and acquires them in the ZMODEM engine.
int PrepareZmodem(const CommonOptions &c) {
  if (!OpenPorts(c.ports, c.baud, c.rtscts)) return kExitUsage;
  const int n = static_cast<int>(c.ports.size());
  const int16_t r = ZMACQUIRE(0, static_cast<int16_t>(n - 1));
  if (r != ZM_OK) {
    ClosePorts(n);
    return UsageError("the ZMODEM engine cannot take " + std::to_string(n) +
                      " ports: " + StatusWithCode(r));
  }
  ZMDEBUG(static_cast<int16_t>(c.verbose ? c.debug : 0));
  return kExitOk;
}

int FinishZmodem(const ZmodemSession &s, const CommonOptions &c, const std::string &command,
                 int sig, double runStart) {
  ClosePorts(static_cast<int>(c.ports.size()));
  ZMRELEASE();
  if (!c.quiet) PrintSummary(s.jobs());
  const int status = RunStatus(s.jobs(), sig);
  if (c.report.empty()) return status;
  return WriteReportFor(c.report, SessionReport(s.jobs(), command, status, sig, runStart), status);
}

}  // namespace

int RunZmodemSend(const SendOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckPorts(o.common, error)) return UsageError(error);
  if (o.files.empty()) return UsageError("send needs at least one FILE");
  std::vector<int64_t> sizes;
  // A ZMODEM header carries what a YMODEM one does: the same names go.
  if (!CheckSendFiles(o.files, true, sizes, error)) return UsageError(error);
  if (int r = PrepareZmodem(o.common); r != kExitOk) return r;

  ZmodemSession s(o.common.verbose, Progress::Choose(o.common.quiet, AnyOnStdio(o.common.ports)));
  ZmodemSettings zm = o.zm;
  zm.keepTimes = o.common.engine.fileInfo;
  for (size_t i = 0; i < o.common.ports.size(); ++i) {
    auto j = NewJob(o.common, i, true);
    j->paths = o.files;
    j->sizes = sizes;
    j->batch = true;
    s.Add(std::move(j), zm);
  }
  const int sig = s.Run();
  return FinishZmodem(s, o.common, "send", sig, runStart);
}

int RunZmodemReceive(const ReceiveOptions &o) {
  const double runStart = Now();
  std::string error;
  if (!CheckPorts(o.common, error)) return UsageError(error);
  if (!o.file.empty())
    return UsageError("-z receives a batch under the sender's names: give --dir DIR, not FILE");
  const std::vector<std::string> targets = ReceiveTargets(o, true);
  std::set<std::string> folders(targets.begin(), targets.end());
  for (const std::string &f : folders)
    for (const std::string &line : LeftStagings(f)) PrintError("xfer: " + line + "\n");
  std::vector<std::unique_ptr<Staging>> stagings;
  if (!MakeStagings(o, targets, stagings, error)) return UsageError(error);
  if (int r = PrepareZmodem(o.common); r != kExitOk) return r;

  ZmodemSession s(o.common.verbose, Progress::Choose(o.common.quiet, AnyOnStdio(o.common.ports)));
  ZmodemSettings zm = o.zm;
  zm.keepTimes = o.common.engine.fileInfo;
  std::vector<std::vector<std::string>> offered(stagings.size());
  for (size_t i = 0; i < o.common.ports.size(); ++i) {
    auto j = NewJob(o.common, i, false);
    j->batch = true;
    j->collision = o.collision;
    j->senderWaitS = o.waitS;
    // The partial files of a failed run, where the engine looks for them.
    if (zm.resume) offered[i] = OfferPartials(*stagings[i]);
    j->staging = std::move(stagings[i]);
    s.Add(std::move(j), zm);
  }
  const int sig = s.Run();
  const int status = FinishZmodem(s, o.common, "receive", sig, runStart);
  for (size_t i = 0; i < s.jobs().size(); ++i) {
    const auto &j = s.jobs()[i];
    if (!j->staging) continue;
    WithdrawPartials(*j->staging, offered[i]);
    j->staging->Close();
  }
  return status;
}

}  // namespace xfer
