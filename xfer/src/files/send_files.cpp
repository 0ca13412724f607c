#include "files/send_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "sessions/engine.h"
#include "text_util.h"

namespace xfer {

namespace {

constexpr int64_t kMaxFileSize = 2147483647;  // the header block's size is a signed 32-bit count

// Why one file cannot be sent ("" when it can); sets size.
std::string FileProblem(const std::string &path, int64_t &size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size > kMaxFileSize) return "2 GiB or more cannot be sent";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  size = st.st_size;
  return "";
}

// A header block is 128 bytes: the name, a NUL, the size in decimal and at
// least one NUL after it.
constexpr size_t kHeaderBlockSize = 128;

// Why a name cannot go into a batch ("" when it can).
std::string BatchNameProblem(const std::string &path, int64_t size,
                             std::set<std::string> &announced) {
  if (path.find(',') != std::string::npos) return "a name with a comma cannot go into a batch";
  const std::string name = AnnouncedName(path);
  if (name.empty())
    return "a name ending in ':' or a backslash leaves nothing to announce in a batch";
  const size_t room = kHeaderBlockSize - 2 - std::to_string(size).size();
  if (name.size() > room) {
    return "the name is too long for a batch header: " + std::to_string(name.size()) +
           " characters, at most " + std::to_string(room) + " beside this file's size";
  }
  if (!announced.insert(name).second) return "two files of the batch have this name";
  return "";
}

}  // namespace

std::string AnnouncedName(const std::string &path) {
  size_t cut = path.find_last_of("/:\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// How much of a name too long to send its message shows.
constexpr size_t kShownPrefix = 40;

bool CheckSendFiles(const std::vector<std::string> &files, bool batch, std::vector<int64_t> &sizes,
                    std::string &error) {
  sizes.clear();
  std::set<std::string> announced;
  for (const std::string &f : files) {
    // The engine takes a batch's files one call each: only each name's
    // length is bounded.
    if (f.size() > kNameListMax) {
      error = Escape(f.substr(0, kShownPrefix)) + "...: the name is " + std::to_string(f.size()) +
              " characters long; a file's name is at most " + std::to_string(kNameListMax);
      return false;
    }
    int64_t size = 0;
    std::string why = FileProblem(f, size);
    if (why.empty() && batch) why = BatchNameProblem(f, size, announced);
    if (!why.empty()) {
      error = Escape(f) + ": " + why;
      return false;
    }
    sizes.push_back(size);
  }
  return true;
}

}  // namespace xfer
