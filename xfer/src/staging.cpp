#include "staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "text_util.h"

namespace xfer {

namespace {
bool g_linkFallback = false;
constexpr int kMaxNumbered = 9999;
}  // namespace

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
  return s;
}

Staging::~Staging() { Close(); }

int Staging::MoveNoReplace(const std::string &from, const std::string &to) {
  if (!g_linkFallback) {
    if (renameat2(stagingFd_, from.c_str(), targetFd_, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These mean that the kernel or the file system lacks the no-replace rename, so link is tried;
    // any other error, EEXIST included, is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  }
  // link() never replaces: it fails with EEXIST when the name is taken.
  if (linkat(stagingFd_, from.c_str(), targetFd_, to.c_str(), 0) != 0) return errno;
  // Linking first means the data has a name at every moment between the two calls.
  unlinkat(stagingFd_, from.c_str(), 0);
  return 0;
}

// Tries each name by moving, so no gap opens between check and move. With a.bin and a.bin.1 taken,
// n = 0 and n = 1 give EEXIST and n = 2 stores a.bin.2.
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

Delivery Staging::Deliver(const std::string &name, Collision policy) {
  Delivery d;
  if (!HasStaged(name, d)) return d;
  if (policy == Collision::kRename) return MoveNumbered(name, name);
  if (policy == Collision::kOverwrite) {
    if (renameat(stagingFd_, name.c_str(), targetFd_, name.c_str()) == 0) {
      d.stored = true;
      d.finalName = name;
      return d;
    }
    // A folder or something else we cannot replace: keep both instead.
    return MoveNumbered(name, name);
  }
  int err = MoveNoReplace(name, name);
  if (err == 0) {
    d.stored = true;
    d.finalName = name;
    return d;
  }
  if (err == EEXIST) {
    unlinkat(stagingFd_, name.c_str(), 0);
    d.message = "kept the existing " + Escape(target_ + "/" + name) +
                ", refused the received file (--overwrite replaces, --rename keeps both)";
    return d;
  }
  // Any other failure: do not lose the data, keep it under a new name.
  Delivery r = MoveNumbered(name, name + ".part");
  if (!r.stored) r.message = std::string("cannot store it: ") + std::strerror(err);
  return r;
}

Delivery Staging::KeepPartial(const std::string &name) {
  Delivery d;
  if (!HasStaged(name, d)) return d;
  Delivery r = MoveNumbered(name, name + ".part");
  if (r.stored) r.message = "kept what arrived as " + Escape(r.finalName);
  return r;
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
