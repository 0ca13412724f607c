// Reading a fuzz input as a series of choices, and the line script that
// several targets share.
//
// Every read answers something, also past the end of the input (zeros), so
// a target never has to test for the end before it reads; Empty() tells
// when the input is used up.
#ifndef XFER_FUZZ_FUZZ_INPUT_H
#define XFER_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

  bool Empty() const { return at_ >= n_; }
  size_t Left() const { return at_ < n_ ? n_ - at_ : 0; }

  uint8_t Byte() { return at_ < n_ ? p_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  bool Bit(uint8_t b, int bit) const { return ((b >> bit) & 1) != 0; }
  // One of the n values of a table.
  template <class T, size_t N>
  T Pick(const T (&values)[N]) {
    return values[Byte() % N];
  }
  // Up to n bytes (fewer at the end of the input).
  std::vector<uint8_t> Bytes(size_t n) {
    const size_t take = n < Left() ? n : Left();
    std::vector<uint8_t> out(p_ + at_, p_ + at_ + take);
    at_ += take;
    return out;
  }

 private:
  const uint8_t *p_;
  size_t n_;
  size_t at_ = 0;
};

// The line script: what the harness's end of the cable does, one event at a
// time. Encoding of one event (its first byte):
//   0x00..0xBF  send the next op + 1 bytes (1..192)
//   0xC0..0xEF  let op - 0xBF rounds pass (1..48)
//   0xF0        let the number of rounds in the next two bytes pass
//   0xF1        turn the hold of the engine's port on or off (PortSimSetReady)
//   0xF2        cut the cable
//   0xF3        the host aborts the transfer
//   0xF4        the host starts the transfer again
//   0xF5..0xFF  one round
enum class EventKind { kSend, kWait, kHold, kCut, kAbort, kRestart };

struct Event {
  EventKind kind = EventKind::kWait;
  uint32_t rounds = 0;         // kWait
  std::vector<uint8_t> bytes;  // kSend
};

inline Event NextEvent(Input &in) {
  Event e;
  const uint8_t op = in.Byte();
  if (op <= 0xBF) {
    e.kind = EventKind::kSend;
    e.bytes = in.Bytes(static_cast<size_t>(op) + 1);
    return e;
  }
  switch (op) {
    case 0xF0:
      e.rounds = in.U16();
      return e;
    case 0xF1:
      e.kind = EventKind::kHold;
      return e;
    case 0xF2:
      e.kind = EventKind::kCut;
      return e;
    case 0xF3:
      e.kind = EventKind::kAbort;
      return e;
    case 0xF4:
      e.kind = EventKind::kRestart;
      return e;
    default:
      e.rounds = op <= 0xEF ? static_cast<uint32_t>(op - 0xBF) : 1;
      return e;
  }
}

// Writes events in that encoding (for the seed corpus).
class ScriptWriter {
 public:
  void Send(const std::vector<uint8_t> &bytes) {
    for (size_t at = 0; at < bytes.size(); at += 192) {
      const size_t n = bytes.size() - at < 192 ? bytes.size() - at : 192;
      out_.push_back(static_cast<uint8_t>(n - 1));
      out_.insert(out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
  }
  void Wait(uint32_t rounds) {
    while (rounds > 0) {
      if (rounds <= 48) {
        out_.push_back(static_cast<uint8_t>(0xBF + rounds));
        return;
      }
      const uint32_t n = rounds > 0xFFFF ? 0xFFFF : rounds;
      out_.push_back(0xF0);
      out_.push_back(static_cast<uint8_t>(n & 0xFF));
      out_.push_back(static_cast<uint8_t>(n >> 8));
      rounds -= n;
    }
  }
  void Op(uint8_t op) { out_.push_back(op); }
  void Raw(std::initializer_list<uint8_t> bytes) { out_.insert(out_.end(), bytes); }
  const std::vector<uint8_t> &Bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

}  // namespace fuzz

#endif
