// A relay between two pty masters that does one chosen thing wrong: it
// drops one byte, or puts one stray CAN on the line just before it. The
// byte is chosen by its position in one direction, or by what it is on the
// block wire (BlockWireTracker): a byte of the first block with a given
// number (block 0 is the first header), the first reply after a block or
// after the first EOT. Everything else passes at once, unchanged.
//
//   PtyPair senderLine(PtyMode::kRaw), receiverLine(PtyMode::kRaw);
//   FaultRelay relay;
//   relay.Start(senderLine.master(), receiverLine.master(),
//               LineFault{FaultAction::kDrop, FaultMark::kBlockByte, 3, 0});
//   ... a sender on senderLine.path(), a receiver on receiverLine.path() ...
//   EXPECT_TRUE(relay.Fired()) << relay.Log();
//
// A lead byte between blocks is held back until the byte after it (the
// block number) has come, or for kLeadHoldMs, so that the relay knows which
// block it opens. The relay owns neither descriptor.
#ifndef XFER_TESTS_SUPPORT_FAULT_RELAY_H
#define XFER_TESTS_SUPPORT_FAULT_RELAY_H

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "block_wire_tracker.h"
#include "reference_wire.h"
#include "relay_thread.h"

namespace xfer_test {

enum class FaultAction : uint8_t {
  kDrop,       // the byte never arrives
  kCanBefore,  // a CAN arrives just before the byte
  kDropBlock,  // with kBlockByte: the whole block never arrives, as when a
               // receiver empties its input just after the block came
};

enum class FaultMark : uint8_t {
  kBlockByte,        // byte `at` (0: the lead byte) of the first block numbered `block`
  kReplyAfterBlock,  // the receiver's first reply after block `block` went whole
  kReplyAfterEot,    // the receiver's first reply after the sender's first EOT
  kPosition,         // byte `at` (from 0) of one direction
};

struct LineFault {
  FaultAction action = FaultAction::kDrop;
  FaultMark mark = FaultMark::kBlockByte;
  int block = 1;
  size_t at = 0;
  int nth = 0;  // kBlockByte: which block of that number (0: the first; block 0 again ends a batch)
  bool towardSender = false;  // kPosition: the direction of the receiver's replies

  std::string Describe() const {
    if (action == FaultAction::kDropBlock)
      return "drop the whole block " + std::to_string(block) +
             (nth > 0 ? " (its " + std::to_string(nth + 1) + ". time)" : "");
    std::string what = action == FaultAction::kDrop ? "drop " : "a CAN before ";
    switch (mark) {
      case FaultMark::kBlockByte:
        return what + "byte " + std::to_string(at) + " of block " + std::to_string(block) +
               (nth > 0 ? " (its " + std::to_string(nth + 1) + ". time)" : "");
      case FaultMark::kReplyAfterBlock:
        return what + "the reply to block " + std::to_string(block);
      case FaultMark::kReplyAfterEot:
        return what + "the reply to the EOT";
      case FaultMark::kPosition:
        break;
    }
    return what + "byte " + std::to_string(at) + " toward the " +
           (towardSender ? "sender" : "receiver");
  }
};

class FaultRelay {
 public:
  static constexpr int kLeadHoldMs = 20;

  FaultRelay() = default;
  ~FaultRelay() { Stop(); }
  FaultRelay(const FaultRelay &) = delete;
  FaultRelay &operator=(const FaultRelay &) = delete;

  bool Start(int senderMaster, int receiverMaster, const LineFault &fault) {
    end_[kToReceiver].from = senderMaster;
    end_[kToSender].from = receiverMaster;
    fault_ = fault;
    return thread_.Start({senderMaster, receiverMaster}, [this] { Run(); });
  }

  // Ends the relay; what it has read is offered to the other side first,
  // for a short while.
  void Stop() { thread_.Stop(); }

  // Whether the fault was done (a row whose fault never came proves nothing).
  bool Fired() const {
    std::lock_guard<std::mutex> g(m_);
    return fired_;
  }
  // Whether a reply of the receiver passed after the last EOT went its way. A
  // program that empties its line's output right after its last reply (as
  // lrzsz's receivers do when they end) loses that reply on a pty whose
  // master has not yet read it: a pty's flush also empties what waits for
  // the other side, which a real line has already sent.
  bool EotAnswered() const {
    std::lock_guard<std::mutex> g(m_);
    return eotAnswered_;
  }
  // What the relay did, and how many bytes went each way.
  std::string Log() const {
    std::lock_guard<std::mutex> g(m_);
    return "relay (" + fault_.Describe() + "): " + (fired_ ? log_ : "the fault never came") + "; " +
           std::to_string(end_[kToReceiver].count.load()) + " bytes toward the receiver, " +
           std::to_string(end_[kToSender].count.load()) + " toward the sender";
  }

 private:
  enum Direction : int { kToReceiver = 0, kToSender = 1 };
  struct Way {
    int from = -1;                   // the master read for this direction
    std::vector<uint8_t> in;         // read, not yet judged (a held lead byte)
    std::vector<uint8_t> out;        // judged, not yet written to the other master
    std::atomic<uint64_t> count{0};  // bytes read from `from`
    std::chrono::steady_clock::time_point heldSince{};
  };

  int To(int way) const { return end_[1 - way].from; }

  // Whether the fault hits the byte b, the n-th of its direction.
  bool Hits(int way, uint64_t n, const BlockWireTracker::Where &w, bool nth) {
    if (fired_) return false;
    switch (fault_.mark) {
      case FaultMark::kPosition:
        return (way == kToSender) == fault_.towardSender && n == fault_.at;
      case FaultMark::kBlockByte:
        return way == kToReceiver && w.block == fault_.block && w.offset == fault_.at && nth;
      case FaultMark::kReplyAfterBlock:
      case FaultMark::kReplyAfterEot:
        return way == kToSender && replyArmed_;
    }
    return false;
  }

