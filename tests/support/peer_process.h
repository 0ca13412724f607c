// Test fixture for end-to-end transfers against real protocol peers that run
// as separate programs (for example a command-line XMODEM receiver).
//
// The engine under test talks to a pseudo-terminal, as it would to a serial
// line: it opens PeerProcess::LinePath() with PortOpen. The peer program does
// not sit on the pty itself. Some peers flush their line right after a
// drain that returns at once on a pty, and then lose their last reply; so
// the peer gets one end of a socketpair as its standard input and output,
// and a relay thread in the test process copies bytes both ways between the
// pty master and the other end of the socketpair:
//
//   engine --PortOpen--> pty slave == pty master <-relay-> socket == socket <-> peer stdin/stdout
//
// Rules the fixture keeps:
// - Every process it starts is remembered by its pid and, at the latest in
//   the destructor, killed with SIGKILL (if still running) and reaped with
//   waitpid on that pid. Nothing is killed by name or by group.
// - Each peer has a hard time limit, counted on the real monotonic clock from
//   Start(). TimeIsUp() tells a test's loop when to give up; WaitExit()
//   never waits past it; Kill() ends the peer at once.
// - The peer's standard error goes to a file (ErrorOutput() reads it back),
//   for failure messages.
// - Nothing is installed: FindProgram() (peer_programs.h) answers an empty
//   text when the peer binary is absent, and XFER_REQUIRE_PROGRAM skips or
//   fails the test.
//
// Typical use:
//
//   TempDir dir;
//   PeerProcess peer;
//   ASSERT_TRUE(peer.Start({"/usr/bin/rx", "-c", "out.bin"}, dir.Path(),
//   std::chrono::seconds(30))); ASSERT_EQ(PortOpen(0, peer.LinePath().c_str(), 115200), 0); while
//   (!done && !peer.TimeIsUp()) { ...BLKDRIVER(0)...; PortWait(5); } PortClose(0); int status =
//   peer.WaitExit();   // exit code, or -1 when killed / timed out
//
// The header needs POSIX and the standard library only, and brings the
// file helpers (test_files.h) and the program look-up (peer_programs.h).
#ifndef XFER_TEST_PEER_PROCESS_H
#define XFER_TEST_PEER_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer_programs.h"
#include "pty_pair.h"
#include "relay_thread.h"
#include "test_files.h"
#include "wait_until.h"

namespace xfer_test {

// Copies bytes both ways between a pty master and a socket until Stop().
// Both descriptors are made non-blocking; the relay owns neither.
class Relay {
 public:
  Relay() = default;
  ~Relay() { Stop(); }
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  bool Start(int master, int sock) {
    master_ = master;
    sock_ = sock;
    return thread_.Start({master, sock}, [this] { Run(); });
  }

  // Ends the relay thread; bytes already read from one side are offered to
  // the other for a short while first.
  void Stop() { thread_.Stop(); }

  // Before Start: every chunk read from either side is held back a random
  // 0..maxMs ms (seeded) before it is passed on, never ahead of the chunk
  // before it, like a USB-serial adapter's latency timer.
  void DelayEachChunk(int maxMs, uint32_t seed) {
    maxDelayMs_ = maxMs;
    rng_.seed(seed);
  }

  // Before Start: the byte at offset at (counted from the first) of one
  // direction (toPeer: what the engine sends) is flipped (XOR 0x01) or
  // dropped, once.
  void DamageAt(bool toPeer, uint64_t at, bool drop) { faults_.push_back({toPeer, at, drop}); }

  uint64_t ToPeer() const { return toPeer_.load(); }
  uint64_t FromPeer() const { return fromPeer_.load(); }

 private:
  struct Fault {
    bool toPeer;
    uint64_t at;
    bool drop;
  };

  // Applies the faults of one direction to a chunk read from it.
  std::vector<uint8_t> Damage(bool toPeer, const uint8_t *data, ssize_t n) {
    std::vector<uint8_t> out;
    uint64_t &seen = seen_[toPeer ? 0 : 1];
    for (ssize_t i = 0; i < n; ++i, ++seen) {
      uint8_t c = data[i];
      bool dropped = false;
      for (const Fault &f : faults_) {
        if (f.toPeer != toPeer || f.at != seen) continue;
        if (f.drop)
          dropped = true;
        else
          c ^= 0x01;
      }
      if (!dropped) out.push_back(c);
    }
    return out;
  }

