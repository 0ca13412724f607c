// The progress rows of a session's ports: one row per port (its file, or
// what it waits for, or how it ended) and a total row when there are
// several. Block and ZMODEM sessions show their ports alike.
#ifndef XFER_JOB_ROWS_H
#define XFER_JOB_ROWS_H

#include <memory>
#include <string>
#include <vector>

#include "display/progress.h"

namespace xfer {

struct Job;
using Jobs = std::vector<std::unique_ptr<Job>>;

class JobRows {
 public:
  // Chooses each port's label once, before the first rows.
  void Choose(const Jobs &jobs);
  // Updates every row (and the total) for the next drawing.
  void Show(const Jobs &jobs, Progress &progress);

 private:
  void Update(const Jobs &jobs, Progress &progress, size_t index);
  void UpdateTotal(const Jobs &jobs, Progress &progress);

  std::vector<std::string> rowLabels_;  // each job's label in its progress row
  int labelWidth_ = 0;
};

}  // namespace xfer

#endif
