#include "files/capture_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "text_util.h"

namespace xfer {

namespace {

// The permission bits a new file gets: 0666 less the umask (read without
// leaving it changed; the program has one thread).
mode_t NewFileMode() {
  const mode_t mask = umask(022);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::Create(const std::string &target, std::string &error) {
  std::unique_ptr<CaptureFile> c(new CaptureFile());
  c->target_ = target;
  const size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string templ =
      (slash == std::string::npos ? "" : folder) + "." + base + ".xfer-capture-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) {
    error = Escape(target) + ": cannot make a file to capture into: " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  const mode_t mode = stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
  fchmod(fd, mode);
  close(fd);
  c->path_ = buf.data();
  return c;
}

CaptureFile::~CaptureFile() { Discard(); }

bool CaptureFile::Place(std::string &error) {
  if (placed_ || path_.empty()) return true;
  if (rename(path_.c_str(), target_.c_str()) != 0) {
    error = Escape(target_) + ": cannot put the capture in place: " + std::strerror(errno) +
            "; it is in " + Escape(path_);
    path_.clear();  // keep what arrived where it is
    return false;
  }
  placed_ = true;
  return true;
}

void CaptureFile::Discard() {
  if (!placed_ && !path_.empty()) unlink(path_.c_str());
  path_.clear();
}

}  // namespace xfer
