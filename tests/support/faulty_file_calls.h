// A fake of the engines' file operations (common/file_calls.h) that wraps
// the system's own and puts faults under them, for tests that link an
// engine's static library.
//
//   xfer_test::FaultyFileCalls files;   // in place until it goes
//   files.noSpace = true;               // every write fails with ENOSPC
//   files.FailCall(7, FileFault::kIoError);  // or only the 7th call
//   ... run a transfer ...
//   files.Reached();                    // the 7th call was made
//
// Each switch makes every call of its kind fail while it is set; FailCall
// plants one fault at one call, counted over every call of every kind from
// the moment the fake was put in place (or Reset); FailCallOfKind counts
// the calls of one kind only. The calls made are
// logged by kind, so a sweep can run a transfer once cleanly, then once per
// call with each fault that fits it (FaultsFor).
//
// Faults and what the system would answer:
//   kDenied   open or create: EACCES
//   kNoSpace  create or write: ENOSPC (a write takes nothing)
//   kIoError  read, write, close, stat, seek: EIO (close still releases the
//             descriptor, as the system does)
//   kShort    read or write: moves half the bytes asked (at least one) and
//             answers that count, as a slow file system may
//   kLockHeld lock: EWOULDBLOCK (a writer holds the file)
//   kNoLocks  lock: ENOLCK (a file system without locks)
// One fake at a time.
#ifndef XFER_TESTS_SUPPORT_FAULTY_FILE_CALLS_H
#define XFER_TESTS_SUPPORT_FAULTY_FILE_CALLS_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_calls.h"

namespace xfer_test {

enum class FileCall { kOpen, kCreate, kOpenFolder, kRead, kWrite, kClose, kLock, kStat, kSeek };
enum class FileFault { kNone, kDenied, kNoSpace, kIoError, kShort, kLockHeld, kNoLocks };

inline const char *FileCallName(FileCall c) {
  static const char *const kNames[] = {"open",  "create", "open folder", "read", "write",
                                       "close", "lock",   "stat",        "seek"};
  return kNames[static_cast<int>(c)];
}

inline const char *FileFaultName(FileFault f) {
  static const char *const kNames[] = {"none",  "EACCES",    "ENOSPC",  "EIO",
                                       "short", "lock held", "no locks"};
  return kNames[static_cast<int>(f)];
}

class FaultyFileCalls {
 public:
  FaultyFileCalls() {
    instance() = this;
    common::UseFileOps(&kOps);
  }
  ~FaultyFileCalls() {
    common::UseFileOps(nullptr);
    instance() = nullptr;
  }
  FaultyFileCalls(const FaultyFileCalls &) = delete;
  FaultyFileCalls &operator=(const FaultyFileCalls &) = delete;

  // The switches, one per fault.
  bool denyOpen = false;    // opens to read: EACCES
  bool denyCreate = false;  // creates: EACCES
  bool noSpace = false;     // writes: ENOSPC
  bool readError = false;   // reads: EIO
  bool writeError = false;  // writes: EIO
  bool shortReads = false;  // reads move half
  bool shortWrites = false;
  bool lockHeld = false;  // locks: a writer holds the file

  // Call number k (from 1) meets fault f; one planted fault at a time.
  void FailCall(uint64_t k, FileFault f) {
    plantedAt_ = k;
    planted_ = f;
    reached_ = false;
    onlyKind_ = false;
  }
  // The same, counting only the calls of kind c.
  void FailCallOfKind(FileCall c, uint64_t k, FileFault f) {
    FailCall(k, f);
    onlyKind_ = true;
    kind_ = c;
    kindCalls_ = 0;
  }
  // Forgets the log and the planted fault; the count starts again.
  void Reset() {
    log_.clear();
    plantedAt_ = 0;
    planted_ = FileFault::kNone;
    reached_ = false;
    onlyKind_ = false;
  }
  bool Reached() const { return reached_; }
  uint64_t Calls() const { return log_.size(); }
  const std::vector<FileCall> &Log() const { return log_; }

  // The faults that can meet a call of kind c.
  static std::vector<FileFault> FaultsFor(FileCall c) {
    switch (c) {
      case FileCall::kOpen:
      case FileCall::kOpenFolder:
        return {FileFault::kDenied};
      case FileCall::kCreate:
        return {FileFault::kDenied, FileFault::kNoSpace};
      case FileCall::kRead:
        return {FileFault::kIoError, FileFault::kShort};
      case FileCall::kWrite:
        return {FileFault::kNoSpace, FileFault::kIoError, FileFault::kShort};
      case FileCall::kClose:
      case FileCall::kStat:
      case FileCall::kSeek:
        return {FileFault::kIoError};
      case FileCall::kLock:
        return {FileFault::kLockHeld, FileFault::kNoLocks};
    }
    return {};
  }