  // Whether the byte belongs to the first block numbered fault_.block.
  bool DropsWholeBlock(int way, uint64_t n, const BlockWireTracker::Where &w, bool nth) {
    if (way != kToReceiver || fired_ || w.block != fault_.block || !nth) return false;
    if (w.offset == 0) wholeFrom_ = n;
    if (w.last) {
      std::lock_guard<std::mutex> g(m_);
      fired_ = true;
      log_ = "dropped bytes " + std::to_string(wholeFrom_) + ".." + std::to_string(n) +
             " toward the receiver";
    }
    return true;
  }

  void Judge(int way, bool holdExpired) {
    Way &d = end_[way];
    size_t i = 0;
    for (; i < d.in.size(); ++i) {
      const uint8_t b = d.in[i];
      BlockWireTracker::Where w;
      if (way == kToReceiver) {
        const bool last = i + 1 == d.in.size();
        if (last && tracker_.OpensBlock(b) && !holdExpired) break;  // wait for its number
        w = tracker_.Data(b, last ? -1 : d.in[i + 1]);
      } else {
        tracker_.Reply(b);
      }
      const uint64_t n = d.count - d.in.size() + i;
      if (way == kToReceiver && w.offset == 0 && w.block == fault_.block) ++seenOfBlock_;
      const bool nth = seenOfBlock_ == fault_.nth + 1;
      bool pass = true;
      if (fault_.action == FaultAction::kDropBlock) {
        pass = !DropsWholeBlock(way, n, w, nth);
      } else if (Hits(way, n, w, nth)) {
        std::lock_guard<std::mutex> g(m_);
        fired_ = true;
        char text[96];
        std::snprintf(text, sizeof text, "%s byte %llu (0x%02X) toward the %s",
                      fault_.action == FaultAction::kDrop ? "dropped" : "put a CAN before",
                      static_cast<unsigned long long>(n), b,
                      way == kToReceiver ? "receiver" : "sender");
        log_ = text;
        if (fault_.action == FaultAction::kDrop) pass = false;
        if (fault_.action == FaultAction::kCanBefore) d.out.push_back(refpeer::kCan);
      }
      if (pass) d.out.push_back(b);
      if (way == kToReceiver && w.eot) {
        std::lock_guard<std::mutex> g(m_);
        eotSent_ = true;
        eotAnswered_ = false;
      }
      if (way == kToSender && pass && eotSent_) {
        std::lock_guard<std::mutex> g(m_);
        eotAnswered_ = true;
      }
      if (way == kToReceiver && !fired_) {
        if (fault_.mark == FaultMark::kReplyAfterBlock && w.last && w.block == fault_.block)
          replyArmed_ = true;
        if (fault_.mark == FaultMark::kReplyAfterEot && w.eot) replyArmed_ = true;
      }
    }
    d.in.erase(d.in.begin(), d.in.begin() + static_cast<long>(i));
    if (!d.in.empty()) d.heldSince = std::chrono::steady_clock::now();
  }

  void Run() {
    uint8_t buf[4096];
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      bool idle = true;
      for (const Way &d : end_) idle = idle && d.in.empty() && d.out.empty();
      if (thread_.Ended(idle)) return;
      int timeout = 50;
      Way &data = end_[kToReceiver];
      if (!data.in.empty()) {
        const auto held =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - data.heldSince);
        if (held.count() >= kLeadHoldMs) {
          Judge(kToReceiver, true);
        } else {
          timeout = kLeadHoldMs - static_cast<int>(held.count());
        }
      }
      pollfd p[3] = {{end_[0].from, 0, 0}, {end_[1].from, 0, 0}, {thread_.WakeFd(), POLLIN, 0}};
      for (int way : {kToReceiver, kToSender}) {
        if (end_[way].out.size() < (1u << 20)) p[way].events |= POLLIN;
        if (!end_[1 - way].out.empty()) p[way].events |= POLLOUT;
      }
      if (::poll(p, 3, timeout) < 0 && errno != EINTR) return;
      thread_.Woken(p[2]);
      for (int way : {kToReceiver, kToSender}) {
        Way &d = end_[way];
        if (p[way].revents & POLLIN) {
          const ssize_t r = ::read(d.from, buf, sizeof buf);
          if (r > 0) {
            d.in.insert(d.in.end(), buf, buf + r);
            d.count += static_cast<uint64_t>(r);
            Judge(way, false);
          }
        }
        // A master whose slave nobody holds reads as hung up: rather than
        // spin, wait a moment.
        if ((p[way].revents & (POLLHUP | POLLERR)) && !(p[way].revents & POLLIN))
          thread_.PauseOnHangup();
      }
      for (int way : {kToReceiver, kToSender}) {
        Way &d = end_[way];
        if (d.out.empty()) continue;
        const ssize_t w = ::write(To(way), d.out.data(), d.out.size());
        if (w > 0) d.out.erase(d.out.begin(), d.out.begin() + w);
      }
    }
  }

  Way end_[2];
  LineFault fault_;
  BlockWireTracker tracker_;
  bool replyArmed_ = false;
  bool eotSent_ = false, eotAnswered_ = false;
  uint64_t wholeFrom_ = 0;
  int seenOfBlock_ = 0;  // lead bytes of blocks numbered fault_.block so far
  bool fired_ = false;
  std::string log_;
  mutable std::mutex m_;
  RelayThread thread_;  // last: it stops before the state it runs on goes
};

}  // namespace xfer_test

#endif
