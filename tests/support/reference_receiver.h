// A reference receiver for XMODEM (checksum, CRC-16), XMODEM-1K and YMODEM
// batch, written from the wire format alone (reference_wire.h), to take the
// place of the engine's own receiver opposite the engine's sender.
//
//   refpeer::ReferenceReceiver rx;
//   rx.Start(port, {.crc = true, .batch = true});
//   while (!rx.Done()) { rx.Step(); ...drive the other end, move the clock... }
//   rx.Result();     // kRefOk, or one of the failures of reference_wire.h
//   rx.Received();   // the files, in memory
//
// It talks to a port opened with PortOpen through portsvc alone and reads
// the time from PortTickCount. Each Step() does one bounded thing: hands one
// byte to the port, or takes one control byte, or takes the waiting data of
// the block in hand.
//
// Behaviour, the simplest a correct receiver can be:
// - It asks with NAK (checksum) or 'C' (CRC-16) every promptMs until a
//   block or EOT begins, at most maxPrompts times; in a batch it asks before
//   each header block and again after each header block.
// - It takes SOH (128 data bytes) and STX (1024) blocks alike. A block with
//   a bad complement or check value, or one that stops for more than
//   byteMs, is refused: what follows is discarded until the line has been
//   silent for purgeMs, then NAK. No next block within blockMs of an ACK
//   brings a NAK too. After maxErrors refusals in a row it gives up.
// - The block expected is acknowledged and kept; the one before it again
//   (its ACK was lost) is acknowledged and dropped; any other number ends
//   the receive (kRefProtocol).
// - EOT is acknowledged at once. Single-file mode keeps whole blocks,
//   filler included; a batch cuts each file at the size its header gives
//   (whole blocks when the header gives none) and ends at the header with an
//   empty name.
// - CAN as a lead byte cancels; on a failure of its own it sends two CANs.
#ifndef XFER_TESTS_SUPPORT_REFERENCE_RECEIVER_H
#define XFER_TESTS_SUPPORT_REFERENCE_RECEIVER_H

#include <portsvc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "reference_end.h"
#include "reference_wire.h"

namespace refpeer {

struct ReceiverOptions {
  bool crc = true;
  bool batch = false;
  uint32_t promptMs = 3000;  // between start characters
  int maxPrompts = 20;       // start characters for one start before giving up
  uint32_t byteMs = 1000;    // longest gap inside a block
  uint32_t blockMs = 10000;  // wait for the next block after an ACK before a NAK
  uint32_t purgeMs = 100;    // silence that ends the discarding before a NAK
  int maxErrors = 10;        // refusals of one block
};

class ReferenceReceiver : public ReferenceEnd {
 public:
  void Start(int16_t port, ReceiverOptions options = {}) {
    Begin(port);
    o_ = options;
    files_.clear();
    naks_ = 0;
    NewFile();
  }

  // One bounded step.
  void Step() {
    if (!Running()) return;
    switch (state_) {
      case State::kPrompt:
        Prompt();
        return;
      case State::kAwaitLead:
        AwaitLead();
        return;
      case State::kNumber:
      case State::kComplement:
      case State::kCheck1:
      case State::kCheck2:
        BlockByte();
        return;
      case State::kData:
        Data();
        return;
      case State::kPurge:
        Purge();
        return;
    }
  }

  // The files received (complete ones, and the one in hand when it ended).
  // Single-file mode: one file with an empty name.
  const std::vector<RefFile> &Received() const { return files_; }
  // NAKs sent in all.
  int Naks() const { return naks_; }

 private:
  enum class State { kPrompt, kAwaitLead, kNumber, kComplement, kData, kCheck1, kCheck2, kPurge };

  // Ready for a file: in a batch its header block, else block 1.
  void NewFile() {
    expected_ = o_.batch ? 0 : 1;
    if (!o_.batch) files_.push_back({});
    errors_ = 0;
    prompts_ = 0;
    state_ = State::kPrompt;
  }

  void Prompt() {
    if (prompts_ >= o_.maxPrompts) {
      Fail(kRefTimedOut, true);
      return;
    }
    ++prompts_;
    Put(o_.crc ? kCrcStart : kNak);
    prompting_ = true;
    state_ = State::kAwaitLead;
    since_ = PortTickCount();
  }

  void AwaitLead() {
    const int b = Take();
    if (b < 0) {
      if (!Running()) return;
      if (prompting_ && Elapsed(since_, o_.promptMs)) state_ = State::kPrompt;
      if (!prompting_ && Elapsed(since_, o_.blockMs)) Refuse();
      return;
    }
    switch (b) {
      case kSoh:
      case kStx:
        size_ = b == kStx ? 1024 : 128;
        block_.clear();
        state_ = State::kNumber;
        since_ = PortTickCount();
        return;
      case kEot:
        EndOfFile();
        return;
      case kCan:
        Fail(kRefCancelled, false);
        return;
      default:
        return;  // noise between blocks
    }
  }

