// The file calls both engines share: a file being sent is locked against
// writers of either kind of lock, and a read goes on after short reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file_calls.h"
#include "test_files.h"

// Reads of the descriptor in g_shortFd hand out at most one byte each, as a
// slow or interrupted file system may; every other read goes to the system.
namespace {
int g_shortFd = -1;
int g_shortReads = 0;
}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
  if (fd >= 0 && fd == g_shortFd && count > 1) {
    ++g_shortReads;
    count = 1;
  }
  return ::syscall(SYS_read, fd, buf, count);
}

namespace {

using xfer_test::TempDir;
using xfer_test::WriteFileBytes;

// Takes an exclusive lock of one kind on path from another process (record
// locks of one process never conflict with each other) and holds it until
// the object goes.
class Writer {
 public:
  enum Kind { kFlock, kRecordLock };

  Writer(const std::string &path, Kind kind) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      bool locked = false;
      if (fd >= 0 && kind == kFlock) locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0 && kind == kRecordLock) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        locked = ::fcntl(fd, F_SETLK, &lock) == 0;
      }
      const char answer = locked ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      ::pause();
      ::_exit(0);
    }
    char answer = 'n';
    if (child_ > 0 && ::read(ready[0], &answer, 1) == 1) locked_ = answer == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Writer() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  bool Locked() const { return locked_; }

 private:
  pid_t child_ = -1;
  bool locked_ = false;
};

class FileCalls : public ::testing::TestWithParam<Writer::Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    path = dir.File("sent.bin");
    ASSERT_TRUE(WriteFileBytes(path, std::vector<uint8_t>(300, 0x5A)));
  }
  TempDir dir;
  std::string path;
};

TEST_P(FileCalls, AWriterHoldingEitherLockRefusesTheFile) {
  {
    Writer writer(path, GetParam());
    ASSERT_TRUE(writer.Locked());
    EXPECT_EQ(common::OpenToSend(path.c_str()), -1);
  }
  const int fd = common::OpenToSend(path.c_str());
  EXPECT_GE(fd, 0) << "once the writer has gone the file goes";
  common::CloseDescriptor(fd);
}

TEST_P(FileCalls, WhileTheFileIsSentNoWriterGetsEitherLock) {
  const int fd = common::OpenToSend(path.c_str());
  ASSERT_GE(fd, 0);
  {
    Writer writer(path, GetParam());
    EXPECT_FALSE(writer.Locked());
  }
  common::CloseDescriptor(fd);
  Writer after(path, GetParam());
  EXPECT_TRUE(after.Locked()) << "the lock ends with the file";
}

INSTANTIATE_TEST_SUITE_P(LockKinds, FileCalls,
                         ::testing::Values(Writer::kFlock, Writer::kRecordLock),
                         [](const auto &param) {
                           return std::string(param.param == Writer::kFlock ? "Flock"
                                                                            : "RecordLock");
                         });

TEST(FileCallsRead, ShortReadsAreContinuedUntilTheCountOrTheEnd) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  std::vector<uint8_t> content(300);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(WriteFileBytes(dir.File("slow.bin"), content));
  const int fd = common::OpenToSend(dir.File("slow.bin").c_str());
  ASSERT_GE(fd, 0);
  g_shortFd = fd;
  g_shortReads = 0;
  std::vector<uint8_t> got(1024);
  EXPECT_EQ(common::ReadFull(fd, got.data(), 128), 128);
  EXPECT_EQ(common::ReadFull(fd, got.data() + 128, 1024), 172) << "the rest, up to the end";
  EXPECT_EQ(common::ReadFull(fd, got.data(), 128), 0) << "at the end";
  g_shortFd = -1;
  EXPECT_GT(g_shortReads, 100) << "the reads really were short";
  got.resize(300);
  EXPECT_EQ(got, content);
  common::CloseDescriptor(fd);
}

}  // namespace
