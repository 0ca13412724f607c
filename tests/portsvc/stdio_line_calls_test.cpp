// The system calls the standard-streams line makes on a pipe and a socket
// pair: none of its own polls where PortWait's poll has just answered, no
// read of input known to be drained, no FIONREAD count ever, no poll at
// all on a socket (its calls carry MSG_DONTWAIT), and bytes that arrive
// later are still seen. poll(), read(), recv() and ioctl() are counted by
// definitions of this executable's own, which take the place of the C
// library's for every caller in it and pass each call on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "line_backend.h"
#include "lines_transport.h"
#include "portsvc.h"

using lines::Transport;
using lines::TransportLine;

namespace {

struct Calls {
  int reads = 0;     // reads and receives on standard input
  int pollIn = 0;    // polls that asked about standard input
  int pollOut = 0;   // polls that asked about standard output
  int fionread = 0;  // FIONREAD counts on standard input
};
Calls calls;

}  // namespace

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout) {
  using Real = int (*)(struct pollfd *, nfds_t, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "poll"));
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd == STDIN_FILENO) ++calls.pollIn;
    if (fds[i].fd == STDOUT_FILENO) ++calls.pollOut;
  }
  return real(fds, count, timeout);
}

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
  using Real = ssize_t (*)(int, void *, size_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "read"));
  if (fd == STDIN_FILENO) ++calls.reads;
  return real(fd, buffer, count);
}

extern "C" ssize_t recv(int fd, void *buffer, size_t count, int flags) {
  using Real = ssize_t (*)(int, void *, size_t, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "recv"));
  if (fd == STDIN_FILENO) ++calls.reads;
  return real(fd, buffer, count, flags);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  using Real = int (*)(int, unsigned long, void *);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
  va_list args;
  va_start(args, request);
  void *argument = va_arg(args, void *);
  va_end(args);
  if (fd == STDIN_FILENO && request == FIONREAD) ++calls.fionread;
  return real(fd, request, argument);
}

namespace {

constexpr int16_t kPort = 2;

class StdioLineCalls : public testing::TestWithParam<Transport> {
 protected:
  static int readCalls() { return calls.reads; }
  // A pipe is read and written only after a poll; a socket never needs one.
  int pollsOfAnUnwaitedCall() const { return GetParam() == Transport::kStdioPipes ? 1 : 0; }
};

// Input that PortWait reported is read without a poll of the line's own.
// Input found drained (a short read) is not read again until PortWait's
// poll reports more, or until kDrainedTrustUs have passed on the tick
// clock: bytes that come meanwhile are still seen, by either way.
TEST_P(StdioLineCalls, InputIsReadOnlyWhenItMayBeThere) {
  TransportLine t(GetParam());
  ASSERT_TRUE(t.ok());
  auto body = [&]() -> std::string {
    PortClockSimulate(0);
    LINE_CHECK(PortOpen(kPort, "-", 0) == 0);
    const lines::FarEnd far = t.connect();
    LINE_CHECK(::write(far.write, "hello", 5) == 5);
    calls = Calls{};
    LINE_CHECK(PortWait(5000) == 1);
    char got[5] = {};
    LINE_CHECK(PortReadBlock(kPort, reinterpret_cast<uint8_t *>(got), sizeof got) == 5);
    LINE_CHECK(std::string(got, 5) == "hello");
    LINE_CHECK(calls.pollIn == 0);

    // The read of "hello" was short: the next reads make no call, even
    // with bytes there by now; PortWait's poll finds them at once.
    const int reads = readCalls();
    LINE_CHECK(PortGetByte(kPort) == PORT_NO_DATA);
    LINE_CHECK(::write(far.write, "wx", 2) == 2);
    LINE_CHECK(PortGetByte(kPort) == PORT_NO_DATA);
    LINE_CHECK(readCalls() == reads && calls.pollIn == 0);
    LINE_CHECK(PortWait(5000) == 1);
    LINE_CHECK(PortGetByte(kPort) == 'w');
    LINE_CHECK(PortGetByte(kPort) == 'x');  // from the queue: no call at all

    // A host that never waits sees new bytes once the trust has run out.
    LINE_CHECK(PortGetByte(kPort) == PORT_NO_DATA);
    LINE_CHECK(::write(far.write, "z", 1) == 1);
    LINE_CHECK(PortGetByte(kPort) == PORT_NO_DATA);
    PortClockAdvance(2);
    LINE_CHECK(PortGetByte(kPort) == 'z');
    LINE_CHECK(calls.pollIn == pollsOfAnUnwaitedCall());
    LINE_CHECK(calls.fionread == 0);
    LINE_CHECK(PortClose(kPort) == 0);
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

// Room that PortWait's poll reported (PortWait first writes what it can,
// so the line here is told directly) takes the first piece of what waits
// without a poll of the line's own; every byte arrives in order.
TEST_P(StdioLineCalls, RoomAPollReportedIsWrittenWithoutAnotherPoll) {
  // A pipe of a page or two, soon full.
  constexpr int kPipeSize = 4096;
  TransportLine t(GetParam(), lines::LineOptions{0, kPipeSize});
  ASSERT_TRUE(t.ok());
  auto body = [&]() -> std::string {
    int16_t code = 1;
    portsvc::LineError error;
    auto line = portsvc::openStdio(code, error);
    LINE_CHECK(line && code == 0);
    const lines::FarEnd far = t.connect();
    std::vector<uint8_t> sent(3 * kPipeSize);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    calls = Calls{};
    size_t offered = 0;
    std::vector<uint8_t> arrived;
    while (arrived.size() < sent.size()) {
      const int before = calls.pollOut;
      const int32_t rest = static_cast<int32_t>(sent.size() - offered);
      const int32_t took = line->writeSome(sent.data() + offered, rest, error);
      LINE_CHECK(took > 0);
      // A pipe: the first piece needs no poll when one just reported room;
      // only a piece after it does (and finds the pipe full).
      const int pieceAfter = took < rest ? pollsOfAnUnwaitedCall() : 0;
      if (offered > 0) LINE_CHECK(calls.pollOut - before == pieceAfter);
      offered += static_cast<size_t>(took);
      while (arrived.size() < offered) {
        uint8_t chunk[kPipeSize];
        const ssize_t n = ::read(far.read, chunk, sizeof chunk);
        LINE_CHECK(n > 0);
        arrived.insert(arrived.end(), chunk, chunk + n);
      }
      line->pollAnswered(STDOUT_FILENO, POLLOUT, POLLOUT);
    }
    LINE_CHECK(arrived == sent);
    LINE_CHECK(GetParam() == Transport::kStdioPipes || calls.pollOut == 0);
    line->close();
    return "";
  };
  EXPECT_EQ(t.run(body), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, StdioLineCalls,
                         testing::Values(Transport::kStdioPipes, Transport::kStdioSocketPair),
                         lines::transportParamName);

}  // namespace
