#include "sessions/block_session.h"

#include <poll.h>

#include <algorithm>

#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "sessions/log_drain.h"
#include "text_util.h"

namespace xfer {

namespace {

// Driver calls one port may take in a row while it makes progress, before
// the next port's turn: keeps the ports interleaved.
constexpr int kCallsPerTurn = 64;

// Longest sleep of a loop whose ports wait for nothing sooner. A silent
// peer wakes the loop only when an engine timer is due (its start
// character, its deadline); signals end a sleep at once.
constexpr int32_t kIdleWaitMs = 60000;
constexpr int32_t kMsPerSecond = 1000;
// The progress display redraws this often while it is live.
constexpr int32_t kLiveWaitMs = 200;

int32_t Query(int16_t port, int16_t type) { return BLKGETPARAMETER(port, type); }

std::string CurrentName(int16_t port) {
  char buf[1100];
  int16_t n = BLKGETFILENAME(port, buf, static_cast<int16_t>(sizeof buf - 1));
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

// BLKDRIVER's answer at the end of a transfer: idle, or a deadline's code.
bool IsEndAnswer(int16_t answer) { return answer == BLK_STATE_IDLE || answer < 0; }

// How a sending job's file at path is named in messages and the report.
std::string ShownName(const Job &job, const std::string &path) {
  for (size_t i = 0; i < job.paths.size() && i < job.shownNames.size(); ++i)
    if (job.paths[i] == path) return job.shownNames[i];
  return path;
}

// The same for the job's file i, found without a search: a batch of
// thousands of files opens each in turn.
std::string ShownName(const Job &job, size_t i) {
  if (i < job.shownNames.size()) return job.shownNames[i];
  return i < job.paths.size() ? job.paths[i] : std::string();
}

// BLKSTARTTX, BLKADDTXFILE and BLKSTARTRX answer 1 when they took it.
constexpr int16_t kStarted = 1;

// A batch starts empty and takes its files one call each, so that its size
// is bounded by memory rather than by the start call's name list.
int16_t StartSending(const Job &job) {
  const int16_t oneK = job.oneK ? 1 : 0;
  if (!job.batch)
    return BLKSTARTTX(job.port, job.paths.empty() ? "" : job.paths[0].c_str(), oneK, 0);
  int16_t r = BLKSTARTTX(job.port, "", oneK, 1);
  for (size_t i = 0; r == kStarted && i < job.paths.size(); ++i)
    r = BLKADDTXFILE(job.port, job.paths[i].c_str());
  if (r != kStarted) BLKABORT(job.port);
  return r;
}

int16_t StartEngine(const Job &job) {
  if (job.sending) return StartSending(job);
  return BLKSTARTRX(job.port, job.receiveName.empty() ? nullptr : job.receiveName.c_str(),
                    static_cast<int16_t>(job.ncg), job.batch ? 1 : 0);
}

}  // namespace

std::string FailureLine(const Job &job, const FileResult *file, int16_t code) {
  std::string line = job.label + ": " + (job.sending ? "sending" : "receiving");
  if (file != nullptr && !file->name.empty()) line += " " + Escape(file->name);
  return line + ": " + StatusWithCode(code);
}

BlockSession::BlockSession(bool verbose, Progress::Mode mode)
    : verbose_(verbose), progress_(std::make_unique<Progress>(mode, 0, false)) {}

void BlockSession::Add(std::unique_ptr<Job> job) { jobs_.push_back(std::move(job)); }

bool BlockSession::SetReceiveFolder(Job &job) {
  if (!job.staging) return true;
  int16_t d = BLKSETDIRECTORY(job.port, job.staging->path().c_str());
  if (d == BLK_OK) return true;
  job.code = d;
  progress_->Message(job.label + ": cannot receive into " + Escape(job.staging->target()) + ": " +
                     StatusWithCode(d));
  job.endAt = Now();
  return false;
}

void BlockSession::Start(Job &job) {
  job.startAt = Now();
  if (!job.sending && !SetReceiveFolder(job)) return;
  int16_t r = StartEngine(job);
  if (r != kStarted) {
    job.code = r < 0 ? r : BLK_ERR_UNKNOWN;
    progress_->Message(FailureLine(job, nullptr, job.code));
    job.endAt = Now();
    return;
  }
  job.running = true;
}

void BlockSession::OpenFile(Job &job, const BLKEvent &began) {
  FileResult f;
  const size_t i = began.file >= 0 ? static_cast<size_t>(began.file) : job.files.size();
  f.name = job.sending ? ShownName(job, i) : std::string(began.name);
  f.startAt = Now();
  if (job.sending) {
    if (i < job.sizes.size()) f.size = job.sizes[i];
  } else if (job.batch && began.size >= 0) {
    f.size = began.size;  // the header announced it
  }
  job.errorsAtFileStart = job.sending ? 0 : Query(job.port, BLK_QUERY_ERROR_COUNT);
  job.files.push_back(f);
  job.fileOpen = true;
}

// Where a stored file is, for the report and the messages: beside FILE as
// the user wrote it, or in the batch's folder.
std::string StoredPath(const Job &job, const std::string &finalName) {
  if (job.target.empty()) return job.staging->target() + "/" + finalName;
  const size_t slash = job.target.find_last_of('/');
  return slash == std::string::npos ? finalName : job.target.substr(0, slash + 1) + finalName;
}

// The byte that fills up the last block of an XMODEM file.
constexpr uint8_t kFiller = 0x1A;

void BlockSession::StoreReceived(Job &job, FileResult &f, int16_t code) {
  if (!job.staging) {
    f.savedAs = f.name;
    return;
  }
  if (code == BLK_OK && job.stripPad && !job.batch) {
    const int64_t cut = job.staging->TrimTrailing(f.name, kFiller, f.lastBlockBytes);
    f.bytes -= cut;
    if (cut > 0) f.note = "cut " + std::to_string(cut) + " filler bytes (0x1A) off the end";
  }
  if (code != BLK_OK && !job.keepPartial) return;  // goes with its folder
  // A file that failed before any byte of it arrived leaves nothing behind.
  if (code != BLK_OK && job.staging->DiscardEmpty(f.name)) return;
  // A name the peer gave is stored without its control characters; the
  // name the user gave is stored as given.
  const std::string storeAs = job.target.empty() ? StoredName(f.name) : f.name;
  Delivery d = code == BLK_OK ? job.staging->Deliver(f.name, job.collision, storeAs)
                              : job.staging->KeepPartial(f.name, storeAs);
  if (d.stored) f.savedAs = StoredPath(job, d.finalName);
  if (code == BLK_OK && !d.stored) f.refused = true;
  if (!d.message.empty()) f.note = f.note.empty() ? d.message : f.note + "; " + d.message;
  if (code == BLK_ERR_FILE_SHORT && f.size >= 0) {
    f.note = "short: " + std::to_string(f.bytes) + " of " + std::to_string(f.size) + " bytes" +
             (f.note.empty() ? "" : "; " + f.note);
  }
  // A failed file's note goes with its failure line (NoteClosed), told once.
  if (code == BLK_OK && !f.note.empty())
    progress_->Message(job.label + ": " + Escape(f.name) + ": " + f.note);
}

void BlockSession::NoteClosed(const Job &job, const FileResult &f, int16_t code) {
  if (code != BLK_OK) {
    progress_->Message(FailureLine(job, &f, code) + (f.note.empty() ? "" : " (" + f.note + ")"));
    return;
  }
  if (f.refused) return;  // its message said so: it was not received into the folder
  double rate = f.seconds > 0 ? static_cast<double>(f.bytes) / f.seconds : 0;
  std::string line = job.label + ": " + (job.sending ? "sent " : "received ") + Escape(f.name) +
                     ": " + FormatBytes(static_cast<double>(f.bytes)) + " in " +
                     FormatSeconds(f.seconds);
  if (rate > 0) line += " (" + FormatRate(rate) + ")";
  if (f.errors > 0) line += ", " + std::to_string(f.errors) + " NAK" + (f.errors == 1 ? "" : "s");
  progress_->Note(line);
}

void BlockSession::CloseFile(Job &job, int16_t code) {
  if (!job.fileOpen || job.files.empty()) return;
  FileResult &f = job.files.back();
  job.fileOpen = false;
  f.code = code;
  f.seconds = Now() - f.startAt;
  if (code == BLK_OK && job.sending && f.size >= 0) f.bytes = f.size;
  if (f.size >= 0 && f.bytes > f.size) f.bytes = f.size;
  // Streaming, the receiver answers only the EOT: what went out of a file
  // that failed was never acknowledged.
  const bool streamed = Query(job.port, BLK_QUERY_STREAMED) == 1;
  if (job.sending && code != BLK_OK && streamed) {
    f.note = std::to_string(f.bytes) + " bytes streamed, none acknowledged; " +
             (code == BLK_ERR_CANCELLED       ? "the receiver cancelled"
              : code == BLK_ERR_EOT_NOT_ACKED ? "the receiver never answered the end of the file"
                                              : "then: " + StatusText(code));
    f.bytes = 0;
  }
  job.bytesBefore += f.bytes;
  if (!job.sending) StoreReceived(job, f, code);
  // The engine reaches its EOT only once every data block was acknowledged:
  // the data is whole at the far end, but the receiver never confirmed the
  // end of the file, so it may not have kept it.
  if (job.sending && code == BLK_ERR_EOT_NOT_ACKED && !streamed)
    f.note = "every data block was acknowledged; only the end of the file went unanswered";
  NoteClosed(job, f, code);
}

void BlockSession::TakeEvents(Job &job, bool ending) {
  for (BLKEvent e; BLKGETEVENT(job.port, &e) == 1;) {
    const bool ended = e.kind == BLK_EVENT_FILE_ENDED;
    // An end whose begin gave way in a full queue opens the file first.
    if ((ended || e.kind == BLK_EVENT_FILE_BEGAN) && !job.fileOpen) OpenFile(job, e);
    if (!ended) continue;
    job.files.back().bytes = e.bytes;
    if (e.code != BLK_OK) job.endedInFile = true;
    // A receive given up on (--wait) ends with the host's own code.
    CloseFile(job, ending && e.code != BLK_OK ? job.code : e.code);
  }
}

void BlockSession::Observe(Job &job) {
  const int16_t p = job.port;
  if (job.fileOpen) {
    FileResult &f = job.files.back();
    int32_t bytes = Query(p, BLK_QUERY_FILE_BYTES);
    if (bytes > f.bytes) f.lastBlockBytes = bytes - f.bytes;
    if (bytes >= 0) f.bytes = bytes;
    if (f.size > 0 && f.bytes >= f.size && f.fullAt < 0) f.fullAt = Now();
    int32_t errs = Query(p, BLK_QUERY_ERROR_COUNT);
    f.errors = job.sending ? errs : errs - job.errorsAtFileStart;
    if (f.bytes > 0 && job.firstDataAt < 0) job.firstDataAt = Now();
  }
  TakeEvents(job, false);
}

void BlockSession::AddUnsent(Job &job) {
  for (size_t i = job.files.size(); i < job.paths.size(); ++i) {
    FileResult f;
    f.name = ShownName(job, i);
    f.size = i < job.sizes.size() ? job.sizes[i] : -1;
    f.sent = false;
    f.code = job.code;
    f.note = "not sent";
    job.files.push_back(f);
  }
}

void BlockSession::End(Job &job) {
  const int16_t p = job.port;
  job.running = false;
  job.endAt = Now();
  job.code = job.noSender ? int16_t{BLK_ERR_TIMED_OUT}
                          : static_cast<int16_t>(Query(p, BLK_QUERY_LAST_CODE));
  job.rxTotal = static_cast<uint32_t>(Query(p, BLK_QUERY_RX_TOTAL));
  job.txTotal = static_cast<uint32_t>(Query(p, BLK_QUERY_TX_TOTAL));
  TakeEvents(job, true);
  // The engine ends every file it began with an event; this is a guard.
  if (job.fileOpen) {
    job.endedInFile = true;
    CloseFile(job, job.code);
  }
  const bool hadFile = job.endedInFile;
  if (job.sending) AddUnsent(job);
  if (!job.sending && job.batch && !job.target.empty() && job.code == BLK_ERR_CANNOT_OPEN &&
      Query(p, BLK_QUERY_FILES_DONE) > 0 && !hadFile) {
    // FILE takes one file: the engine refused the batch's next one before
    // anything of it was written.
    FileResult f;
    f.code = job.code;
    f.refused = true;
    f.note = "the sender's next file was refused: FILE takes one file (--dir receives a batch)";
    job.files.push_back(f);
    progress_->Message(job.label + ": " + Escape(job.target) +
                       " takes one file; the sender's "
                       "next file was refused (--dir DIR receives a whole batch)");
    return;
  }
  if (job.code != BLK_OK && !hadFile && !job.noSender) {
    FileResult f;
    f.name = job.sending ? ShownName(job, CurrentName(p)) : CurrentName(p);
    progress_->Message(FailureLine(job, f.name.empty() ? nullptr : &f, job.code));
  }
}

void BlockSession::Cancel(Job &job) {
  SendCancel(job.port, job.sending);
  BLKABORT(job.port);
  DrainLog(job);
  End(job);
}

namespace {

// A receive that still waits for its sender to begin, and gives up after
// senderWaitS (--wait). A batch has begun once a header came; an XMODEM
// file is named from the start, so it has begun once data came.
bool AwaitsSender(const Job &job) {
  const bool begun = job.batch ? !job.files.empty() : job.firstDataAt >= 0;
  return !job.sending && job.running && job.senderWaitS > 0 && !begun;
}

}  // namespace

void BlockSession::CheckSenderWait(Job &job) {
  if (!AwaitsSender(job)) return;
  if (Now() - job.startAt < job.senderWaitS) return;
  const int32_t state = Query(job.port, BLK_QUERY_STATE);
  // Still prompting for the first block: nobody is sending.
  if (state < BLK_STATE_RX_CLEAR_QUEUE || state > BLK_STATE_RX_FIRST_BLOCK) return;
  job.noSender = true;
  BLKABORT(job.port);
  DrainLog(job);
  progress_->Message(job.label + ": no sender began within " + std::to_string(job.senderWaitS) +
                     " s (--wait)");
  End(job);
}

void BlockSession::CancelRunning() {
  std::vector<int16_t> sendingPorts;
  for (auto &j : jobs_) {
    if (!j->running) continue;
    if (j->sending) sendingPorts.push_back(j->port);
    Cancel(*j);
  }
  ConfirmCancel(sendingPorts);
}

void BlockSession::DrainLog(Job &job) {
  xfer::DrainLog(BLKGETMESSAGE, job.port, job.label, verbose_, *progress_);
}

void BlockSession::WatchForZmodem(Job &job) {
  if (job.sending || job.zmodemHinted || Query(job.port, BLK_QUERY_ZMODEM_START) != 1) return;
  job.zmodemHinted = true;
  progress_->Message(
      job.label +
      ": the sender speaks ZMODEM (a ZMODEM header came): receive with xfer receive -z");
}

void BlockSession::ShowProgress() { rows_.Show(jobs_, *progress_); }

void BlockSession::WaitForLine(int32_t timeoutMs) {
  ++waits_;
  // PortWait wakes only for what is new on a line, so bytes that no step
  // can take yet (part of a block) do not keep it from sleeping.
  int16_t r = PortWait(timeoutMs);
  if (PendingSignal() != 0) return;
  if (r < 0) poll(nullptr, 0, std::min<int32_t>(timeoutMs, 10));
}

int32_t BlockSession::NextWaitMs() const {
  // Until the first timer of a port falls due (a pause, a deadline, the
  // next start character), unless the line moves first.
  int32_t wait = waitMs_ > 0 ? waitMs_ : kIdleWaitMs;
  if (progress_->mode() == Progress::Mode::kLive) wait = std::min(wait, kLiveWaitMs);
  for (const auto &j : jobs_) {
    if (!j->running) continue;
    const int32_t due = Query(j->port, BLK_QUERY_NEXT_TIMER);
    // A step that ran and found its timer not quite due looks again a
    // millisecond later, never in a loop without sleeping.
    if (due >= 0) wait = std::min(wait, std::max<int32_t>(due, 1));
    // A receive that gives up on a silent sender (--wait) wakes for that.
    if (AwaitsSender(*j)) {
      const double left = j->startAt + j->senderWaitS - Now();
      wait = std::min(wait, std::max<int32_t>(1, static_cast<int32_t>(left * kMsPerSecond) + 1));
    }
  }
  return wait;
}

bool BlockSession::Turn(Job &job, bool &sleeping) {
  for (int i = 0; i < kCallsPerTurn && job.running; ++i) {
    int16_t r = BLKDRIVER(job.port);
    ++driverCalls_;
    DrainLog(job);
    DriverMark mark{r, Query(job.port, BLK_QUERY_RX_TOTAL), Query(job.port, BLK_QUERY_TX_TOTAL)};
    const bool changed = !(mark == job.mark);
    if (changed) WatchForZmodem(job);
    job.mark = mark;
    if (changed) Observe(job);
    if (r == BLK_SLEEPING) sleeping = true;
    if (IsEndAnswer(r)) {
      End(job);
      return true;
    }
    // A call that changed nothing: the port waits for its line or a timer,
    // and a further call before the wait would find the same.
    if (!changed) {
      ++idleCalls_;
      return false;
    }
  }
  return job.running;  // still moving when its turn ran out
}

int BlockSession::Run() {
  progress_ = std::make_unique<Progress>(progress_->mode(), static_cast<int>(jobs_.size()),
                                         jobs_.size() > 1);
  rows_.Choose(jobs_);
  for (auto &j : jobs_) Start(*j);
  int sig = 0;
  while ((sig = PendingSignal()) == 0) {
    bool any = false, busy = false, sleeping = false;
    for (auto &j : jobs_) {
      if (!j->running) continue;
      if (Turn(*j, sleeping)) busy = true;
      CheckSenderWait(*j);
      any = any || j->running;
    }
    // No wait after the last job ended: the loop's sleeps are long.
    if (!any) break;
    if (progress_->Due()) {
      ShowProgress();
      progress_->Tick();
    }
    if (!busy) WaitForLine(NextWaitMs());
  }
  if (sig != 0) CancelRunning();
  ShowProgress();
  progress_->Finish();
  return sig;
}

}  // namespace xfer
