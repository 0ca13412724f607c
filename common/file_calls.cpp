// The engines' file calls on POSIX, over a replaceable table of the system's
// operations.
#include "file_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat
#include <cstdlib>
#include <cstring>

namespace common {
namespace {

// Opens without waiting (a FIFO or a device would hold the host's call),
// then puts the descriptor back to blocking mode. Retries on a signal.
int SystemOpen(int folder, const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// A shared record lock over the whole file, held by the open file itself
// where the system has such locks (so that closing another descriptor of
// the same file in this process does not drop it).
int SharedRecordLock(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  return ::fcntl(fd, F_OFD_SETLK, &lock);
#else
  return ::fcntl(fd, F_SETLK, &lock);
#endif
}

int SystemLockShared(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return -1;
  return SharedRecordLock(fd);
}

int SystemStat(int fd, struct stat *st) { return ::fstat(fd, st); }

const FileOps kSystemOps = {SystemOpen, ::read,  ::write,    ::close, SystemLockShared,
                            SystemStat, ::lseek, ::futimens, ::fchmod};

const FileOps *g_ops = &kSystemOps;

bool IsRegularFile(int fd) {
  struct stat st {};
  return g_ops->stat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// True when a writer holds the file under either kind of lock. Only a
// conflicting lock counts; a system that has no locks lets the file go.
bool HeldByAWriter(int fd) {
  if (g_ops->lockShared(fd) == 0) return false;
  return errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES;
}

// The process's umask from /proc/self/status (reading it through umask()
// would change it for a moment under every other thread). -1 when unknown.
int CurrentUmask() {
  int fd;
  do {
    fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  char text[4096];
  const int32_t n =
      ReadFull(fd, reinterpret_cast<uint8_t *>(text), static_cast<int32_t>(sizeof text - 1));
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char *line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return -1;
  char *end = nullptr;
  const long mask = std::strtol(line + 7, &end, 8);
  if (end == line + 7 || mask < 0 || mask > 0777) return -1;
  return static_cast<int>(mask);
}

}  // namespace

const FileOps &SystemFileOps() { return kSystemOps; }

void UseFileOps(const FileOps *ops) { g_ops = ops != nullptr ? ops : &kSystemOps; }

int OpenToSend(const char *path) {
  if (path == nullptr || path[0] == '\0') return -1;
  const int fd = g_ops->open(AT_FDCWD, path, O_RDONLY, 0);
  if (fd < 0) return -1;
  if (!IsRegularFile(fd) || HeldByAWriter(fd)) {
    g_ops->close(fd);
    return -1;
  }
  return fd;
}

int CreateToReceive(int folder, const char *path, bool noFollow) {
  if (path == nullptr || path[0] == '\0') return -1;
  const int at = folder == kCurrentFolder ? AT_FDCWD : folder;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | (noFollow ? O_NOFOLLOW : 0);
  const int fd = g_ops->open(at, path, flags, 0666);
  // A FIFO with a reader, a device or anything else that is no regular file
  // would take the data somewhere else than a file: refused.
  if (fd >= 0 && !IsRegularFile(fd)) {
    g_ops->close(fd);
    return -1;
  }
  return fd;
}

int OpenFolder(const char *dir) {
  if (dir == nullptr || dir[0] == '\0') return -1;
  const int fd = g_ops->open(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
  return fd < 0 ? -1 : fd;
}

int32_t ReadFull(int fd, uint8_t *buffer, int32_t count) {
  if (fd < 0 || count < 0) return -1;
  int32_t done = 0;
  while (done < count) {
    const ssize_t r = g_ops->read(fd, buffer + done, static_cast<size_t>(count - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;  // end of file
    done += static_cast<int32_t>(r);
  }
  return done;
}

int32_t WriteAll(int fd, const uint8_t *buffer, int32_t count) {
  if (fd < 0 || count < 0) return -1;
  int32_t done = 0;
  while (done < count) {
    const ssize_t w = g_ops->write(fd, buffer + done, static_cast<size_t>(count - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<int32_t>(w);
  }
  return done;
}

int64_t FileLength(int fd) {
  if (fd < 0) return -1;
  const off_t here = g_ops->seek(fd, 0, SEEK_CUR);
  if (here < 0) return -1;
  const off_t end = g_ops->seek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  if (g_ops->seek(fd, here, SEEK_SET) < 0) return -1;
  return static_cast<int64_t>(end);
}

bool FileTimeAndMode(int fd, int64_t &mtime, uint32_t &mode) {
  struct stat st {};
  if (fd < 0 || g_ops->stat(fd, &st) != 0) return false;
  mtime = static_cast<int64_t>(st.st_mtime);
  mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 0777));
  return true;
}

void ApplyTimeAndMode(int fd, int64_t mtime, uint32_t mode) {
  if (fd < 0) return;
  if (mtime > 0) {
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays
    times[1].tv_sec = static_cast<time_t>(mtime);
    g_ops->setTimes(fd, times);
  }
  const uint32_t permissions = mode & 0777;
  if (permissions == 0) return;
  const int mask = CurrentUmask();
  if (mask < 0) return;
  g_ops->setMode(fd, static_cast<mode_t>(permissions & ~static_cast<uint32_t>(mask)));
}

bool SeekTo(int fd, int64_t offset) {
  return fd >= 0 && offset >= 0 && g_ops->seek(fd, static_cast<off_t>(offset), SEEK_SET) == offset;
}

int OpenToContinue(int folder, const char *name) {
  if (name == nullptr || name[0] == '\0') return -1;
  const int at = folder == kCurrentFolder ? AT_FDCWD : folder;
  const int fd = g_ops->open(at, name, O_RDWR | O_NOFOLLOW, 0);
  if (fd >= 0 && !IsRegularFile(fd)) {
    g_ops->close(fd);
    return -1;
  }
  return fd;
}

bool RenameInFolder(int folder, const char *from, const char *to) {
  const int at = folder == kCurrentFolder ? AT_FDCWD : folder;
  return ::renameat(at, from, at, to) == 0;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) g_ops->close(fd);
}

}  // namespace common
