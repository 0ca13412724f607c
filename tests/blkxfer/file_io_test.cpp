// Files in the library's own handle numbering: handles, the table's
// limit, what cannot be opened or read, and creating.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "file_io.h"
#include "finish.h"
#include "library_fixture.h"
#include "names.h"
#include "port_control.h"

// A disk that fails part-way through a read: reads of the descriptor in
// g_failingFd hand out at most g_bytesBeforeFailure bytes, then fail with
// EIO. Every other read goes to the system unchanged.
namespace {
int g_failingFd = -1;
size_t g_bytesBeforeFailure = 0;
}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
  if (fd >= 0 && fd == g_failingFd) {
    if (g_bytesBeforeFailure == 0) {
      errno = EIO;
      return -1;
    }
    if (count > g_bytesBeforeFailure) count = g_bytesBeforeFailure;
    const ssize_t r = ::syscall(SYS_read, fd, buf, count);
    if (r > 0) g_bytesBeforeFailure -= static_cast<size_t>(r);
    return r;
  }
  return ::syscall(SYS_read, fd, buf, count);
}

namespace {

class Files : public library_test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    char pattern[] = "/tmp/file_io_testXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    for (const std::string &p : made) unlink(p.c_str());
    rmdir(dir.c_str());
    LibraryTest::TearDown();
  }

  std::string Make(const std::string &name, const std::string &content) {
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    made.push_back(path);
    return path;
  }

  static size_t OpenDescriptors() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
  }

  static std::string ReadAll(int16_t handle, int32_t chunk) {
    std::string out;
    std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
    for (int32_t r; (r = blk::FileRead(handle, buffer.data(), chunk)) > 0;)
      out.append(buffer.begin(), buffer.begin() + r);
    return out;
  }

  // The descriptor that has path open, or -1.
  static int DescriptorOf(const std::string &path) {
    for (int fd = 0; fd < 4096; ++fd) {
      char link[4096];
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, static_cast<size_t>(n)) == path) return fd;
    }
    return -1;
  }

  std::string dir;
  std::vector<std::string> made;
};

}  // namespace

// With standard input closed the system hands out descriptor 0 for the
// next file; the handle must still read as an open file, and completion
// must close it.
TEST_F(Files, HandleIsNeverZeroWhenTheSystemGivesDescriptorZero) {
  const std::string path = Make("a.txt", "hello");
  const int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  close(0);

  const int16_t handle = blk::FileOpenRead(path.c_str());
  struct stat st;
  const bool gotZero = fstat(0, &st) == 0;  // the file took descriptor 0
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  blk::Control(0).FileHandle = handle;
  blk::FinishTransfer(0, BLK_ERR_DISK_READ);
  const bool zeroClosed = fstat(0, &st) != 0;

  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_TRUE(gotZero);
  EXPECT_GE(handle, 1);
  EXPECT_TRUE(zeroClosed) << "completion closed the file behind descriptor 0";
  EXPECT_EQ(blk::Control(0).FileHandle, 0);
}

TEST_F(Files, HandlesAreDistinctAndReusedAfterClose) {
  const std::string path = Make("b.txt", "x");
  const int16_t a = blk::FileOpenRead(path.c_str());
  const int16_t b = blk::FileOpenRead(path.c_str());
  EXPECT_GE(a, 1);
  EXPECT_GE(b, 1);
  EXPECT_NE(a, b);
  blk::FileClose(a);
  EXPECT_EQ(blk::FileLength(a), -1);
  EXPECT_EQ(blk::FileLength(b), 1) << "the other stays open";
  const int16_t c = blk::FileOpenRead(path.c_str());
  EXPECT_EQ(c, a);
  blk::FileClose(b);
  blk::FileClose(c);
  blk::FileClose(0);
  blk::FileClose(-1);
  blk::FileClose(9999);
}

