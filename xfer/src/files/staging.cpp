#include "files/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "text_util.h"

namespace xfer {

namespace {
bool g_linkFallback = false;
constexpr int kMaxNumbered = 9999;
constexpr char kStagingPrefix[] = ".xfer-receiving-";

// The staging folders of this process, for KeepAllNow: what a signal
// handler may read (descriptors and the folder's name in its target).
struct Registered {
  volatile sig_atomic_t used;
  int stagingFd;
  int targetFd;
  char name[sizeof kStagingPrefix + 16];
};
constexpr int kMaxRegistered = 32;  // one per port is 20 at most
Registered g_registry[kMaxRegistered];

void Register(int stagingFd, int targetFd, const std::string &path) {
  const std::string name = BaseName(path);
  for (Registered &r : g_registry) {
    if (r.used || name.size() >= sizeof r.name) continue;
    r.stagingFd = stagingFd;
    r.targetFd = targetFd;
    std::memcpy(r.name, name.c_str(), name.size() + 1);
    r.used = 1;
    return;
  }
}

void Unregister(int stagingFd) {
  for (Registered &r : g_registry)
    if (r.used && r.stagingFd == stagingFd) r.used = 0;
}

// Appends text to buf (size bytes) at *at; false when it does not fit.
bool Append(char *buf, size_t size, size_t *at, const char *text) {
  for (; *text != '\0'; ++text) {
    if (*at + 1 >= size) return false;
    buf[(*at)++] = *text;
  }
  buf[*at] = '\0';
  return true;
}

// Moves one staged file into the target as name.part, name.part.1, ...,
// never over anything. System calls only.
void KeepOneNow(const Registered &r, const char *name) {
  static const char *const kSuffixes[] = {".part",   ".part.1", ".part.2", ".part.3",
                                          ".part.4", ".part.5", ".part.6", ".part.7"};
  for (const char *suffix : kSuffixes) {
    char to[512];
    size_t at = 0;
    if (!Append(to, sizeof to, &at, name) || !Append(to, sizeof to, &at, suffix)) return;
    if (renameat2(r.stagingFd, name, r.targetFd, to, RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) return;
  }
}

// Moves every file of one staging folder out as .part and removes it,
// reading the folder with getdents64 (no allocation, no stdio).
void KeepFolderNow(const Registered &r) {
  for (int pass = 0; pass < 4; ++pass) {
    if (lseek(r.stagingFd, 0, SEEK_SET) < 0) break;
    alignas(8) char buf[4096];
    bool moved = false;
    long n;
    while ((n = syscall(SYS_getdents64, r.stagingFd, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        unsigned short length;  // d_reclen: after the inode and the offset
        std::memcpy(&length, buf + off + 16, sizeof length);
        const char *name = buf + off + 19;  // d_name: after d_reclen and d_type
        off += length;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        KeepOneNow(r, name);
        moved = true;
      }
    }
    if (!moved) break;
  }
  unlinkat(r.targetFd, r.name, AT_REMOVEDIR);
}
}  // namespace

void Staging::KeepAllNow() {
  for (const Registered &r : g_registry)
    if (r.used) KeepFolderNow(r);
}

std::vector<std::string> LeftStagings(const std::string &dir) {
  std::vector<std::string> lines;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return lines;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    std::string path = dir;
    path.append("/").append(name);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A running xfer holds its staging folder locked for as long as it runs.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::vector<std::string> held;
      if (DIR *s = fdopendir(dup(fd))) {
        while (struct dirent *f = readdir(s)) {
          const std::string n = f->d_name;
          if (n != "." && n != "..") held.push_back(Escape(n));
        }
        closedir(s);
      }
      std::string line = Escape(path) + " was left by a run that was killed; it holds " +
                         std::to_string(held.size()) + (held.size() == 1 ? " file" : " files");
      for (size_t i = 0; i < held.size() && i < 5; ++i) line += (i ? ", " : " (") + held[i];
      if (!held.empty()) line += held.size() > 5 ? ", ...)" : ")";
      lines.push_back(line);
    }
    close(fd);
  }
  closedir(d);
  return lines;
}

void Staging::UseLinkFallbackForTests(bool on) { g_linkFallback = on; }

bool IsPlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::unique_ptr<Staging> Staging::Create(const std::string &dir, std::string &error) {
  std::unique_ptr<Staging> s(new Staging());
  s->target_ = dir;
  s->targetFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->targetFd_ < 0) {
    error = dir + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string templ = dir + "/.xfer-receiving-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {  // mode 0700: private to us
    error = dir + ": cannot make a folder to receive into: " + std::strerror(errno);
    return nullptr;
  }
  s->path_ = buf.data();
  s->stagingFd_ = open(s->path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (s->stagingFd_ < 0) {
    error = s->path_ + ": " + std::strerror(errno);
    rmdir(s->path_.c_str());
    s->path_.clear();
    return nullptr;
  }
  // Held while this run lives: a folder that nobody holds was left by a run
  // that was killed (LeftStagings).
  flock(s->stagingFd_, LOCK_EX | LOCK_NB);
  Register(s->stagingFd_, s->targetFd_, s->path_);
  return s;
}

Staging::~Staging() { Close(); }

int Staging::MoveNoReplace(const std::string &from, const std::string &to) {
  if (!g_linkFallback) {
    if (renameat2(stagingFd_, from.c_str(), targetFd_, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  }
  // link() never replaces: it fails with EEXIST when the name is taken.
  if (linkat(stagingFd_, from.c_str(), targetFd_, to.c_str(), 0) != 0) return errno;
  unlinkat(stagingFd_, from.c_str(), 0);
  return 0;
}

Delivery Staging::MoveNumbered(const std::string &name, const std::string &base) {
  Delivery d;
  for (int n = 0; n <= kMaxNumbered; ++n) {
    std::string to = n == 0 ? base : base + "." + std::to_string(n);
    int err = MoveNoReplace(name, to);
    if (err == 0) {
      d.stored = true;
      d.finalName = to;
      if (to != name) d.message = "stored as " + Escape(to);
      return d;
    }
    if (err != EEXIST) {
      d.message = std::string("cannot store it: ") + std::strerror(err);
      return d;
    }
  }
  d.message = "cannot store it: every numbered name is taken";
  return d;
}

bool Staging::HasStaged(const std::string &name, Delivery &d) const {
  if (stagingFd_ < 0 || !IsPlainName(name)) {
    d.message = "not a plain file name";
    return false;
  }
  struct stat st;
  if (fstatat(stagingFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    d.message = "nothing was received under that name";
    return false;
  }
  return true;
}

Delivery Staging::Stored(Delivery d) {
  if (d.stored) stored_.insert(d.finalName);
  return d;
}

Delivery Staging::Deliver(const std::string &name, Collision policy, const std::string &storeAs) {
  const std::string as = storeAs.empty() ? name : storeAs;
  Delivery d;
  if (!HasStaged(name, d) || !IsPlainName(as)) {
    if (d.message.empty()) d.message = "not a plain file name";
    return d;
  }
  if (stored_.contains(as)) {
    const std::string earlier = "an earlier file of this batch is stored as " + Escape(as);
    if (policy == Collision::kKeep) {
      unlinkat(stagingFd_, name.c_str(), 0);
      d.message = earlier + "; refused this one (--rename keeps both)";
      return d;
    }
    Delivery r = Stored(MoveNumbered(name, as));
    if (r.stored) r.message = earlier + "; this one is stored as " + Escape(r.finalName);
    return r;
  }
  if (policy == Collision::kRename) return Stored(MoveNumbered(name, as));
  if (policy == Collision::kOverwrite) {
    if (renameat(stagingFd_, name.c_str(), targetFd_, as.c_str()) == 0) {
      d.stored = true;
      d.finalName = as;
      if (as != name) d.message = "stored as " + Escape(as);
      return Stored(d);
    }
    // A folder or something else we cannot replace: keep both instead.
    return Stored(MoveNumbered(name, as));
  }
  int err = MoveNoReplace(name, as);
  if (err == 0) {
    d.stored = true;
    d.finalName = as;
    if (as != name) d.message = "stored as " + Escape(as);
    return Stored(d);
  }
  if (err == EEXIST) {
    unlinkat(stagingFd_, name.c_str(), 0);
    d.message = "kept the existing " + Escape(target_ + "/" + as) +
                ", refused the received file (--overwrite replaces, --rename keeps both)";
    return d;
  }
  // Any other failure: do not lose the data, keep it under a new name.
  Delivery r = Stored(MoveNumbered(name, as + ".part"));
  if (!r.stored) r.message = std::string("cannot store it: ") + std::strerror(err);
  return r;
}

Delivery Staging::KeepPartial(const std::string &name, const std::string &storeAs) {
  const std::string as = storeAs.empty() || !IsPlainName(storeAs) ? name : storeAs;
  Delivery d;
  if (!HasStaged(name, d)) return d;
  Delivery r = Stored(MoveNumbered(name, as + ".part"));
  if (r.stored) r.message = "kept what arrived as " + Escape(r.finalName);
  return r;
}

bool Staging::DiscardEmpty(const std::string &name) {
  Delivery unused;
  if (!HasStaged(name, unused)) return false;
  struct stat st;
  if (fstatat(stagingFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size != 0)
    return false;
  return unlinkat(stagingFd_, name.c_str(), 0) == 0;
}

int64_t Staging::TrimTrailing(const std::string &name, uint8_t byte, int64_t limit) {
  Delivery unused;
  if (limit <= 0 || !HasStaged(name, unused)) return 0;
  const int fd = openat(stagingFd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t cut = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    const int64_t span = std::min<int64_t>(limit, st.st_size);
    std::vector<uint8_t> tail(static_cast<size_t>(span));
    if (pread(fd, tail.data(), tail.size(), st.st_size - span) == static_cast<ssize_t>(span)) {
      while (cut < span && tail[static_cast<size_t>(span - 1 - cut)] == byte) ++cut;
      if (cut > 0 && ftruncate(fd, st.st_size - cut) != 0) cut = 0;
    }
  }
  close(fd);
  return cut;
}

void Staging::Close() {
  if (stagingFd_ >= 0) {
    // Whatever is left ended part-way.
    std::vector<std::string> left;
    int fd = dup(stagingFd_);
    if (fd >= 0) {
      if (DIR *dir = fdopendir(fd)) {
        while (struct dirent *e = readdir(dir)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") left.push_back(n);
        }
        closedir(dir);
      } else {
        close(fd);
      }
    }
    for (const std::string &n : left) {
      if (!KeepPartial(n).stored) unlinkat(stagingFd_, n.c_str(), 0);
    }
    Unregister(stagingFd_);
    close(stagingFd_);
    stagingFd_ = -1;
    rmdir(path_.c_str());
  }
  if (targetFd_ >= 0) {
    close(targetFd_);
    targetFd_ = -1;
  }
}

}  // namespace xfer
