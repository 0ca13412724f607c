// The demo's files: a private folder for one run, the sample batch made in
// it, and the comparison of a received file with its source.
#ifndef XFER_DEMO_FILES_H
#define XFER_DEMO_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace xfer {

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds when
// this goes, unless kept.
class DemoFolder {
 public:
  explicit DemoFolder(bool keep) : keep_(keep) {}
  ~DemoFolder();
  DemoFolder(const DemoFolder &) = delete;
  DemoFolder &operator=(const DemoFolder &) = delete;

  // Makes the folder; on failure sets error and answers false.
  bool Make(std::string &error);
  const std::string &path() const { return path_; }

 private:
  bool keep_;
  std::string path_;
};

// Writes the sample files into dir and answers their paths (none when one
// cannot be written): some text, some binary, one of an odd size, so the
// batch shows 1024-byte blocks, a short last block and the header blocks.
std::vector<std::string> MakeSamples(const std::string &dir, uint32_t seed);

// True when both files can be read and hold the same bytes; size is then
// their size.
bool SameContents(const std::string &a, const std::string &b, int64_t &size);

}  // namespace xfer

#endif
