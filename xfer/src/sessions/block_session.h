// Runs block transfers on one or more ports at once, interleaved in one
// thread: driver calls while a port makes progress, one PortWait for all
// ports when none does.
#ifndef XFER_BLOCK_SESSION_H
#define XFER_BLOCK_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "display/job_rows.h"
#include "display/progress.h"
#include "files/staging.h"

namespace xfer {

// Restart offsets a file's report keeps (its count goes on).
constexpr size_t kMaxRestartOffsets = 64;

struct FileResult {
  std::string name;     // as the user gave it (send) or the peer named it (receive)
  std::string savedAs;  // receive: where it ended up ("" when not stored)
  int64_t size = -1;    // size announced or known, -1 when unknown
  int64_t bytes = 0;    // payload bytes acknowledged (send) or written (receive)
  int16_t code = 0;
  bool sent = true;  // false for files of a batch never reached
  double seconds = 0;
  int errors = 0;
  std::string note;      // what became of it, when not simply done
  bool refused = false;  // received, but not stored (a name collision)
  double startAt = 0;
  int64_t lastBlockBytes = 0;  // receive: what the last stored block added
  double fullAt = -1;          // when the bytes reached the size (the rate stops there)
  // ZMODEM
  int64_t resumedBytes = 0;             // kept from NAME.part of a failed run (not sent again)
  int restarts = 0;                     // times the file went back to an offset after damage
  std::vector<int64_t> restartOffsets;  // where it went back to, the first kMaxRestartOffsets
};

// What one driver call left to see without asking for progress: its
// answer and the port's byte counts. While these stay the same nothing
// moved, and the engine is not asked for more.
struct DriverMark {
  int16_t answer = -1;
  int32_t rxTotal = -1, txTotal = -1;
  bool operator==(const DriverMark &) const = default;
};

// The start characters: the 8-bit checksum, the CRC-16, streaming (YMODEM-g).
constexpr int kNak = BLK_START_CHECKSUM;
constexpr int kCrcStart = BLK_START_CRC;
constexpr int kStreamStart = BLK_START_STREAM;

// One port's transfer.
struct Job {
  int16_t port = 0;
  std::string device;  // as the user gave it
  std::string label;   // shown in progress rows and messages
  bool sending = true;
  bool zmodem = false;  // a ZMODEM session drives it (zmodem_session.h)

  // sending
  std::vector<std::string> paths;
  std::vector<std::string> shownNames;  // names for messages and the report (empty: the paths)
  std::vector<int64_t> sizes;
  bool oneK = false;
  bool batch = false;

  // receiving
  std::string receiveName;           // the engine's name for the file (in staging); batch: ""
  std::string target;                // FILE as the user gave it; batch under the sender's names: ""
  std::unique_ptr<Staging> staging;  // where files arrive first
  Collision collision = Collision::kKeep;
  int ncg = 'C';
  int senderWaitS = 0;        // give up when no sender has begun within this (0: never)
  bool stripPad = false;      // XMODEM: cut the trailing filler of the last block
  bool noSender = false;      // gave up: no sender within senderWaitS
  bool keepPartial = true;    // a file that fails part-way stays as NAME.part
  bool zmodemHinted = false;  // said that the sender speaks ZMODEM

  // results
  bool running = false;
  int16_t code = 0;
  double startAt = 0, firstDataAt = -1, endAt = 0;
  std::vector<FileResult> files;
  uint32_t rxTotal = 0, txTotal = 0;

  // tracking between driver calls
  DriverMark mark;           // after the last driver call
  bool fileOpen = false;     // the engine's event said a file began; its end has not come
  bool endedInFile = false;  // the transfer failed inside a file (its end event said so)
  int32_t errorsAtFileStart = 0;
  int64_t bytesBefore = 0;  // payload of finished files
};

class BlockSession {
 public:
  BlockSession(bool verbose, Progress::Mode mode);

  // Jobs on ports already opened and acquired.
  void Add(std::unique_ptr<Job> job);

  // Starts every job and runs them all to their end (or a signal).
  // Answers 0 when the run was not interrupted, else the signal.
  int Run();

  const std::vector<std::unique_ptr<Job>> &jobs() const { return jobs_; }
  uint64_t driverCalls() const { return driverCalls_; }
  uint64_t wakeUps() const { return waits_; }
  // Driver calls that changed nothing (no state, no byte either way).
  uint64_t idleCalls() const { return idleCalls_; }
  Progress &progress() { return *progress_; }

  // Sets the longest PortWait timeout used when no port makes progress
  // (the ports' next timers may end a wait sooner).
  void SetWaitMs(int32_t ms) { waitMs_ = ms; }

 private:
  void Start(Job &job);
  bool SetReceiveFolder(Job &job);
  // Drives one port for its turn, until a driver call changes nothing;
  // answers whether the loop goes round again before it waits: the
  // transfer ended, or it was still moving when its turn ran out.
  bool Turn(Job &job, bool &sleeping);
  void Observe(Job &job);
  // Takes the engine's file events: files open and close as they say.
  // ending: the transfer has ended, with job.code.
  void TakeEvents(Job &job, bool ending);
  void OpenFile(Job &job, const BLKEvent &began);
  void CloseFile(Job &job, int16_t code);
  void StoreReceived(Job &job, FileResult &f, int16_t code);
  void NoteClosed(const Job &job, const FileResult &f, int16_t code);
  void End(Job &job);
  void AddUnsent(Job &job);
  void Cancel(Job &job);
  void CancelRunning();
  // Ends a receive that has waited senderWaitS for its first block.
  void CheckSenderWait(Job &job);
  void DrainLog(Job &job);
  // A receive that takes a ZMODEM sender's start says so, once.
  void WatchForZmodem(Job &job);
  void ShowProgress();
  void WaitForLine(int32_t timeoutMs);
  // How long the loop may sleep when no port moved.
  int32_t NextWaitMs() const;

  bool verbose_;
  std::unique_ptr<Progress> progress_;
  std::vector<std::unique_ptr<Job>> jobs_;
  uint64_t driverCalls_ = 0;
  uint64_t waits_ = 0;
  uint64_t idleCalls_ = 0;
  int32_t waitMs_ = 0;  // 0: until a port's timer is due
  JobRows rows_;
};

// "DEVICE: sending NAME: TEXT (CODE)" and friends.
std::string FailureLine(const Job &job, const FileResult *file, int16_t code);

}  // namespace xfer

#endif