  using Time = std::chrono::steady_clock::time_point;
  // Chunks held back by DelayEachChunk, each with the time it is passed on.
  struct Held {
    std::deque<std::pair<Time, std::vector<uint8_t>>> chunks;
    Time last{};
  };

  // Takes a chunk read for out: at once, or held back a random delay.
  void Take(const uint8_t *data, ssize_t n, std::vector<uint8_t> &out, Held &held) {
    if (maxDelayMs_ <= 0) {
      out.insert(out.end(), data, data + n);
      return;
    }
    std::uniform_int_distribution<int> us(0, maxDelayMs_ * 1000);
    const Time due =
        std::max(held.last, std::chrono::steady_clock::now() + std::chrono::microseconds(us(rng_)));
    held.last = due;
    held.chunks.emplace_back(due, std::vector<uint8_t>(data, data + n));
  }

  // Passes on the held chunks that are due; answers the poll timeout (ms)
  // until the next one.
  static int Release(Held &held, std::vector<uint8_t> &out, int timeout) {
    const Time now = std::chrono::steady_clock::now();
    while (!held.chunks.empty() && held.chunks.front().first <= now) {
      auto &bytes = held.chunks.front().second;
      out.insert(out.end(), bytes.begin(), bytes.end());
      held.chunks.pop_front();
    }
    if (held.chunks.empty()) return timeout;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.chunks.front().first - now);
    return std::min(timeout, static_cast<int>(wait.count()));
  }

  void Run() {
    std::vector<uint8_t> toSock, toMaster;  // bytes read, not yet written
    Held heldToSock, heldToMaster;
    bool sockOpen = true;
    uint8_t buf[4096];
    for (;;) {
      const int timeout = Release(heldToMaster, toMaster, Release(heldToSock, toSock, 20));
      if (thread_.Ended(toMaster.empty() && toSock.empty() && heldToMaster.chunks.empty() &&
                        heldToSock.chunks.empty()))
        return;
      pollfd p[3] = {{master_, 0, 0}, {sock_, 0, 0}, {thread_.WakeFd(), POLLIN, 0}};
      if (toSock.size() < (1u << 20)) p[0].events |= POLLIN;
      if (!toMaster.empty()) p[0].events |= POLLOUT;
      if (sockOpen) {
        if (toMaster.size() < (1u << 20)) p[1].events |= POLLIN;
        if (!toSock.empty()) p[1].events |= POLLOUT;
      }
      const int n = ::poll(p, 3, timeout);
      if (n < 0 && errno != EINTR) return;
      thread_.Woken(p[2]);
      if (p[0].revents & POLLIN) {
        const ssize_t r = ::read(master_, buf, sizeof buf);
        if (r > 0 && sockOpen) {
          const std::vector<uint8_t> chunk = Damage(true, buf, r);
          Take(chunk.data(), static_cast<ssize_t>(chunk.size()), toSock, heldToSock);
        }
      }
      if (p[0].revents & (POLLHUP | POLLERR)) {
        // No slave open at this moment (the pair keeps one, so only while
        // it is being set up): nothing to read. Rather than spin, wait a
        // moment for the stop, the one other thing that can come.
        thread_.PauseOnHangup();
      }
      if ((p[0].revents & POLLOUT) && !toMaster.empty()) {
        const ssize_t w = ::write(master_, toMaster.data(), toMaster.size());
        if (w > 0) {
          fromPeer_ += static_cast<uint64_t>(w);
          toMaster.erase(toMaster.begin(), toMaster.begin() + w);
        }
      }
      if (sockOpen && (p[1].revents & POLLIN)) {
        const ssize_t r = ::recv(sock_, buf, sizeof buf, 0);
        if (r > 0) {
          const std::vector<uint8_t> chunk = Damage(false, buf, r);
          Take(chunk.data(), static_cast<ssize_t>(chunk.size()), toMaster, heldToMaster);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          sockOpen = false;  // the peer has gone; what it sent is still delivered
          toSock.clear();
        }
      }
      if (sockOpen && (p[1].revents & (POLLHUP | POLLERR)) && !(p[1].revents & POLLIN)) {
        sockOpen = false;
        toSock.clear();
      }
      if (sockOpen && (p[1].revents & POLLOUT) && !toSock.empty()) {
        const ssize_t w = ::send(sock_, toSock.data(), toSock.size(), MSG_NOSIGNAL);
        if (w > 0) {
          toPeer_ += static_cast<uint64_t>(w);
          toSock.erase(toSock.begin(), toSock.begin() + w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          sockOpen = false;
          toSock.clear();
        }
      }
    }
  }

  int master_ = -1;
  int sock_ = -1;
  std::atomic<uint64_t> toPeer_{0};
  std::atomic<uint64_t> fromPeer_{0};
  int maxDelayMs_ = 0;
  std::mt19937 rng_;
  std::vector<Fault> faults_;
  uint64_t seen_[2] = {0, 0};
  RelayThread thread_;  // last: it stops before the state it runs on goes
};

// One peer program with its line: a raw pty for the engine, a socketpair
// for the peer, the relay between them, and the hard time limit.
class PeerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  PeerProcess() = default;
  ~PeerProcess() {
    Kill();
    relay_.Stop();
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
  }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;

