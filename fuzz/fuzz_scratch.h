// The folders a fuzzing process works in, and the checks that nothing was
// written where it must not be.
//
// Made once per process under TMPDIR (or /tmp), removed at exit:
//   ROOT/recv/            the receive folder (BLKSETDIRECTORY)
//   ROOT/recv/trap        a symbolic link to ../outside.txt, which a name
//                         that came from the line must never follow
//   ROOT/recv/sub/        a folder that must stay empty
//   ROOT/cwd/             the process's current folder
//   ROOT/src/             files the harness sends
//   ROOT/outside.txt      must never change
#ifndef XFER_FUZZ_FUZZ_SCRATCH_H
#define XFER_FUZZ_FUZZ_SCRATCH_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"

namespace fuzz {

// Ends the process on a finding: the fuzzer and the replayer both report a
// crash with the input that caused it.
[[noreturn]] inline void Fail(const std::string &what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// With XFER_FUZZ_VERBOSE set, one line about how a run ended (to see what
// a corpus input does).
inline void Note(const std::string &what) {
  static const bool verbose = std::getenv("XFER_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "run: %s\n", what.c_str());
}

// Descriptors the process has open.
inline size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the one opendir holds
  }
  return n;
}

using xfer_test::ReadFileBytes;
using xfer_test::WriteFileBytes;

// The names in a folder, as a set.
inline std::set<std::string> Entries(const std::string &dir) {
  const std::vector<std::string> names = xfer_test::ListFolder(dir);
  return std::set<std::string>(names.begin(), names.end());
}

class Scratch {
 public:
  static Scratch &Get() {
    static Scratch s;
    return s;
  }

  const std::string &Root() const { return root_; }
  const std::string &Recv() const { return recv_; }
  const std::string &Cwd() const { return cwd_; }
  const std::string &Src() const { return src_; }

  // Empties the receive folder (all but the planted entries) and the
  // current folder.
  void Clear() const {
    for (const std::string &dir : {recv_, cwd_})
      for (const std::string &n : Entries(dir))
        if (dir != recv_ || (n != "trap" && n != "sub")) ::unlink((dir + "/" + n).c_str());
  }

  // Empty when everything is as it must be, else what is wrong: the
  // receive folder and the current folder hold only regular files (besides
  // the planted entries, unchanged), nothing else under ROOT changed.
  std::string Check() const {
    if (Entries(root_) != std::set<std::string>{"recv", "cwd", "src", "outside.txt"})
      return "entries under the scratch root changed";
    std::vector<uint8_t> outside;
    if (!ReadFileBytes(root_ + "/outside.txt", &outside) || outside != Sentinel())
      return "a file outside the receive folder changed";
    char target[256] = {};
    if (::readlink((recv_ + "/trap").c_str(), target, sizeof target - 1) < 0 ||
        std::strcmp(target, "../outside.txt") != 0)
      return "the planted link in the receive folder changed";
    struct stat st {};
    if (::lstat((recv_ + "/sub").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !Entries(recv_ + "/sub").empty())
      return "the planted folder in the receive folder changed";
    for (const std::string &dir : {recv_, cwd_}) {
      for (const std::string &n : Entries(dir)) {
        if (dir == recv_ && (n == "trap" || n == "sub")) continue;
        if (::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
          return dir + "/" + n + " is not a regular file";
      }
    }
    return "";
  }

  // Writes a file the harness sends; answers its path.
  std::string WriteSource(const std::string &name, const std::vector<uint8_t> &bytes) const {
    const std::string path = src_ + "/" + name;
    if (!WriteFileBytes(path, bytes)) Fail("cannot write " + path);
    return path;
  }

 private:
  Scratch() {
    const char *base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xfer-fuzz-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) Fail("cannot make a scratch folder");
    root_ = buf.data();
    recv_ = root_ + "/recv";
    cwd_ = root_ + "/cwd";
    src_ = root_ + "/src";
    if (::mkdir(recv_.c_str(), 0700) != 0 || ::mkdir(cwd_.c_str(), 0700) != 0 ||
        ::mkdir(src_.c_str(), 0700) != 0 || ::mkdir((recv_ + "/sub").c_str(), 0700) != 0 ||
        ::symlink("../outside.txt", (recv_ + "/trap").c_str()) != 0 ||
        !WriteFileBytes(root_ + "/outside.txt", Sentinel()) || ::chdir(cwd_.c_str()) != 0)
      Fail("cannot lay out the scratch folder");
  }
  ~Scratch() { Remove(); }

  static std::vector<uint8_t> Sentinel() {
    const char text[] = "outside the receive folder\n";
    return std::vector<uint8_t>(text, text + sizeof text - 1);
  }

  void Remove() const {
    for (const std::string &dir : {recv_ + "/sub", recv_, cwd_, src_}) {
      for (const std::string &n : Entries(dir)) {
        const std::string p = dir + "/" + n;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ::unlink(p.c_str());
      }
    }
    ::rmdir((recv_ + "/sub").c_str());
    for (const std::string &dir : {recv_, cwd_, src_}) ::rmdir(dir.c_str());
    ::unlink((root_ + "/outside.txt").c_str());
    ::rmdir(root_.c_str());
  }

  std::string root_, recv_, cwd_, src_;
};

}  // namespace fuzz

#endif
