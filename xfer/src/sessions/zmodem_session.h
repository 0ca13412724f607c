// Runs ZMODEM transfers on one or more ports at once, interleaved in one
// thread, as BlockSession runs the block engine: driver calls while a port
// makes progress, then one PortWait for all until the line moves or the
// earliest next timer of the engine falls due. What becomes of each file
// comes from the engine's events, not from its counters.
#ifndef XFER_ZMODEM_SESSION_H
#define XFER_ZMODEM_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "display/job_rows.h"
#include "display/progress.h"
#include "sessions/block_session.h"

struct ZMEvent;

namespace xfer {

class ZmodemSession {
 public:
  ZmodemSession(bool verbose, Progress::Mode mode);

  // Jobs on ports already opened and acquired (ZMACQUIRE), each with its
  // settings.
  void Add(std::unique_ptr<Job> job, const ZmodemSettings &settings);

  // Starts every job and runs them all to their end (or a signal).
  // Answers 0 when the run was not interrupted, else the signal.
  int Run();

  const Jobs &jobs() const { return jobs_; }
  Progress &progress() { return *progress_; }

 private:
  struct Port {
    Job *job = nullptr;  // owned by jobs_
    ZmodemSettings settings;
    size_t added = 0;                 // paths looked at by Feed (sending)
    std::vector<size_t> handed;       // the paths the engine took, in its order
    size_t begun = 0;                 // of handed, files that began or ended
    std::vector<FileResult> refused;  // paths the engine would not take
    bool ended = false;               // the batch's end was told to the engine
    int64_t errorsAtFileStart = 0;
    int64_t lastRx = -1, lastTx = -1;  // the byte counts after the last driver call
  };

  bool Start(Port &p);
  void Feed(Port &p);
  bool Turn(Port &p);
  void TakeEvents(Port &p);
  void OnEvent(Port &p, const ZMEvent &e);
  void BeginFile(Port &p, const ZMEvent &e);
  // The next handed file's place in the job's paths (sending).
  size_t NextPath(Port &p);
  void EndFile(Port &p, int16_t code, int64_t bytes);
  void Observe(Port &p);
  void StoreReceived(Job &job, FileResult &f, int16_t code);
  void NoteClosed(const Job &job, const FileResult &f);
  void End(Port &p);
  void Cancel(Port &p);
  void CheckSenderWait(Port &p);
  void DrainLog(Job &job);
  // A job that could not start: says why and ends it.
  void Fail(Job &job, const std::string &why, int16_t code);
  int32_t NextWaitMs() const;

  bool verbose_;
  std::unique_ptr<Progress> progress_;
  std::vector<Port> ports_;
  Jobs jobs_;  // the ports' jobs, for the rows and the report
  JobRows rows_;
};

}  // namespace xfer

#endif