  // Starts argv[0] (a full path) with argv in workDir. Its standard input
  // and output are the socket end, its standard error a file in workDir.
  // limit is the hard time limit for the whole run. False when anything
  // could not be set up (then nothing is left running).
  bool Start(const std::vector<std::string> &argv, const std::string &workDir,
             Clock::duration limit) {
    if (argv.empty() || pid_ > 0) return false;
    // The pty keeps its slave open, so it never reads as hung up between
    // the engine's opens.
    pty_ = std::make_unique<PtyPair>(PtyMode::kRaw);
    if (!pty_->ok()) return false;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    sock_ = sv[0];
    errPath_ = workDir + "/peer-stderr.txt";

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::vector<char>> store;
    std::vector<char *> cargv;
    for (const auto &a : argv) store.emplace_back(a.begin(), a.end()), store.back().push_back('\0');
    for (auto &s : store) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    const std::string dir = workDir;
    const int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(sv[1]);
      if (errFd >= 0) ::close(errFd);
      return false;
    }
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      if (errFd >= 0) ::dup2(errFd, 2);
      // Descriptors 0..2 lose FD_CLOEXEC through dup2; every other one of
      // ours is close-on-exec or closed here.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    pid_ = pid;
    started_ = Clock::now();
    limit_ = limit;
    ::close(sv[1]);
    if (errFd >= 0) ::close(errFd);
    return relay_.Start(pty_->master(), sock_);
  }

  // The pty slave that the engine opens with PortOpen.
  const std::string &LinePath() const {
    static const std::string none;
    return pty_ ? pty_->path() : none;
  }
  pid_t Pid() const { return pid_; }

  bool TimeIsUp() const { return pid_ > 0 && Clock::now() - started_ > limit_; }
  Clock::duration Elapsed() const { return Clock::now() - started_; }

  // True once the peer has exited (it is then reaped).
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Waits for the peer to exit, but not past the time limit (then it is
  // killed). Answers its exit code, or -1 when it was killed or died of a
  // signal.
  int WaitExit() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ - Elapsed());
    if (!WaitUntil([this] { return Exited(); }, std::max(left, std::chrono::milliseconds(0))))
      Kill();
    return status_;
  }

  // Kills the peer by its pid (if it still runs) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = -1;
    killed_ = true;
  }
  bool WasKilled() const { return killed_; }

  // What the peer wrote to its standard error (for failure messages).
  std::string ErrorOutput() const {
    std::ifstream f(errPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  const Relay &LineRelay() const { return relay_; }
  // Before Start: the relay holds every chunk back 0..maxMs ms (seeded).
  void DelayLine(int maxMs, uint32_t seed) { relay_.DelayEachChunk(maxMs, seed); }
  // Before Start: one byte of one direction flipped or dropped (Relay::DamageAt).
  void DamageLine(bool toPeer, uint64_t at, bool drop) { relay_.DamageAt(toPeer, at, drop); }

 private:
  std::unique_ptr<PtyPair> pty_;
  int sock_ = -1;
  std::string errPath_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool killed_ = false;
  Clock::time_point started_{};
  Clock::duration limit_{};
  Relay relay_;
};

}  // namespace xfer_test

#endif
