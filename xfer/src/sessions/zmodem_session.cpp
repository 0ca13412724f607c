#include "sessions/zmodem_session.h"

#include <poll.h>

#include <algorithm>

#include "files/resume_partials.h"
#include "sessions/engine.h"
#include "sessions/engine_api.h"
#include "sessions/log_drain.h"
#include "text_util.h"

namespace xfer {

namespace {

// Driver calls one port may take in a row while it makes progress, before
// the next port's turn: keeps the ports interleaved.
constexpr int kCallsPerTurn = 64;
// Longest sleep while the ports wait for nothing sooner, and while the
// live display redraws.
constexpr int32_t kIdleWaitMs = 1000;
constexpr int32_t kLiveWaitMs = 200;
// The engine's bounds on its wait for the far end to begin.
constexpr int32_t kStartupMinMs = 1000;
constexpr int32_t kStartupMaxMs = 600000;
constexpr int32_t kMsPerSecond = 1000;

int64_t Query(int16_t port, int16_t type) { return ZMGETPARAMETER(port, type); }

std::string ShownName(const Job &job, size_t index) {
  if (index < job.shownNames.size()) return job.shownNames[index];
  return index < job.paths.size() ? job.paths[index] : std::string();
}

std::string Plural(int64_t n, const char *word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

ZmodemSession::ZmodemSession(bool verbose, Progress::Mode mode)
    : verbose_(verbose), progress_(std::make_unique<Progress>(mode, 0, false)) {}

void ZmodemSession::Add(std::unique_ptr<Job> job, const ZmodemSettings &settings) {
  job->zmodem = true;
  Port p;
  p.job = job.get();
  p.settings = settings;
  jobs_.push_back(std::move(job));
  ports_.push_back(p);
}

void ZmodemSession::Fail(Job &job, const std::string &why, int16_t code) {
  job.code = code;
  progress_->Message(job.label + ": " + why + ": " + StatusWithCode(code));
  job.endAt = Now();
}

bool ZmodemSession::Start(Port &p) {
  Job &job = *p.job;
  const ZmodemSettings &s = p.settings;
  job.startAt = Now();
  // The far end's start: a receive waits as long as --wait says (the
  // engine's longest when that is for ever: the session's check ends it).
  int32_t startup = job.sending ? 0 : kStartupMaxMs;
  if (!job.sending && job.senderWaitS > 0)
    startup = std::clamp(job.senderWaitS * kMsPerSecond, kStartupMinMs, kStartupMaxMs);
  struct Item {
    int16_t type;
    int32_t value;
    bool set;
  } items[] = {
      {ZM_SET_SUBPACKET, s.subpacket, s.subpacket > 0},
      {ZM_SET_WINDOW, s.window, s.window > 0},
      {ZM_SET_RX_BUFFER, s.rxBuffer, s.rxBuffer > 0},
      {ZM_SET_ESCCTL, s.escapeControls ? 1 : 0, true},
      {ZM_SET_CRC32, s.crc32 ? 1 : 0, true},
      {ZM_SET_RESUME, s.resume ? 1 : 0, true},
      {ZM_SET_KEEP_TIMES, s.keepTimes ? 1 : 0, true},
      {ZM_SET_TIMEOUT, s.timeoutMs, s.timeoutMs > 0},
      {ZM_SET_STARTUP, startup, startup > 0},
  };
  for (const Item &it : items) {
    if (!it.set) continue;
    const int32_t r = ZMSETPARAMETER(job.port, it.type, it.value);
    if (r < 0) {
      Fail(job,
           "the ZMODEM engine refuses setting " + std::to_string(it.type) + " = " +
               std::to_string(it.value),
           static_cast<int16_t>(r));
      return false;
    }
  }
  if (!job.sending) {
    const int16_t d = ZMSETDIRECTORY(job.port, job.staging->path().c_str());
    if (d != ZM_OK) {
      Fail(job, "cannot receive into " + Escape(job.staging->target()), d);
      return false;
    }
  }
  const int16_t r = job.sending ? ZMSTARTTX(job.port) : ZMSTARTRX(job.port);
  if (r != ZM_OK) {
    Fail(job, job.sending ? "sending" : "receiving", r);
    return false;
  }
  job.running = true;
  if (job.sending) Feed(p);
  return true;
}

// The sender takes its files one at a time: the queue is kept filled, and
// the batch ends once the last file is in it.
void ZmodemSession::Feed(Port &p) {
  Job &job = *p.job;
  while (p.added < job.paths.size()) {
    const int16_t r = ZMADDFILE(job.port, job.paths[p.added].c_str(), nullptr);
    if (r == ZM_ERR_QUEUE_FULL) return;
    if (r != ZM_OK) {
      // Checked before the start (CheckSendFiles): a refusal here is the
      // engine's, and the file stays unsent; the batch goes on.
      FileResult f;
      f.name = ShownName(job, p.added);
      f.size = p.added < job.sizes.size() ? job.sizes[p.added] : -1;
      f.sent = false;
      f.code = r;
      f.note = "the engine refused it: " + StatusWithCode(r);
      progress_->Message(job.label + ": " + Escape(f.name) + ": not sent: " + StatusWithCode(r));
      p.refused.push_back(f);
    } else {
      p.handed.push_back(p.added);
    }
    ++p.added;
  }
  if (!p.ended && ZMENDBATCH(job.port) == ZM_OK) p.ended = true;
}

size_t ZmodemSession::NextPath(Port &p) {
  return p.begun < p.handed.size() ? p.handed[p.begun++] : p.job->paths.size();
}

void ZmodemSession::BeginFile(Port &p, const ZMEvent &e) {
  Job &job = *p.job;
  if (job.fileOpen) EndFile(p, ZM_ERR_PROTOCOL, job.files.back().bytes);
  FileResult f;
  const size_t path = job.sending ? NextPath(p) : 0;
  f.name = job.sending ? ShownName(job, path) : std::string(e.name);
  f.size = e.size;
  if (job.sending && f.size < 0 && path < job.sizes.size()) f.size = job.sizes[path];
  f.bytes = e.offset;
  f.startAt = Now();
  p.errorsAtFileStart = Query(job.port, ZM_QUERY_ERRORS);
  job.files.push_back(f);
  job.fileOpen = true;
}

void ZmodemSession::NoteClosed(const Job &job, const FileResult &f) {
  if (f.code != ZM_OK) {
    progress_->Message(FailureLine(job, &f, f.code) + (f.note.empty() ? "" : " (" + f.note + ")"));
    return;
  }
  if (f.refused) return;  // its message said so
  const int64_t moved = f.bytes - f.resumedBytes;
  const double rate = f.seconds > 0 ? static_cast<double>(moved) / f.seconds : 0;
  std::string line = job.label + ": " + (job.sending ? "sent " : "received ") + Escape(f.name) +
                     ": " + FormatBytes(static_cast<double>(f.bytes)) + " in " +
                     FormatSeconds(f.seconds);
  if (rate > 0) line += " (" + FormatRate(rate) + ")";
  if (f.resumedBytes > 0)
    line += ", resumed after " + FormatBytes(static_cast<double>(f.resumedBytes));
  if (f.restarts > 0) line += ", " + Plural(f.restarts, "restart");
  progress_->Note(line);
}

void ZmodemSession::StoreReceived(Job &job, FileResult &f, int16_t code) {
  const bool complete = code == ZM_OK;
  // A name the engine refused never reached the folder.
  if (code == ZM_ERR_BAD_NAME || code == ZM_ERR_SKIPPED) return;
  const int64_t replaced = SettlePartial(*job.staging, f.name, complete);
  if (!complete && !job.keepPartial) return;  // goes with its folder
  const std::string storeAs = StoredName(f.name);
  Delivery d = complete ? job.staging->Deliver(f.name, job.collision, storeAs)
                        : job.staging->KeepPartial(f.name, storeAs);
  if (d.stored) f.savedAs = job.staging->target() + "/" + d.finalName;
  if (complete && !d.stored) f.refused = true;
  auto add = [&f](const std::string &s) { f.note = f.note.empty() ? s : f.note + "; " + s; };
  if (!d.message.empty()) add(d.message);
  if (replaced >= 0)
    add("replaced " + storeAs + ".part (" + std::to_string(replaced) +
        " bytes of another version)");
  if (code == ZM_ERR_FILE_SHORT && f.size >= 0)
    f.note = "short: " + std::to_string(f.bytes) + " of " + std::to_string(f.size) + " bytes" +
             (f.note.empty() ? "" : "; " + f.note);
  // A failed file's note goes with its failure line (NoteClosed), told once.
  if (complete && !f.note.empty())
    progress_->Message(job.label + ": " + Escape(f.name) + ": " + f.note);
}

void ZmodemSession::EndFile(Port &p, int16_t code, int64_t bytes) {
  Job &job = *p.job;
  if (!job.fileOpen || job.files.empty()) return;
  FileResult &f = job.files.back();
  job.fileOpen = false;
  f.code = code;
  if (bytes >= 0) f.bytes = bytes;
  f.seconds = Now() - f.startAt;
  job.bytesBefore += f.bytes;
  if (job.sending && code == ZM_ERR_SKIPPED) f.note = "the receiver skipped it";
  if (!job.sending) StoreReceived(job, f, code);
  NoteClosed(job, f);
}

void ZmodemSession::OnEvent(Port &p, const ZMEvent &e) {
  Job &job = *p.job;
  FileResult *f = job.fileOpen && !job.files.empty() ? &job.files.back() : nullptr;
  switch (e.kind) {
    case ZM_EVENT_FILE_BEGIN:
      BeginFile(p, e);
      break;
    case ZM_EVENT_RESTART:
      if (f != nullptr) {
        ++f->restarts;
        if (f->restartOffsets.size() < kMaxRestartOffsets) f->restartOffsets.push_back(e.offset);
      }
      break;
    case ZM_EVENT_RESUME:
      if (f != nullptr) {
        f->resumedBytes = e.offset;
        f->bytes = std::max(f->bytes, e.offset);
      }
      break;
    case ZM_EVENT_RESUME_MISMATCH:
      if (f != nullptr)
        f->note = std::string(job.sending ? "the receiver's partial file" : "NAME.part") + " (" +
                  std::to_string(e.offset) + " bytes) differs from the sender's file: started over";
      break;
    case ZM_EVENT_FILE_END:
      if (f == nullptr) {
        // Ended before it began: a name the receiver refused (unsafe), or
        // a file the sender could not open when its turn came.
        FileResult r;
        const size_t path = job.sending ? NextPath(p) : 0;
        r.name = job.sending ? ShownName(job, path) : std::string(e.name);
        r.size = job.sending && path < job.sizes.size() ? job.sizes[path] : e.size;
        r.code = e.code;
        r.refused = !job.sending;
        r.sent = !job.sending;
        r.note = (job.sending ? "not sent: " : "refused: ") + StatusText(e.code);
        job.files.push_back(r);
        progress_->Message(job.label + ": " + Escape(r.name) + ": " + r.note);
        break;
      }
      EndFile(p, e.code, e.offset);
      break;
    default:
      break;
  }
}

void ZmodemSession::TakeEvents(Port &p) {
  ZMEvent e;
  while (ZMGETEVENT(p.job->port, &e) == 1) OnEvent(p, e);
}

void ZmodemSession::Observe(Port &p) {
  Job &job = *p.job;
  if (!job.fileOpen || job.files.empty()) return;
  FileResult &f = job.files.back();
  const int64_t bytes = Query(job.port, ZM_QUERY_FILE_BYTES);
  if (bytes >= 0) f.bytes = bytes;
  if (f.size > 0 && f.bytes >= f.size && f.fullAt < 0) f.fullAt = Now();
  f.errors = static_cast<int>(Query(job.port, ZM_QUERY_ERRORS) - p.errorsAtFileStart);
  if (f.bytes > f.resumedBytes && job.firstDataAt < 0) job.firstDataAt = Now();
}

void ZmodemSession::End(Port &p) {
  Job &job = *p.job;
  const int16_t port = job.port;
  TakeEvents(p);
  job.running = false;
  job.endAt = Now();
  job.code = job.noSender ? int16_t{ZM_ERR_TIMED_OUT}
                          : static_cast<int16_t>(Query(port, ZM_QUERY_LAST_CODE));
  job.rxTotal = static_cast<uint32_t>(Query(port, ZM_QUERY_RX_TOTAL));
  job.txTotal = static_cast<uint32_t>(Query(port, ZM_QUERY_TX_TOTAL));
  const bool hadFile = job.fileOpen;
  if (job.fileOpen) EndFile(p, job.code, Query(port, ZM_QUERY_FILE_BYTES));
  if (job.sending) {
    // What the engine took but never began, what it never took, and what
    // it refused.
    std::vector<size_t> unsent(p.handed.begin() + static_cast<long>(p.begun), p.handed.end());
    for (size_t i = p.added; i < job.paths.size(); ++i) unsent.push_back(i);
    for (const size_t i : unsent) {
      FileResult f;
      f.name = ShownName(job, i);
      f.size = i < job.sizes.size() ? job.sizes[i] : -1;
      f.sent = false;
      f.code = job.code;
      f.note = "not sent";
      job.files.push_back(f);
    }
    job.files.insert(job.files.end(), p.refused.begin(), p.refused.end());
  }
  if (job.code != ZM_OK && !hadFile && !job.noSender)
    progress_->Message(FailureLine(job, nullptr, job.code));
}

void ZmodemSession::Cancel(Port &p) {
  ZMABORT(p.job->port);  // the ZMODEM abort goes to the far end
  DrainLog(*p.job);
  End(p);
}

void ZmodemSession::CheckSenderWait(Port &p) {
  Job &job = *p.job;
  if (job.sending || !job.running || job.senderWaitS <= 0 || !job.files.empty()) return;
  if (Now() - job.startAt < job.senderWaitS) return;
  job.noSender = true;
  ZMABORT(job.port);
  DrainLog(job);
  progress_->Message(job.label + ": no sender began within " + std::to_string(job.senderWaitS) +
                     " s (--wait)");
  End(p);
}

void ZmodemSession::DrainLog(Job &job) {
  xfer::DrainLog(ZMGETMESSAGE, job.port, job.label, verbose_, *progress_);
}

bool ZmodemSession::Turn(Port &p) {
  Job &job = *p.job;
  bool moved = false;
  for (int i = 0; i < kCallsPerTurn && job.running; ++i) {
    const int16_t r = ZMDRIVER(job.port);
    DrainLog(job);
    TakeEvents(p);
    const int64_t rx = Query(job.port, ZM_QUERY_RX_TOTAL), tx = Query(job.port, ZM_QUERY_TX_TOTAL);
    const bool changed = rx != p.lastRx || tx != p.lastTx;
    p.lastRx = rx;
    p.lastTx = tx;
    if (changed) Observe(p);
    if (r != ZM_DRIVER_BUSY) {
      End(p);
      return true;
    }
    if (job.sending && !p.ended) Feed(p);
    if (!changed) break;
    moved = true;
  }
  return moved;
}

int32_t ZmodemSession::NextWaitMs() const {
  int32_t wait = kIdleWaitMs;
  if (progress_->mode() == Progress::Mode::kLive) wait = kLiveWaitMs;
  for (const Port &p : ports_) {
    if (!p.job->running) continue;
    const int64_t due = Query(p.job->port, ZM_QUERY_NEXT_TIMER);
    // A timer not quite due is looked at a millisecond later, never in a
    // loop without sleeping.
    if (due >= 0) wait = std::min<int32_t>(wait, static_cast<int32_t>(std::max<int64_t>(due, 1)));
  }
  return wait;
}

int ZmodemSession::Run() {
  progress_ = std::make_unique<Progress>(progress_->mode(), static_cast<int>(jobs_.size()),
                                         jobs_.size() > 1);
  rows_.Choose(jobs_);
  for (Port &p : ports_) Start(p);
  int sig = 0;
  while ((sig = PendingSignal()) == 0) {
    bool any = false, moved = false;
    for (Port &p : ports_) {
      if (!p.job->running) continue;
      any = true;
      if (Turn(p)) moved = true;
      CheckSenderWait(p);
    }
    if (!any) break;
    if (progress_->Due()) {
      rows_.Show(jobs_, *progress_);
      progress_->Tick();
    }
    if (!moved) {
      // PortWait wakes for what is new on a line; it fails only on no
      // line at all, and then a short sleep keeps the loop from spinning.
      const int32_t wait = NextWaitMs();
      if (PortWait(wait) < 0 && PendingSignal() == 0) poll(nullptr, 0, std::min(wait, 10));
    }
  }
  if (sig != 0)
    for (Port &p : ports_)
      if (p.job->running) Cancel(p);
  rows_.Show(jobs_, *progress_);
  progress_->Finish();
  return sig;
}

}  // namespace xfer
