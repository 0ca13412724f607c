// Where a capture writes: a private file beside FILE that takes FILE's
// place only once the first byte has been written, so that a capture that
// receives nothing leaves an existing FILE as it was.
#ifndef XFER_CAPTURE_FILE_H
#define XFER_CAPTURE_FILE_H

#include <memory>
#include <string>

namespace xfer {

class CaptureFile {
 public:
  // Makes the private file beside target (a regular file or no file; the
  // caller has checked). It takes target's permission bits, or those a new
  // file would get. Answers nullptr and sets error when it cannot.
  static std::unique_ptr<CaptureFile> Create(const std::string &target, std::string &error);
  ~CaptureFile();
  CaptureFile(const CaptureFile &) = delete;
  CaptureFile &operator=(const CaptureFile &) = delete;

  // The private file's path: the file the engine writes.
  const std::string &path() const { return path_; }

  // Moves the private file over the target (once; later calls do nothing).
  // Answers false and sets error when the move fails.
  bool Place(std::string &error);
  bool placed() const { return placed_; }

  // Removes the private file unless it has been placed. Called by the
  // destructor too.
  void Discard();

 private:
  CaptureFile() = default;
  std::string target_, path_;
  bool placed_ = false;
};

}  // namespace xfer

#endif
