// A line between two programs for the ZMODEM tests: each end is a real
// pty (a program opens the slave, or has it as its standard input and
// output), and a relay thread copies bytes between the two masters, with
// planned faults in either direction: a byte dropped or flipped where a
// pattern (a frame's header) has come for the nth time, or the line cut
// after so many bytes.
//
//   program A -- pty A == master A <-relay, faults-> master B == pty B -- program B
#ifndef XFER_TESTS_ZMODEM_LINE_H
#define XFER_TESTS_ZMODEM_LINE_H

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "relay_thread.h"

namespace xfer_test {

// Which way a fault acts: from end A to end B, or back.
enum class Way { kAtoB = 0, kBtoA = 1 };

struct LineFault {
  enum class Kind { kDrop, kFlip };
  Kind kind = Kind::kFlip;
  std::string after;  // the bytes it follows ("" : the start of the stream)
  int nth = 1;        // at their nth occurrence
  size_t skip = 0;    // this many bytes after them
  size_t count = 1;   // bytes dropped (a flip changes one)
};

class ZmodemLine {
 public:
  ZmodemLine() : a_(PtyMode::kRaw), b_(PtyMode::kRaw) {}
  ~ZmodemLine() { Stop(); }
  ZmodemLine(const ZmodemLine &) = delete;
  ZmodemLine &operator=(const ZmodemLine &) = delete;

  bool ok() const { return a_.ok() && b_.ok(); }
  PtyPair &a() { return a_; }
  PtyPair &b() { return b_; }

  // Before Start: a fault, once.
  void Plan(Way way, const LineFault &f) { ways_[Index(way)].faults.push_back({f}); }
  // Before Start: nothing more passes this way after limit bytes.
  void CutAfter(Way way, uint64_t limit) { ways_[Index(way)].cutAfter = limit; }

  bool Start() {
    return thread_.Start({a_.master(), b_.master()}, [this] { Run(); });
  }
  void Stop() { thread_.Stop(); }

  // Bytes that came in on a way (before faults) and faults that struck.
  uint64_t Passed(Way way) const { return ways_[Index(way)].seen.load(); }
  int Struck(Way way) const { return ways_[Index(way)].struck.load(); }
  bool Cut(Way way) const { return ways_[Index(way)].cut.load(); }

 private:
  struct Armed {
    LineFault f;
    int found = 0;       // occurrences of f.after so far
    size_t matched = 0;  // bytes of f.after matched now
    size_t wait = 0;     // bytes still to let pass before it strikes
    size_t dropping = 0;
    bool done = false;
    bool counting = false;
  };
  struct Direction {
    std::vector<Armed> faults;
    uint64_t cutAfter = UINT64_MAX;
    std::atomic<uint64_t> seen{0};
    std::atomic<int> struck{0};
    std::atomic<bool> cut{false};
    std::vector<uint8_t> out;  // bytes for the far side, from out[sent] on
    size_t sent = 0;
    size_t Waiting() const { return out.size() - sent; }
  };
  // Bytes held for one side before the relay stops reading the other: the
  // programs then see a full line, as on a real one.
  static constexpr size_t kHeldMax = 1 << 16;
  static size_t Index(Way w) { return static_cast<size_t>(w); }

  // The byte b goes through fault f: kept (true) or dropped (false).
  static bool Through(Armed &f, uint8_t &b, std::atomic<int> &struck) {
    if (f.done) return true;
    if (f.dropping > 0) {
      if (--f.dropping == 0) f.done = true;
      return false;
    }
    if (f.counting) {
      if (f.wait > 0) {
        --f.wait;
        return true;
      }
      ++struck;
      if (f.f.kind == LineFault::Kind::kFlip) {
        b ^= 0x04;  // not a control character's bit: a data byte stays a data byte
        f.done = true;
        return true;
      }
      f.dropping = f.f.count - 1;
      if (f.dropping == 0) f.done = true;
      return false;
    }
    const std::string &p = f.f.after;
    if (!p.empty()) {
      if (b == static_cast<uint8_t>(p[f.matched])) {
        ++f.matched;
      } else {
        f.matched = b == static_cast<uint8_t>(p[0]) ? 1 : 0;
      }
      if (f.matched < p.size()) return true;
      f.matched = 0;
      if (++f.found < f.f.nth) return true;
      f.counting = true;
      f.wait = f.f.skip;
      return true;
    }
    f.counting = true;
    f.wait = f.f.skip;
    return Through(f, b, struck);
  }

  void Take(Direction &d, const uint8_t *data, ssize_t n) {
    for (ssize_t i = 0; i < n; ++i) {
      if (d.seen.load() >= d.cutAfter) {
        d.cut = true;
        return;
      }
      ++d.seen;
      uint8_t b = data[i];
      bool keep = true;
      for (Armed &f : d.faults) keep = keep && Through(f, b, d.struck);
      if (keep) d.out.push_back(b);
    }
  }

  void Run() {
    const int fd[2] = {a_.master(), b_.master()};
    uint8_t buf[4096];
    for (;;) {
      pollfd p[3] = {{fd[0], 0, 0}, {fd[1], 0, 0}, {thread_.WakeFd(), POLLIN, 0}};
      // ways_[0] carries A to B: what is read from master A is written to B.
      for (int side = 0; side < 2; ++side) {
        if (ways_[side].Waiting() < kHeldMax) p[side].events |= POLLIN;
        if (ways_[1 - side].Waiting() > 0) p[side].events |= POLLOUT;
      }
      if (::poll(p, 3, 50) < 0 && errno != EINTR) return;
      if (thread_.Woken(p[2])) return;  // at once: nothing is held back
      for (int side = 0; side < 2; ++side) {
        Direction &in = ways_[side];
        if (p[side].revents & POLLIN) {
          const ssize_t r = ::read(fd[side], buf, sizeof buf);
          if (r > 0) Take(in, buf, r);
        }
        Direction &toThis = ways_[1 - side];
        if ((p[side].revents & POLLOUT) && toThis.Waiting() > 0) {
          const ssize_t w = ::write(fd[side], toThis.out.data() + toThis.sent, toThis.Waiting());
          if (w > 0) toThis.sent += static_cast<size_t>(w);
          if (toThis.sent == toThis.out.size()) {
            toThis.out.clear();
            toThis.sent = 0;
          }
        }
        if (p[side].revents & (POLLHUP | POLLERR)) thread_.PauseOnHangup();
      }
    }
  }

  PtyPair a_, b_;
  std::array<Direction, 2> ways_;
  RelayThread thread_;  // last: it stops before the state it runs on goes
};

}  // namespace xfer_test

#endif
