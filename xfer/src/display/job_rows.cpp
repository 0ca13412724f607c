#include "display/job_rows.h"

#include <algorithm>
#include <map>

#include "sessions/block_session.h"
#include "sessions/engine.h"
#include "text_util.h"

namespace xfer {

namespace {

// "waiting for the receiver" and friends: a running port between files.
std::string WaitingText(const Job &job) {
  if (job.sending) return job.files.empty() ? "waiting for the receiver" : "between files";
  return job.files.empty() ? "waiting for the sender" : "waiting for the next file";
}

// A send whose file is open but that has heard nothing from the receiver
// yet: no 0% bar, the wait said in words.
bool SendNotBegun(const Job &job) {
  return job.sending && job.firstDataAt < 0 && job.files.back().bytes == 0 && job.mark.rxTotal <= 0;
}

}  // namespace

void JobRows::Choose(const Jobs &jobs) {
  // A device is shown by its short name while no other port's is the same.
  std::map<std::string, int> uses;
  for (const auto &j : jobs) ++uses[ShortDeviceName(j->label)];
  rowLabels_.clear();
  labelWidth_ = 0;
  for (const auto &j : jobs) {
    const std::string shortName = ShortDeviceName(j->label);
    rowLabels_.push_back(uses[shortName] == 1 ? shortName : j->label);
    labelWidth_ = std::max(labelWidth_, DisplayWidth(rowLabels_.back()));
  }
}

void JobRows::Update(const Jobs &jobs, Progress &progress, size_t index) {
  const Job &job = *jobs[index];
  ProgressRow row;
  row.label = index < rowLabels_.size() ? rowLabels_[index] : job.label;
  row.labelWidth = labelWidth_;  // rows line up
  if (job.fileOpen && !job.files.empty() && SendNotBegun(job)) {
    row.name = Escape(BaseName(job.files.back().name));
    row.status = "waiting for the receiver";
    row.kind = ProgressRow::Kind::kWaiting;
  } else if (job.fileOpen && !job.files.empty()) {
    const FileResult &f = job.files.back();
    row.name = Escape(BaseName(f.name));
    row.done = f.bytes;
    row.total = f.size;
    row.naks = job.zmodem ? f.restarts : f.errors;
    row.restarts = job.zmodem;
    // The rate stops where the bytes reached the size: the wait for the
    // end of the file's reply is no slower transfer; bytes kept from a
    // resumed file took no time.
    const double t = (f.fullAt >= 0 ? f.fullAt : Now()) - f.startAt;
    row.rate = t > 0.2 ? static_cast<double>(f.bytes - f.resumedBytes) / t : 0;
  } else if (job.running) {
    row.status = WaitingText(job);
    row.kind = ProgressRow::Kind::kWaiting;
  } else if (job.code == 0) {
    row.status = "done";
    row.kind = ProgressRow::Kind::kDone;
  } else {
    row.status = "failed: " + StatusWithCode(job.code);
    row.kind = ProgressRow::Kind::kFailed;
  }
  progress.SetRow(static_cast<int>(index), row);
}

void JobRows::UpdateTotal(const Jobs &jobs, Progress &progress) {
  ProgressRow t;
  size_t finished = 0, failed = 0;
  int64_t bytes = 0;
  double first = -1;
  // When both ends run here (the demo), count each byte once: on its sender.
  bool anySending = false;
  for (const auto &j : jobs) anySending = anySending || j->sending;
  for (const auto &j : jobs) {
    if (!j->running) ++finished;
    if (!j->running && j->code != 0) ++failed;
    if (j->sending != anySending) continue;
    bytes += j->bytesBefore + (j->fileOpen && !j->files.empty() ? j->files.back().bytes : 0);
    if (j->firstDataAt >= 0 && (first < 0 || j->firstDataAt < first)) first = j->firstDataAt;
  }
  t.label = "total";
  t.labelWidth = labelWidth_;
  t.status = std::to_string(finished) + " of " + std::to_string(jobs.size()) + " ports done";
  if (failed) t.status += " (" + std::to_string(failed) + " failed)";
  t.status += ", " + FormatBytes(static_cast<double>(bytes));
  if (first >= 0 && Now() - first > 0.2)
    t.status += ", " + FormatRate(static_cast<double>(bytes) / (Now() - first));
  progress.SetTotal(t);
}

void JobRows::Show(const Jobs &jobs, Progress &progress) {
  for (size_t i = 0; i < jobs.size(); ++i) Update(jobs, progress, i);
  if (jobs.size() > 1) UpdateTotal(jobs, progress);
}

}  // namespace xfer