TEST_F(Files, FullTableRefusesWithoutLeaking) {
  const std::string path = Make("c.txt", "x");
  const size_t before = OpenDescriptors();
  std::vector<int16_t> handles;
  for (int16_t h; (h = blk::FileOpenRead(path.c_str())) >= 1;) {
    handles.push_back(h);
    ASSERT_LT(handles.size(), 1000u);
  }
  EXPECT_GE(handles.size(), 20u) << "at least one file per port";
  EXPECT_EQ(blk::FileCreate(-1, (dir + "/refused").c_str()), -1);
  struct stat st;
  EXPECT_NE(stat((dir + "/refused").c_str(), &st), 0) << "a refused create makes no file";
  EXPECT_EQ(OpenDescriptors(), before + handles.size())
      << "the refused opens left no descriptor behind";
  for (int16_t h : handles) blk::FileClose(h);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Files, OpenReadRefusesWhatIsNoRegularFile) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  made.push_back(fifo);
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  for (const std::string &path : {fifo, sub, dir + "/missing", std::string()}) {
    EXPECT_EQ(blk::FileOpenRead(path.c_str()), -1) << path;
  }
  rmdir(sub.c_str());
  EXPECT_EQ(blk::FileOpenRead(nullptr), -1);
}

TEST_F(Files, OpenReadIsRefusedWhileAWriterHoldsTheFile) {
  const std::string path = Make("locked.txt", "data");
  const int writer = open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(blk::FileOpenRead(path.c_str()), -1);
  flock(writer, LOCK_UN);
  const int16_t h = blk::FileOpenRead(path.c_str());
  EXPECT_GE(h, 1);
  EXPECT_NE(flock(writer, LOCK_EX | LOCK_NB), 0) << "a reader denies exclusive writers";
  blk::FileClose(h);
  close(writer);
}

TEST_F(Files, LengthKeepsThePosition) {
  const std::string content(300, 'q');
  const std::string path = Make("len.txt", content + "tail");
  const int16_t h = blk::FileOpenRead(path.c_str());
  ASSERT_GE(h, 1);
  uint8_t buffer[300];
  ASSERT_EQ(blk::FileRead(h, buffer, 300), 300);
  EXPECT_EQ(blk::FileLength(h), 304);
  ASSERT_EQ(blk::FileRead(h, buffer, 128), 4) << "the read goes on where it stood";
  EXPECT_EQ(std::string(buffer, buffer + 4), "tail");
  EXPECT_EQ(blk::FileRead(h, buffer, 128), 0);
  blk::FileClose(h);
  EXPECT_EQ(blk::FileLength(h), -1);
  EXPECT_EQ(blk::FileRead(h, buffer, 1), -1);
}

// A read that fails after some bytes is a failed read: handing out the
// bytes before the failure would pad the block with filler in the middle
// of the file and send a damaged copy.
TEST_F(Files, ReadFailingPartWayIsAFailure) {
  const std::string path = Make("eio.bin", std::string(1000, 'e'));
  const int16_t h = blk::FileOpenRead(path.c_str());
  ASSERT_GE(h, 1);
  g_failingFd = DescriptorOf(path);
  ASSERT_GE(g_failingFd, 0);
  g_bytesBeforeFailure = 200;
  uint8_t buffer[1024];
  EXPECT_EQ(blk::FileRead(h, buffer, 128), 128);
  EXPECT_EQ(blk::FileRead(h, buffer, 128), -1) << "72 bytes came before the failure";
  EXPECT_EQ(blk::FileRead(h, buffer, 128), -1);
  g_failingFd = -1;
  blk::FileClose(h);
}

TEST_F(Files, CreateTruncatesAndWrites) {
  const std::string path = Make("out.bin", "old content that is longer");
  const int16_t w = blk::FileCreate(-1, path.c_str());
  ASSERT_GE(w, 1);
  const uint8_t data[] = {0, 1, 2, 0xFF};
  EXPECT_EQ(blk::FileWrite(w, data, 4), 4);
  blk::FileClose(w);
  const int16_t r = blk::FileOpenRead(path.c_str());
  EXPECT_EQ(ReadAll(r, 128), std::string("\x00\x01\x02\xFF", 4));
  blk::FileClose(r);

  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  const int16_t rel = blk::FileCreate(dirFd, "relative.bin");
  made.push_back(dir + "/relative.bin");
  EXPECT_GE(rel, 1);
  blk::FileClose(rel);
  close(dirFd);
  struct stat st;
  EXPECT_EQ(stat((dir + "/relative.bin").c_str(), &st), 0) << "created inside the given folder";
  EXPECT_EQ(blk::FileCreate(-1, (dir + "/no/such/dir/x").c_str()), -1);
  EXPECT_EQ(blk::FileCreate(-1, ""), -1);
  EXPECT_EQ(blk::FileWrite(-1, data, 4), -1);
}
