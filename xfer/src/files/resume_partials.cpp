#include "files/resume_partials.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xfer {

namespace {

constexpr const char kPart[] = ".part";
constexpr size_t kPartLength = sizeof kPart - 1;

bool EndsInPart(const std::string &n) {
  return n.size() > kPartLength && n.compare(n.size() - kPartLength, kPartLength, kPart) == 0;
}

// Both paths name the same file (the same inode on the same device).
bool SameFile(const std::string &a, const std::string &b, struct stat *st = nullptr) {
  struct stat sa, sb;
  if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0) return false;
  if (st != nullptr) *st = sa;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::vector<std::string> OfferPartials(const Staging &staging) {
  std::vector<std::string> linked;
  DIR *d = opendir(staging.target().c_str());
  if (d == nullptr) return linked;
  while (const dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (!EndsInPart(n) || !IsPlainName(n)) continue;
    const std::string from = staging.target() + "/" + n;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (link(from.c_str(), (staging.path() + "/" + n).c_str()) == 0) linked.push_back(n);
  }
  closedir(d);
  return linked;
}

int64_t SettlePartial(const Staging &staging, const std::string &name, bool complete) {
  const std::string kept = staging.target() + "/" + name + kPart;
  const std::string staged = staging.path() + "/" + name;
  const std::string link = staging.path() + "/" + name + kPart;
  // Resumed: the staged file is the partial itself, grown.
  if (SameFile(kept, staged)) {
    unlink(kept.c_str());
    return -1;
  }
  struct stat st;
  if (!complete || !SameFile(kept, link, &st)) return -1;
  // Started over: the old partial of another version has been superseded.
  unlink(link.c_str());
  unlink(kept.c_str());
  return static_cast<int64_t>(st.st_size);
}

void WithdrawPartials(const Staging &staging, const std::vector<std::string> &linked) {
  for (const std::string &n : linked) {
    const std::string link = staging.path() + "/" + n;
    if (SameFile(link, staging.target() + "/" + n)) unlink(link.c_str());
  }
}

}  // namespace xfer
