// Lock files in the shared convention: made with O_EXCL so that two
// programs cannot both take a free line, checked against the holder's
// process so that a crashed holder does not keep the line for ever.
#include "tty_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "posix_error.h"

namespace portsvc {

namespace {

constexpr int kPidColumns = 10;  // "%10d\n": the convention's ASCII form
constexpr int kTries = 3;        // a stale lock removed, then taken again

constexpr const char *kSystemFolder = "/run/lock";
std::string g_folder;  // set by PortSetLockFolder; empty: the default

// The default: XFER_LOCK_DIR when the environment names one (so that the
// tests of every program built on the library keep off the system's
// folder), else the system's.
std::string lockFolder() {
  if (!g_folder.empty()) return g_folder;
  const char *env = std::getenv("XFER_LOCK_DIR");
  return env != nullptr && *env != '\0' ? env : kSystemFolder;
}

std::string resolvedPath(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

std::string baseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// LCK..NAME: the device's path below /dev with '/' as '_' (pts_4), found
// through links so that every name of one line has one lock.
std::string lockName(const std::string &path) {
  std::string name = resolvedPath(path);
  const std::string dev = "/dev/";
  if (name.compare(0, dev.size(), dev) == 0) {
    name = name.substr(dev.size());
  } else if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
    name = name.substr(slash + 1);
  }
  for (char &c : name)
    if (c == '/') c = '_';
  return "LCK.." + name;
}

// The process id a lock file holds, or 0 when it holds none that can be
// read (empty, not a number, unreadable).
pid_t holderOf(const std::string &file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {0};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  char *end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end != text && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

int16_t refuse(const std::string &path, const std::string &file, pid_t holder, LineError &error) {
  std::string text = path + ": the line is locked by process ";
  text += std::to_string(holder) + " (" + file + ")";
  const int16_t code = textError(PORT_ERR_SYSTEM, text, error);
  error.code = EWOULDBLOCK;
  return code;
}

// Refuses the line when another lock file of it (some programs name it by
// the last part of the path they were given, a link's name, or the
// device's) holds a running process; removes those whose process is gone.
int16_t checkOtherNames(const std::string &path, const std::string &ours, LineError &error) {
  const std::string folder = lockFolder() + "/";
  for (const std::string &name : {baseName(path), baseName(resolvedPath(path))}) {
    std::string file = folder;
    file += "LCK.." + name;
    if (file == ours || ::access(file.c_str(), F_OK) != 0) continue;
    const pid_t holder = holderOf(file);
    if (holder != 0 && running(holder)) return refuse(path, file, holder, error);
    ::unlink(file.c_str());
  }
  return 0;
}

}  // namespace

void setLockFolder(const char *folder) { g_folder = folder != nullptr ? folder : ""; }

int16_t takeTtyLock(const std::string &path, std::string &made, LineError &error) {
  made.clear();
  const std::string file = lockFolder() + "/" + lockName(path);
  if (const int16_t code = checkOtherNames(path, file, error); code != 0) return code;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[32];
      const int n = std::snprintf(text, sizeof text, "%*d\n", kPidColumns, ::getpid());
      const bool written = ::write(fd, text, static_cast<size_t>(n)) == n;
      ::close(fd);
      if (!written) {
        ::unlink(file.c_str());
        return systemError("write " + file, errno, error);
      }
      made = file;
      return 0;
    }
    if (errno != EEXIST) return 0;  // no folder, or not ours to write: go without
    const pid_t holder = holderOf(file);
    if (holder != 0 && running(holder)) return refuse(path, file, holder, error);
    // Its holder is gone: the lock is stale.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return 0;
  }
  return 0;
}

void dropTtyLock(const std::string &made) {
  // Only while it still holds this process: never another program's lock.
  if (!made.empty() && holderOf(made) == ::getpid()) ::unlink(made.c_str());
}

}  // namespace portsvc

extern "C" int16_t PortSetLockFolder(const char *folder) {
  portsvc::setLockFolder(folder);
  return 0;
}
