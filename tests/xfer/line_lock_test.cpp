// A tty is held as terminal programs hold one: through the program on a
// real pty, a line another program holds (a lock file of a running
// process, or flock) is refused and left as it was; a lock file whose
// process is gone is cleared; the program's own lock file lasts as long as
// it holds the line. Relative paths name a tty too. XFER_LOCK_DIR keeps
// the lock files in the test's folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

constexpr auto kLimit = std::chrono::seconds(20);

std::string LockText(pid_t pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// The id of a process that has ended and been reaped.
pid_t GonePid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

class XferLineLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(::mkdir(dir.File("lock").c_str(), 0700), 0);
    ASSERT_EQ(::setenv("XFER_LOCK_DIR", dir.File("lock").c_str(), 1), 0);
    ASSERT_TRUE(WriteFileBytes(dir.File("a.txt"), {'h', 'i', '\n'}));
    // The lock of /dev/pts/N is LCK..pts_N.
    std::string name = pty.path().substr(5);
    for (char &c : name)
      if (c == '/') c = '_';
    lockFile = dir.File("lock/LCK.." + name);
  }
  void TearDown() override { ::unsetenv("XFER_LOCK_DIR"); }
  void Lock(const std::string &text) {
    ASSERT_TRUE(WriteFileBytes(lockFile, std::vector<uint8_t>(text.begin(), text.end())));
  }
  bool Exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // What the far end has read (waits briefly for it).
  std::string Got(size_t want) {
    std::string got;
    WaitUntil(
        [&] {
          char buf[256];
          pollfd p{pty.master(), POLLIN, 0};
          if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(pty.master(), buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
          }
          return got.size() >= want;
        },
        std::chrono::milliseconds(want == 0 ? 50 : 5000));
    return got;
  }

  TempDir dir;
  PtyPair pty{PtyMode::kRaw};
  std::string lockFile;
};

TEST_F(XferLineLock, ALineAnotherProgramHoldsIsRefusedAndLeftAsItWas) {
  const std::string live = LockText(::getpid());  // this test runs: a live holder
  struct Case {
    const char *name;
    bool byFlock;
    const char *message;
  } cases[] = {
      {"lock file of a running process", false, ""},
      {"flock", true, "locked by another program"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.byFlock) {
      ::unlink(lockFile.c_str());
      ASSERT_EQ(::flock(pty.slave(), LOCK_EX | LOCK_NB), 0);
    } else {
      Lock(live);
    }
    const std::string message =
        c.byFlock ? c.message
                  : "locked by process " + std::to_string(::getpid()) + " (" + lockFile + ")";
    std::string err;
    EXPECT_EQ(RunXfer({"text-send", "-p", pty.path(), "a.txt"}, dir.Path(), &err), 2) << err;
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(Got(0), "") << "nothing reaches a line that is not ours";
    if (c.byFlock) {
      EXPECT_FALSE(Exists(lockFile)) << "no lock file is left behind";
      ::flock(pty.slave(), LOCK_UN);
    } else {
      EXPECT_EQ(ReadText(lockFile), live) << "the holder's lock stays";
    }
  }
}

TEST_F(XferLineLock, TheLineIsLockedWhileHeldAndFreedAtCloseAStaleLockCleared) {
  struct Case {
    const char *name;
    std::string before;  // the lock file found at open, "" for none
  } cases[] = {
      {"no lock", ""},
      {"its process is gone", LockText(GonePid())},
      {"no process id in it", "junk\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(lockFile.c_str());
    if (!c.before.empty()) Lock(c.before);
    Child x;
    ASSERT_TRUE(x.Start(XferArgv({"capture", "-p", pty.path(), "out.txt"}), dir.Path(), kLimit));
    const std::string ours = LockText(x.Pid());
    EXPECT_TRUE(WaitUntil([&] { return !x.Running() || ReadText(lockFile) == ours; }, kLimit))
        << x.Err();
    EXPECT_EQ(ReadText(lockFile), ours);
    x.Signal(SIGINT);
    EXPECT_EQ(x.Wait(), 130) << x.Err();
    EXPECT_FALSE(Exists(lockFile)) << "the lock it made goes at close";
  }
}

TEST_F(XferLineLock, AReplacedLockIsNotRemovedAtClose) {
  // Another program that took over the lock file keeps it.
  Child x;
  ASSERT_TRUE(x.Start(XferArgv({"capture", "-p", pty.path(), "out.txt"}), dir.Path(), kLimit));
  ASSERT_TRUE(WaitUntil([&] { return ReadText(lockFile) == LockText(x.Pid()); }, kLimit));
  Lock(LockText(::getpid()));
  x.Signal(SIGINT);
  EXPECT_EQ(x.Wait(), 130) << x.Err();
  EXPECT_EQ(ReadText(lockFile), LockText(::getpid()));
}

TEST_F(XferLineLock, ARelativePathNamesATtyAndABareNameHintsAtIt) {
  ASSERT_EQ(::symlink(pty.path().c_str(), dir.File("ttyV0").c_str()), 0);
  std::string err;
  EXPECT_EQ(RunXfer({"text-send", "-p", "./ttyV0", "a.txt"}, dir.Path(), &err), 0) << err;
  EXPECT_EQ(Got(3), "hi\n");
  EXPECT_EQ(RunXfer({"text-send", "-p", "ttyV0", "a.txt"}, dir.Path(), &err), 2) << err;
  EXPECT_NE(err.find("ttyV0: cannot open: did you mean ./ttyV0?"), std::string::npos) << err;
  // A lock by the link's name, as some programs name it, holds the line too.
  ASSERT_TRUE(WriteFileBytes(dir.File("lock/LCK..ttyV0"), {' ', '1', '\n'}));
  EXPECT_EQ(RunXfer({"text-send", "-p", "./ttyV0", "a.txt"}, dir.Path(), &err), 2) << err;
  EXPECT_NE(err.find("locked by process 1 ("), std::string::npos) << err;
  // A plain file of that name is no device to point at.
  EXPECT_EQ(RunXfer({"text-send", "-p", "a.txt", "a.txt"}, dir.Path(), &err), 2) << err;
  EXPECT_NE(err.find("a.txt: cannot open: not a device"), std::string::npos) << err;
}

}  // namespace