 private:
  static FaultyFileCalls *&instance() {
    static FaultyFileCalls *current = nullptr;
    return current;
  }
  static const common::FileOps &real() { return common::SystemFileOps(); }

  // Logs a call and answers the fault it meets: the planted one at its
  // number, else the switch of its kind.
  FileFault Enter(FileCall c, FileFault bySwitch) {
    log_.push_back(c);
    if (plantedAt_ == 0 || reached_ || (onlyKind_ && c != kind_)) return bySwitch;
    const uint64_t number = onlyKind_ ? ++kindCalls_ : log_.size();
    if (number != plantedAt_) return bySwitch;
    reached_ = true;
    return planted_;
  }

  static int Fail(int error) {
    errno = error;
    return -1;
  }

  static int Open(int folder, const char *path, int flags, mode_t mode) {
    FaultyFileCalls &f = *instance();
    const bool create = (flags & O_CREAT) != 0;
    const FileCall c = create                       ? FileCall::kCreate
                       : (flags & O_DIRECTORY) != 0 ? FileCall::kOpenFolder
                                                    : FileCall::kOpen;
    const bool denied = create ? f.denyCreate : c == FileCall::kOpen && f.denyOpen;
    switch (f.Enter(c, denied ? FileFault::kDenied : FileFault::kNone)) {
      case FileFault::kDenied:
        return Fail(EACCES);
      case FileFault::kNoSpace:
        return Fail(ENOSPC);
      default:
        return real().open(folder, path, flags, mode);
    }
  }
  static ssize_t Read(int fd, void *buffer, size_t count) {
    FaultyFileCalls &f = *instance();
    const FileFault bySwitch = f.readError    ? FileFault::kIoError
                               : f.shortReads ? FileFault::kShort
                                              : FileFault::kNone;
    switch (f.Enter(FileCall::kRead, bySwitch)) {
      case FileFault::kIoError:
        return Fail(EIO);
      case FileFault::kShort:
        return real().read(fd, buffer, Half(count));
      default:
        return real().read(fd, buffer, count);
    }
  }
  static ssize_t Write(int fd, const void *buffer, size_t count) {
    FaultyFileCalls &f = *instance();
    const FileFault bySwitch = f.noSpace       ? FileFault::kNoSpace
                               : f.writeError  ? FileFault::kIoError
                               : f.shortWrites ? FileFault::kShort
                                               : FileFault::kNone;
    switch (f.Enter(FileCall::kWrite, bySwitch)) {
      case FileFault::kNoSpace:
        return Fail(ENOSPC);
      case FileFault::kIoError:
        return Fail(EIO);
      case FileFault::kShort:
        return real().write(fd, buffer, Half(count));
      default:
        return real().write(fd, buffer, count);
    }
  }
  static int Close(int fd) {
    if (instance()->Enter(FileCall::kClose, FileFault::kNone) == FileFault::kIoError) {
      real().close(fd);  // the descriptor is released all the same
      return Fail(EIO);
    }
    return real().close(fd);
  }
  static int LockShared(int fd) {
    FaultyFileCalls &f = *instance();
    switch (f.Enter(FileCall::kLock, f.lockHeld ? FileFault::kLockHeld : FileFault::kNone)) {
      case FileFault::kLockHeld:
        return Fail(EWOULDBLOCK);
      case FileFault::kNoLocks:
        return Fail(ENOLCK);
      default:
        return real().lockShared(fd);
    }
  }
  static int Stat(int fd, struct stat *st) {
    if (instance()->Enter(FileCall::kStat, FileFault::kNone) == FileFault::kIoError)
      return Fail(EIO);
    return real().stat(fd, st);
  }
  static off_t Seek(int fd, off_t offset, int whence) {
    if (instance()->Enter(FileCall::kSeek, FileFault::kNone) == FileFault::kIoError)
      return Fail(EIO);
    return real().seek(fd, offset, whence);
  }

  // A received file's time and mode are a courtesy: these pass through.
  static int SetTimes(int fd, const struct timespec times[2]) { return real().setTimes(fd, times); }
  static int SetMode(int fd, mode_t mode) { return real().setMode(fd, mode); }

  static size_t Half(size_t count) { return count > 1 ? count / 2 : count; }

  static constexpr common::FileOps kOps = {Open, Read, Write,    Close,  LockShared,
                                           Stat, Seek, SetTimes, SetMode};

  std::vector<FileCall> log_;
  uint64_t plantedAt_ = 0;
  FileFault planted_ = FileFault::kNone;
  bool reached_ = false;
  bool onlyKind_ = false;
  FileCall kind_ = FileCall::kOpen;
  uint64_t kindCalls_ = 0;
};

}  // namespace xfer_test

#endif
