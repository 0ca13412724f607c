// Where a batch receive puts its files: a private folder inside the target
// folder, from which each finished file is moved into place without ever
// replacing a file that is there (unless the user asked for that).
#ifndef XFER_STAGING_H
#define XFER_STAGING_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace xfer {

// What to do when a received file's name is already taken in the target.
enum class Collision {
  kKeep,       // keep the existing file, refuse the received one
  kOverwrite,  // replace the existing file
  kRename,     // keep both: the received one becomes name.1, name.2, ...
};

struct Delivery {
  bool stored = false;    // the file is in the target folder
  std::string finalName;  // its name there (when stored)
  std::string message;    // why it was not stored, or how it was renamed
};

class Staging {
 public:
  // Makes the private folder inside dir (which must be a folder we can
  // write). Answers nullptr and sets error when it cannot.
  static std::unique_ptr<Staging> Create(const std::string &dir, std::string &error);
  ~Staging();
  Staging(const Staging &) = delete;
  Staging &operator=(const Staging &) = delete;

  // The private folder's path, for BLKSETDIRECTORY.
  const std::string &path() const { return path_; }
  const std::string &target() const { return target_; }

  // Moves the finished file name from the private folder into the target,
  // there named storeAs (empty: name). A name that a file of this staging
  // was stored under is never given to another, whatever the policy: two
  // names sent that store as one ("a\x01b", "a\x02b" as "a_b") are kept
  // apart (kRename, kOverwrite: the next free number) or the second is
  // refused (kKeep), and the message says so.
  Delivery Deliver(const std::string &name, Collision policy, const std::string &storeAs = "");

  // Moves a file that ended part-way into the target as storeAs.part (or
  // storeAs.part.1, ... when that is taken; empty storeAs: name).
  Delivery KeepPartial(const std::string &name, const std::string &storeAs = "");

  // Removes the staged file name when it is empty (nothing of it arrived).
  // Answers whether it did.
  bool DiscardEmpty(const std::string &name);

  // Cuts the run of byte at the end of the staged file name, at most
  // limit bytes of it. Answers the bytes cut (0 when none, or when the file
  // cannot be read or cut).
  int64_t TrimTrailing(const std::string &name, uint8_t byte, int64_t limit);

  // Keeps whatever is still in the private folder as .part files and
  // removes the folder. Called by the destructor too.
  void Close();

  // For tests: move with link() and unlink() as on systems without an
  // atomic no-replace rename.
  static void UseLinkFallbackForTests(bool on);

  // For a signal handler, with system calls alone: keeps what every
  // staging folder of the process holds as NAME.part files in its target
  // and removes the folders.
  static void KeepAllNow();

 private:
  Staging() = default;
  // Moves from (in the private folder) to to (in the target) without
  // replacing anything: 0, or the errno (EEXIST when to is taken).
  int MoveNoReplace(const std::string &from, const std::string &to);
  Delivery MoveNumbered(const std::string &name, const std::string &base);
  // True when a regular file of that plain name waits in the staging folder;
  // otherwise d.message says why not.
  bool HasStaged(const std::string &name, Delivery &d) const;

  // Remembers where a file went, so that no later file takes that name.
  Delivery Stored(Delivery d);

  std::string target_;
  std::string path_;
  std::set<std::string> stored_;  // names in the target that this staging gave
  int targetFd_ = -1;
  int stagingFd_ = -1;
};

// Staging folders that a run killed outright (SIGKILL, a crash) left in
// dir: those no running xfer holds. Answers one line per folder ("DIR/.xfer-
// receiving-abc123 holds 2 files (a.bin, b.bin)"), for the user to look at.
std::vector<std::string> LeftStagings(const std::string &dir);

// True when name is a single plain path component (no '/', not "." or ".."
// and not empty): the only kind of name that is ever moved.
bool IsPlainName(const std::string &name);

}  // namespace xfer

#endif
