#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pln {
namespace {

int16_t HandleOf(int fd) {
  if (fd < 0) return -1;
  if (fd >= INT16_MAX) {  // no handle number left for it
    ::close(fd);
    return -1;
  }
  return static_cast<int16_t>(fd + 1);
}

int DescriptorOf(int16_t handle) { return handle > 0 ? handle - 1 : -1; }

// Opening never waits: a FIFO or device would otherwise block the host's
// call. The descriptor goes back to blocking mode once open.
int OpenNoWait(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int16_t FileOpenRead(const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  const int fd = OpenNoWait(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0 && (errno == EACCES || errno == EAGAIN)) {
    ::close(fd);  // someone writes it under a lock
    return -1;
  }
  return HandleOf(fd);
}

int16_t FileCreate(const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  return HandleOf(OpenNoWait(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
}

int32_t FileRead(int16_t handle, uint8_t *buffer, int32_t count) {
  const int fd = DescriptorOf(handle);
  if (fd < 0 || count < 0) return -1;
  ssize_t r;
  do {
    r = ::read(fd, buffer, static_cast<size_t>(count));
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t FileWrite(int16_t handle, const uint8_t *buffer, int32_t count) {
  const int fd = DescriptorOf(handle);
  if (fd < 0 || count < 0) return -1;
  int32_t done = 0;
  while (done < count) {
    const ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(count - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<int32_t>(w);
  }
  return count;
}

void FileClose(int16_t handle) {
  const int fd = DescriptorOf(handle);
  if (fd >= 0) ::close(fd);
}

}  // namespace pln