  void BlockByte() {
    const int b = Take();
    if (b < 0) {
      if (Running() && Elapsed(since_, o_.byteMs)) Refuse();
      return;
    }
    since_ = PortTickCount();
    switch (state_) {
      case State::kNumber:
        number_ = static_cast<uint8_t>(b);
        state_ = State::kComplement;
        return;
      case State::kComplement:
        if (number_ + b != 255) {
          Refuse();
          return;
        }
        state_ = State::kData;
        return;
      case State::kCheck1:
        check_ = static_cast<uint16_t>(b);
        if (o_.crc) {
          state_ = State::kCheck2;
          return;
        }
        Verdict();
        return;
      case State::kCheck2:
        check_ = static_cast<uint16_t>(check_ << 8 | b);
        Verdict();
        return;
      default:
        return;
    }
  }

  void Data() {
    const int16_t waiting = PortRxCount(Port());
    if (waiting < 0 && waiting != PORT_NO_DATA) {
      Fail(kRefLine, false);
      return;
    }
    if (waiting <= 0) {
      if (Elapsed(since_, o_.byteMs)) Refuse();
      return;
    }
    uint8_t buf[1024];
    const size_t want = size_ - block_.size();
    const int16_t got = PortReadBlock(
        Port(), buf, static_cast<int16_t>(std::min<size_t>(want, static_cast<size_t>(waiting))));
    if (got < 0) {
      Fail(kRefLine, false);
      return;
    }
    block_.insert(block_.end(), buf, buf + got);
    since_ = PortTickCount();
    if (block_.size() == size_) state_ = State::kCheck1;
  }

  void Verdict() {
    const bool good = o_.crc ? check_ == Crc16(block_.data(), block_.size())
                             : check_ == Checksum(block_.data(), block_.size());
    if (!good) {
      Refuse();
      return;
    }
    const uint8_t want = static_cast<uint8_t>(expected_ & 0xFF);
    if (number_ == want) {
      Accept();
      return;
    }
    if (expected_ > 1 && number_ == static_cast<uint8_t>(want - 1)) {
      // The sender missed our ACK: acknowledge again, keep nothing.
      Put(kAck);
      WaitNext();
      return;
    }
    if (o_.batch && expected_ == 1 && number_ == 0) {
      // The header again: its ACK was lost; ask for the data once more.
      Put(kAck);
      prompts_ = 0;
      state_ = State::kPrompt;
      return;
    }
    Fail(kRefProtocol, true);
  }

  void Accept() {
    errors_ = 0;
    if (o_.batch && expected_ == 0) {
      Header();
      return;
    }
    RefFile &f = files_.back();
    size_t keep = block_.size();
    if (o_.batch && announced_ >= 0) {
      const size_t left = static_cast<size_t>(announced_) -
                          std::min(f.bytes.size(), static_cast<size_t>(announced_));
      keep = std::min(keep, left);
    }
    f.bytes.insert(f.bytes.end(), block_.begin(),
                   block_.begin() + static_cast<std::ptrdiff_t>(keep));
    ++expected_;
    Put(kAck);
    WaitNext();
  }

  void Header() {
    const auto nul = std::find(block_.begin(), block_.end(), 0);
    if (nul == block_.end()) {
      Fail(kRefProtocol, true);
      return;
    }
    if (nul == block_.begin()) {  // the empty name ends the batch
      Put(kAck);
      Finish(kRefOk);
      return;
    }
    RefFile f;
    f.name.assign(block_.begin(), nul);
    announced_ = -1;
    for (auto p = nul + 1; p != block_.end() && *p >= '0' && *p <= '9'; ++p)
      announced_ = (announced_ < 0 ? 0 : announced_ * 10) + (*p - '0');
    files_.push_back(f);
    expected_ = 1;
    Put(kAck);
    // The data is asked for with a start character of its own.
    prompts_ = 0;
    state_ = State::kPrompt;
  }

  // After an ACK: the next block.
  void WaitNext() {
    prompting_ = false;
    state_ = State::kAwaitLead;
    since_ = PortTickCount();
  }

  void EndOfFile() {
    Put(kAck);
    if (!Running()) return;
    if (!o_.batch) {
      Finish(kRefOk);
      return;
    }
    // A repeated EOT (its ACK lost) before the next header changes nothing.
    NewFile();
  }

  // A damaged or missing block: discard until silence, then NAK.
  void Refuse() {
    if (++errors_ > o_.maxErrors) {
      Fail(kRefRetries, true);
      return;
    }
    state_ = State::kPurge;
    since_ = PortTickCount();
  }

  void Purge() {
    const int b = Take();
    if (b >= 0) {
      since_ = PortTickCount();
      return;
    }
    if (!Running() || !Elapsed(since_, o_.purgeMs)) return;
    ++naks_;
    Put(kNak);
    prompting_ = false;
    state_ = State::kAwaitLead;
    since_ = PortTickCount();
  }

  ReceiverOptions o_;
  State state_ = State::kPrompt;
  std::vector<RefFile> files_;
  std::vector<uint8_t> block_;
  size_t size_ = 128;
  uint32_t expected_ = 1;
  int64_t announced_ = -1;
  uint8_t number_ = 0;
  uint16_t check_ = 0;
  uint32_t since_ = 0;
  int prompts_ = 0, errors_ = 0, naks_ = 0;
  bool prompting_ = true;
};

}  // namespace refpeer

#endif
