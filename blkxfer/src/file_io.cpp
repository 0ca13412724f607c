// Files through plain POSIX calls, kept in the library's own handle
// numbering: handle h is slot h - 1 of a small table of descriptors, so an
// open file is never 0 even when the system hands out descriptor 0 (a host
// that closed its standard input).
#include "file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace blk {

namespace {

constexpr int kMaxFiles = 64;  // far more than 20 ports can hold at once

struct FileTable {
  int fd[kMaxFiles];
  FileTable() {
    for (int &d : fd) d = -1;
  }
};
FileTable g_files;

int16_t Adopt(int fd) {
  for (int slot = 0; slot < kMaxFiles; ++slot) {
    if (g_files.fd[slot] < 0) {
      g_files.fd[slot] = fd;
      return static_cast<int16_t>(slot + 1);
    }
  }
  ::close(fd);
  return -1;
}

bool HasRoom() {
  for (int d : g_files.fd) {
    if (d < 0) return true;
  }
  return false;
}

int Descriptor(int16_t handle) {
  if (handle < 1 || handle > kMaxFiles) return -1;
  return g_files.fd[handle - 1];
}

}  // namespace

int16_t FileOpenRead(const char *path) {
  if (path == nullptr || path[0] == '\0' || !HasRoom()) return -1;
  // O_NONBLOCK so that a FIFO cannot hold the call; it is refused below.
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Deny writing by others: a shared lock conflicts with any writer that
  // holds an exclusive lock. On Linux such locks are advisory, so a writer
  // that takes no lock is not stopped. Only a conflicting lock refuses the
  // file; a file system without locks still lets it be read.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return -1;
  }
  return Adopt(fd);
}

int16_t FileCreate(int dirFd, const char *path, bool fromPeer) {
  // A full table refuses before anything is created or truncated.
  if (path == nullptr || path[0] == '\0' || !HasRoom()) return -1;
  int fd;
  do {
    // In a folder the host chose, or under a name the peer chose, a symbolic
    // link at the name is never followed.
    const int noFollow = (dirFd < 0 && !fromPeer) ? 0 : O_NOFOLLOW;
    fd = ::openat(dirFd < 0 ? AT_FDCWD : dirFd, path,
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | noFollow, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  return Adopt(fd);
}

int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count) {
  const int fd = Descriptor(handle);
  if (fd < 0 || count < 0) return -1;
  int32_t done = 0;
  while (done < count) {
    const ssize_t r = ::read(fd, buffer + done, static_cast<size_t>(count - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;  // bytes before the failure are no block: the read failed
    }
    if (r == 0) break;  // end of file
    done += static_cast<int32_t>(r);
  }
  return done;
}

int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count) {
  const int fd = Descriptor(handle);
  if (fd < 0 || count < 0) return -1;
  int32_t done = 0;
  while (done < count) {
    const ssize_t r = ::write(fd, buffer + done, static_cast<size_t>(count - done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<int32_t>(r);
  }
  return done;
}

int64_t FileLength(int16_t handle) {
  const int fd = Descriptor(handle);
  if (fd < 0) return -1;
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return -1;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  if (::lseek(fd, here, SEEK_SET) < 0) return -1;
  return static_cast<int64_t>(end);
}

void FileClose(int16_t handle) {
  const int fd = Descriptor(handle);
  if (fd < 0) return;
  g_files.fd[handle - 1] = -1;
  ::close(fd);
}

}  // namespace blk
