// The standard-streams line through its backend contract. Each case runs in
// a forked child whose standard input and output are a pipe pair, a socket
// pair or a pty slave that the parent holds the other end of.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "line_backend.h"
#include "lines_backend.h"
#include "lines_child.h"
#include "lines_io.h"
#include "portsvc.h"
#include "pty_pair.h"

using portsvc::LineBackend;
using portsvc::LineError;

namespace {

// Limit for a single read, write, drain or poll. The parent gives the child twice this in
// waitChild, so a child that uses up one full wait still has time to report its own failed check.
constexpr int kWaitMs = 5000;

// Pipes give each direction its own descriptor, while the socket pair and the pty use one
// descriptor for both. The closing code in Streams depends on that difference.
enum class Wiring { kPipes, kSocketPair, kPty };

// The parent's ends of the child's standard streams.
class Streams {
 public:
  // toChild_ is set only after the system calls of the chosen wiring succeeded, so an early return
  // leaves it at -1 and ok() answers false.
  explicit Streams(Wiring wiring) : wiring_(wiring) {
    if (wiring == Wiring::kPipes) {
      int in[2];
      int out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
      childIn_ = in[0];
      toChild_ = in[1];
      fromChild_ = out[0];
      childOut_ = out[1];
    } else if (wiring == Wiring::kSocketPair) {
      int s[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return;
      childIn_ = childOut_ = s[1];
      toChild_ = fromChild_ = s[0];
    } else {
      pty_ = std::make_unique<PtyPair>();
      if (!pty_->ok()) return;
      childIn_ = childOut_ = pty_->slave();
      toChild_ = fromChild_ = pty_->master();
    }
  }
  ~Streams() {
    if (wiring_ == Wiring::kPty) return;  // the pair closes its own
    // With a socket pair two fields hold the same number. One of them is blanked so that the loop
    // closes the descriptor once; a second close could hit a number already reused elsewhere.
    if (childOut_ == childIn_) childOut_ = -1;
    if (fromChild_ == toChild_) fromChild_ = -1;
    for (int fd : {childIn_, childOut_, toChild_, fromChild_})
      if (fd >= 0) ::close(fd);
  }

  bool ok() const { return toChild_ >= 0; }
  int toChild() const { return toChild_; }
  int fromChild() const { return fromChild_; }
  int childOut() const { return childOut_; }

  // In the child: the streams become its standard input and output.
  // The child lets go of the parent's ends, or an end of file or hang-up
  // made by the parent would never reach it.
  void becomeStandardStreams() {
    ::dup2(childIn_, STDIN_FILENO);
    ::dup2(childOut_, STDOUT_FILENO);
    ::close(toChild_);
    if (fromChild_ != toChild_) ::close(fromChild_);
  }
  // In the parent, once the child has them.
  void closeChildEnds() {
    if (wiring_ == Wiring::kPty) return;  // keep the slave: it shows the settings
    ::close(childIn_);
    // With pipes this is a write end. If the parent kept it, fromChild() would not reach end of
    // file when the child is done.
    if (childOut_ != childIn_) ::close(childOut_);
    childIn_ = childOut_ = -1;
  }
  void closeToChild() {
    if (wiring_ == Wiring::kPty) {
      // The pair owns the master, so the close has to go through it. fromChild_ keeps the old
      // number and must not be used afterwards.
      pty_->closeMaster();
    } else {
      ::close(toChild_);
      if (fromChild_ == toChild_) fromChild_ = -1;
    }
    toChild_ = -1;
  }
  void closeFromChild() {
    ::close(fromChild_);
    // The comparison has to come before fromChild_ is cleared, or a shared descriptor would stay
    // in toChild_ and be closed again by the destructor.
    if (fromChild_ == toChild_) toChild_ = -1;
    fromChild_ = -1;
  }

 private:
  Wiring wiring_;
  std::unique_ptr<PtyPair> pty_;
  // -1 means not held. In the pty wiring these are borrowed from pty_, which closes them itself.
  int childIn_ = -1, childOut_ = -1, toChild_ = -1, fromChild_ = -1;
};

// Supplies the suffix of the test names. GoogleTest wants these unique and made of letters, digits
// and underscores.
std::string wiringName(const testing::TestParamInfo<Wiring> &info) {
  switch (info.param) {
    case Wiring::kPipes:
      return "Pipes";
    case Wiring::kSocketPair:
      return "SocketPair";
    case Wiring::kPty:
      return "Pty";
  }
  return "?";
}

class StdioLine : public testing::TestWithParam<Wiring> {};

// The child opens the line, sends "R", then receives all 256 byte values and sends the same set
// back. Its checks reach the parent as the exit status, where 0 means all held.
TEST_P(StdioLine, MovesEveryByteBothWaysLeavingTheDescriptorsAsFound) {
  Streams streams(GetParam());
  ASSERT_TRUE(streams.ok());
  if (GetParam() == Wiring::kPty) {
    // What a terminal program might leave: cooked, echoing, with
    // software flow control and CR/LF mapping.
    termios t{};
    ASSERT_EQ(::tcgetattr(streams.childOut(), &t), 0);
    // Set before the fork, so the child records them as the state to be restored. If they stayed
    // active they would spoil the data: ICRNL turns 0x0d into 0x0a, IXON swallows 0x11 and 0x13,
    // and ONLCR sends 0x0a as 0x0d 0x0a.
    t.c_iflag |= IXON | IXOFF | ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(::tcsetattr(streams.childOut(), TCSANOW, &t), 0);
  }
  pid_t child = lines::forkChild([&]() -> int {
    streams.becomeStandardStreams();
    // Status flags belong to the open file description, which the parent's copy of the descriptor
    // shares. A line that switched on O_NONBLOCK here would change it for every holder, hence the
    // comparison both after opening and after closing.
    int inFlags = ::fcntl(STDIN_FILENO, F_GETFL);
    int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
    termios before{};
    // tcgetattr fails on a pipe or socket, so its result also tells whether there are settings to
    // compare.
    bool tty = ::tcgetattr(STDIN_FILENO, &before) == 0;

    // Starts at a value other than 0, so the check below proves that openStdio stored its success
    // code.
    int16_t code = 1;
    LineError error;
    auto line = portsvc::openStdio(code, error);
    CHILD_CHECK(line && code == 0);
    CHILD_CHECK(::write(STDOUT_FILENO, "R", 1) == 1);  // ready: raw from here on
    CHILD_CHECK(::fcntl(STDIN_FILENO, F_GETFL) == inFlags);
    CHILD_CHECK(::fcntl(STDOUT_FILENO, F_GETFL) == outFlags);
    if (tty) {
      termios during{};
      CHILD_CHECK(::tcgetattr(STDIN_FILENO, &during) == 0);
      // ICANON would hold input back until a line ends, and ECHO would mix the parent's own bytes
      // into what it reads.
      CHILD_CHECK((during.c_lflag & (ICANON | ECHO)) == 0);
      CHILD_CHECK((during.c_iflag & (IXON | IXOFF | ICRNL)) == 0);
      CHILD_CHECK((during.c_oflag & OPOST) == 0);
      CHILD_CHECK(cfgetospeed(&during) == cfgetospeed(&before));
    }
    CHILD_CHECK(lines::backendRead(*line, 256, kWaitMs) == lines::everyByte());
    CHILD_CHECK(lines::backendWrite(*line, lines::everyByte(), kWaitMs));
    CHILD_CHECK(line->drain(kWaitMs, error) == 0);
    line->close();
    CHILD_CHECK(::fcntl(STDIN_FILENO, F_GETFL) == inFlags);
    CHILD_CHECK(::fcntl(STDOUT_FILENO, F_GETFL) == outFlags);
    if (tty) {
      termios after{};
      CHILD_CHECK(::tcgetattr(STDIN_FILENO, &after) == 0);
      CHILD_CHECK(sameTermios(after, before));
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  streams.closeChildEnds();
  // The parent must not send before this arrives, as the terminal could still alter the bytes.
  // Taking the "R" out also leaves exactly 256 bytes for the later read.
  ASSERT_EQ(lines::readUpTo(streams.fromChild(), 1, kWaitMs), (std::vector<uint8_t>{'R'}));
  EXPECT_TRUE(lines::writeAll(streams.toChild(), lines::everyByte(), kWaitMs));
  EXPECT_EQ(lines::readUpTo(streams.fromChild(), 256, kWaitMs), lines::everyByte());
  EXPECT_EQ(lines::waitChild(child, kWaitMs * 2), 0);
}

TEST_P(StdioLine, EndOfInputOrHangUpAnswersHardwareAfterTheLastBytes) {
  Streams streams(GetParam());
  ASSERT_TRUE(streams.ok());
  const bool pty = GetParam() == Wiring::kPty;
  pid_t child = lines::forkChild([&]() -> int {
    streams.becomeStandardStreams();
    int16_t code = 1;
    LineError error;
    auto line = portsvc::openStdio(code, error);
    CHILD_CHECK(line && code == 0);
    CHILD_CHECK(::write(STDOUT_FILENO, "R", 1) == 1);  // ready: the parent may hang up
    int32_t last = 0;
    // Asks for far more than the three bytes that can come, so the read runs on into the failure
    // and stores its code in last.
    auto got = lines::backendRead(*line, 1000, kWaitMs, &last, &error);
    // A pty hang-up throws away unread input; a pipe or socket keeps it.
    CHILD_CHECK(pty || got == (std::vector<uint8_t>{'x', 'y', 'z'}));
    CHILD_CHECK(last == PORT_ERR_HARDWARE);
    CHILD_CHECK(!error.text.empty());
    uint8_t b = 0;
    // The failure has to stick: later reads and writes get the same code.
    CHILD_CHECK(line->readSome(&b, 1, error) == PORT_ERR_HARDWARE);
    CHILD_CHECK(line->writeSome(&b, 1, error) == PORT_ERR_HARDWARE);
    line->close();
    return 0;
  });
  ASSERT_GT(child, 0);
  streams.closeChildEnds();
  EXPECT_EQ(lines::readUpTo(streams.fromChild(), 1, kWaitMs), (std::vector<uint8_t>{'R'}));
  if (!pty) {
    EXPECT_TRUE(lines::writeAll(streams.toChild(), {'x', 'y', 'z'}, kWaitMs));
  }
  // One socket serves both directions, so closing it would also take away the child's reader.
  // Shutting down just the sending side ends the child's input, and the refused write then follows
  // from that alone.
  if (GetParam() == Wiring::kSocketPair) {
    ::shutdown(streams.toChild(), SHUT_WR);
  } else {
    streams.closeToChild();
  }
  EXPECT_EQ(lines::waitChild(child, kWaitMs * 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Wirings, StdioLine,
                         testing::Values(Wiring::kPipes, Wiring::kSocketPair, Wiring::kPty),
                         wiringName);

// The default action is restored in the child because an inherited "ignore" would hide a SIGPIPE
// raised by the write.
TEST(StdioLineOnPipes, AReaderThatWentAwayIsHardwareNotASignal) {
  Streams streams(Wiring::kPipes);
  ASSERT_TRUE(streams.ok());
  pid_t child = lines::forkChild([&]() -> int {
    ::signal(SIGPIPE, SIG_DFL);
    streams.becomeStandardStreams();
    int16_t code = 1;
    LineError error;
    auto line = portsvc::openStdio(code, error);
    CHILD_CHECK(line && code == 0);
    uint8_t b = 0;
    CHILD_CHECK(lines::backendRead(*line, 1, kWaitMs) == std::vector<uint8_t>{'g'});  // go
    CHILD_CHECK(line->writeSome(&b, 1, error) == PORT_ERR_HARDWARE);
    CHILD_CHECK(line->writeSome(&b, 1, error) == PORT_ERR_HARDWARE);
    line->close();
    return 0;
  });
  ASSERT_GT(child, 0);
  streams.closeChildEnds();
  // Must precede the "g": the child writes as soon as it reads that byte, and by then no reader
  // may be left.
  streams.closeFromChild();
  EXPECT_TRUE(lines::writeAll(streams.toChild(), {'g'}, kWaitMs));
  EXPECT_EQ(lines::waitChild(child, kWaitMs * 2), 0);  // 128 + SIGPIPE if it was killed
}

TEST(StdioLineOnPipes, AFullPipeTakesNothingWithoutBlockingAndLosesNothing) {
  Streams streams(Wiring::kPipes);
  ASSERT_TRUE(streams.ok());
  // Shrinks the pipe so that the 65536 bytes of data cannot fit at once. The call answers the
  // capacity really set, which may be larger than asked.
  ASSERT_GT(::fcntl(streams.childOut(), F_SETPIPE_SZ, 4096), 0);
  const std::vector<uint8_t> data = lines::pattern(64 * 1024);
  pid_t child = lines::forkChild([&]() -> int {
    streams.becomeStandardStreams();
    int16_t code = 1;
    LineError error;
    auto line = portsvc::openStdio(code, error);
    CHILD_CHECK(line && code == 0);
    size_t taken = 0;
    int32_t put;
    // Offers the remainder again until nothing more is taken. Both 0 (full for now) and a negative
    // code end the loop; the check after it accepts only 0.
    while ((put = line->writeSome(data.data() + taken, static_cast<int32_t>(data.size() - taken),
                                  error)) > 0)
      taken += static_cast<size_t>(put);
    CHILD_CHECK(put == 0);
    CHILD_CHECK(taken > 0 && taken < data.size());
    CHILD_CHECK(lines::backendRead(*line, 1, kWaitMs) == std::vector<uint8_t>{'g'});  // go
    // Resumes at the first byte not taken, so a wrong count from writeSome would show up as lost
    // or repeated data in the parent.
    std::vector<uint8_t> rest(data.begin() + static_cast<long>(taken), data.end());
    CHILD_CHECK(lines::backendWrite(*line, rest, kWaitMs));
    line->close();
    return 0;
  });
  ASSERT_GT(child, 0);
  streams.closeChildEnds();
  // Nobody reads until the child found the pipe full.
  pollfd p{streams.fromChild(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  EXPECT_TRUE(lines::writeAll(streams.toChild(), {'g'}, kWaitMs));
  // Asks for one byte more than was sent, so a surplus byte would be noticed. Comparing inside
  // EXPECT_TRUE keeps 64 KiB of values out of a failure message.
  EXPECT_TRUE(lines::readUpTo(streams.fromChild(), data.size() + 1, kWaitMs) == data);
  EXPECT_EQ(lines::waitChild(child, kWaitMs * 2), 0);
}

TEST(StdioLineOnPipes, OnlyOnePortAtATime) {
  Streams streams(Wiring::kPipes);
  ASSERT_TRUE(streams.ok());
  pid_t child = lines::forkChild([&]() -> int {
    streams.becomeStandardStreams();
    int16_t code = 1;
    LineError error;
    auto first = portsvc::openStdio(code, error);
    CHILD_CHECK(first && code == 0);
    auto second = portsvc::openStdio(code, error);
    CHILD_CHECK(!second && code == PORT_ERR_ALREADY_OPEN && !error.text.empty());
    // close() alone must free the streams for the next open, as the first object still exists when
    // the third is made.
    first->close();
    auto third = portsvc::openStdio(code, error);
    CHILD_CHECK(third && code == 0);
    third->close();
    return 0;
  });
  ASSERT_GT(child, 0);
  streams.closeChildEnds();
  EXPECT_EQ(lines::waitChild(child, kWaitMs * 2), 0);
}

}  // namespace
