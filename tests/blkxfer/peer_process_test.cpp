// The peer fixture itself: bytes cross the pty and the relay unchanged in
// both directions, and a peer that overruns its time limit is killed and
// reaped.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peer_process.h"

namespace {

using namespace std::chrono_literals;
using xfer_test::PeerProcess;
using xfer_test::TempDir;

TEST(PeerFixture, RelaysEveryByteValueBothWays) {
  const std::string cat = xfer_test::FindProgram("cat");
  XFER_REQUIRE_PROGRAM(!cat.empty(), "cat");
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({cat}, dir.Path(), 20s));

  // O_NONBLOCK keeps a full or empty line from stalling the loop below, which has to both write
  // and read. O_NOCTTY keeps the terminal from becoming this process's controlling one.
  const int fd = ::open(peer.LinePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> sent = xfer_test::PatternBytes(20000, 7);
  std::vector<uint8_t> got;
  size_t off = 0;
  // Writing and reading take turns because cat sends everything back: writing all 20000 bytes
  // first could fill the buffers on the way. If the time runs out, the loop ends and the
  // comparison below reports what is missing.
  while (got.size() < sent.size() && !peer.TimeIsUp()) {
    if (off < sent.size()) {
      const ssize_t w = ::write(fd, sent.data() + off, std::min<size_t>(512, sent.size() - off));
      // A write that fails for lack of room leaves off unchanged, so the same bytes are tried
      // again next turn.
      if (w > 0) off += static_cast<size_t>(w);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      uint8_t buf[4096];
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
  }
  ::close(fd);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(peer.LineRelay().ToPeer(), sent.size());
  peer.Kill();
  EXPECT_TRUE(peer.WasKilled());
  EXPECT_TRUE(peer.Exited());
}

TEST(PeerFixture, PeerOverrunningItsLimitIsKilledAndReaped) {
  const std::string sleeper = xfer_test::FindProgram("sleep");
  XFER_REQUIRE_PROGRAM(!sleeper.empty(), "sleep");
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({sleeper, "30"}, dir.Path(), 300ms));
  // Taken while the peer runs, so that the waitpid below can ask about this very process after
  // WaitExit.
  const pid_t pid = peer.Pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(peer.WaitExit(), -1);
  EXPECT_TRUE(peer.WasKilled());
  // Far below the 30 seconds of the sleep, so the limit of 300 ms ended the wait and not the
  // program's own end.
  EXPECT_LT(peer.Elapsed(), 10s);
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(PeerFixture, ExitCodeOfAPeerThatEnds) {
  const std::string sh = xfer_test::FindProgram("sh");
  XFER_REQUIRE_PROGRAM(!sh.empty(), "sh");
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({sh, "-c", "echo oops >&2; exit 3"}, dir.Path(), 20s));
  EXPECT_EQ(peer.WaitExit(), 3);
  EXPECT_FALSE(peer.WasKilled());
  EXPECT_EQ(peer.ErrorOutput(), "oops\n");
}

}  // namespace
