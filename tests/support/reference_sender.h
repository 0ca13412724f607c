// A reference sender for XMODEM (checksum, CRC-16), XMODEM-1K and YMODEM
// batch, written from the wire format alone (reference_wire.h), to take the
// place of the engine's own sender opposite the engine's receiver.
//
//   refpeer::ReferenceSender tx;
//   tx.Start(port, {{"a.txt", bytes}}, {.batch = true, .oneK = true});
//   while (!tx.Done()) { tx.Step(); ...drive the other end, move the clock... }
//   tx.Result();   // kRefOk, or one of the failures of reference_wire.h
//
// It talks to a port opened with PortOpen (typically one end of a sim://
// cable) through portsvc alone, and reads the time from PortTickCount, so it
// runs on the simulated clock. Each Step() does one bounded thing: takes at
// most one byte, or hands one block (or EOT) to the port.
//
// Behaviour, the simplest a correct sender can be:
// - It waits for a start character (NAK: checksum, 'C': CRC-16) before the
//   first block of a file, before each header block and, in a batch, again
//   after each header block; other bytes are ignored, two CANs in a row
//   cancel.
// - Data blocks are 1024 bytes (STX) with oneK while more than 128 bytes
//   remain, else 128 (SOH); a short last block is filled with the pad byte.
//   So unlike the engine's sender, a 1024-byte block may carry filler.
// - A block goes out again on NAK or when no reply came within replyMs, at
//   most maxTries times (with resendOnStart also on a 'C' in reply to a
//   header or block 1); a CAN in reply cancels; other bytes are ignored.
// - EOT goes out again on NAK or silence, at most maxTries times.
// - Batch header: the base name, NUL, the size in decimal, and with
//   headerExtras a blank and further fields (a modification time and a mode
//   in octal), as many senders write them; an empty file in single-file
//   mode goes as EOT alone.
// - On a failure of its own it sends two CANs.
#ifndef XFER_TESTS_SUPPORT_REFERENCE_SENDER_H
#define XFER_TESTS_SUPPORT_REFERENCE_SENDER_H

#include <portsvc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reference_end.h"
#include "reference_wire.h"

namespace refpeer {

struct SenderOptions {
  bool batch = false;
  bool oneK = false;
  uint8_t pad = 0x1A;
  uint32_t startupMs = 60000;  // wait for each start character
  uint32_t replyMs = 10000;    // wait for the reply to a block or EOT before sending it again
  int maxTries = 10;           // transmissions of one block or one EOT
  bool headerExtras = true;
  // A start character in reply to a header or to block 1 sends it again
  // (the receiver did not get it), as lrzsz's senders do.
  bool resendOnStart = false;
};

class ReferenceSender : public ReferenceEnd {
 public:
  // Whether the start character taken last asked for CRC-16 (false: a NAK,
  // the checksum, kept to the end of the file).
  bool Crc() const { return crc_; }
  void Start(int16_t port, std::vector<RefFile> files, SenderOptions options = {}) {
    Begin(port);
    files_ = std::move(files);
    o_ = options;
    file_ = 0;
    naks_ = 0;
    resends_ = 0;
    padded_.assign(files_.size(), {});
    BeginFile();
  }

  // One bounded step.
  void Step() {
    if (!Running()) return;
    switch (state_) {
      case State::kAwaitStart:
        AwaitStart();
        return;
      case State::kSend:
        Send();
        return;
      case State::kAwaitReply:
        AwaitReply();
        return;
    }
  }

  // NAKs received in all.
  int Naks() const { return naks_; }
  // Blocks and EOTs sent again (after a NAK or a silence), in all.
  int Resends() const { return resends_; }
  // Files whose EOT was acknowledged.
  size_t FilesDone() const { return file_; }
  // What file i became on the wire: its bytes and the filler of its last
  // block (what a receiver that keeps whole blocks holds).
  const std::vector<uint8_t> &Padded(size_t i) const { return padded_.at(i); }

 private:
  enum class State { kAwaitStart, kSend, kAwaitReply };
  enum class Frame { kHeader, kData, kEndOfFile, kEndOfBatch };

  void BeginFile() {
    offset_ = 0;
    number_ = 1;
    if (!o_.batch) {
      next_ =
          file_ < files_.size() && files_[file_].bytes.empty() ? Frame::kEndOfFile : Frame::kData;
    } else {
      next_ = file_ < files_.size() ? Frame::kHeader : Frame::kEndOfBatch;
    }
    WaitStart();
  }

  void WaitStart() {
    state_ = State::kAwaitStart;
    since_ = PortTickCount();
    cans_ = 0;
  }

  void AwaitStart() {
    const int b = Take();
    if (b < 0) {
      if (Running() && Elapsed(since_, o_.startupMs)) Fail(kRefTimedOut, true);
      return;
    }
    if (b == kCan) {
      if (++cans_ >= 2) Fail(kRefCancelled, false);
      return;
    }
    cans_ = 0;
    if (b != kNak && b != kCrcStart) return;
    crc_ = b == kCrcStart;
    Prepare(next_);
  }

  // Builds the next frame and sends it on the next step.
  void Prepare(Frame f) {
    frame_ = f;
    tries_ = 0;
    const std::vector<uint8_t> &bytes = file_ < files_.size() ? files_[file_].bytes : empty_;
    switch (f) {
      case Frame::kEndOfFile:
        wire_ = {kEot};
        break;
      case Frame::kEndOfBatch:
        wire_ = FrameBlock(0, std::vector<uint8_t>(128, 0), crc_);
        break;
      case Frame::kHeader: {
        std::vector<uint8_t> data(128, 0);
        std::string text = BaseName(files_[file_].name);
        text.push_back('\0');
        text += std::to_string(bytes.size());
        if (o_.headerExtras) text += " 14177204625 100644";
        std::copy_n(text.begin(), std::min<size_t>(text.size(), 127), data.begin());
        wire_ = FrameBlock(0, data, crc_);
        break;
      }
      case Frame::kData: {
        const size_t left = bytes.size() - offset_;
        const size_t size = o_.oneK && left > 128 ? 1024 : 128;
        std::vector<uint8_t> data(size, o_.pad);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset_), std::min(size, left),
                    data.begin());
        blockSize_ = size;
        wire_ = FrameBlock(static_cast<uint8_t>(number_ & 0xFF), data, crc_);
        break;
      }
    }
    state_ = State::kSend;
  }

  void Send() {
    if (tries_ >= o_.maxTries) {
      Fail(kRefRetries, true);
      return;
    }
    if (++tries_ > 1) ++resends_;
    if (PortWriteBlock(Port(), wire_.data(), static_cast<int16_t>(wire_.size())) < 0) {
      Fail(kRefLine, false);
      return;
    }
    state_ = State::kAwaitReply;
    since_ = PortTickCount();
  }

  void AwaitReply() {
    const int b = Take();
    if (b < 0) {
      if (Running() && Elapsed(since_, o_.replyMs)) state_ = State::kSend;
      return;
    }
    if (b == kCan) {
      Fail(kRefCancelled, false);
      return;
    }
    if (b == kNak) {
      ++naks_;
      state_ = State::kSend;
      return;
    }
    const bool first = frame_ == Frame::kHeader || (frame_ == Frame::kData && number_ == 1);
    if (b == kCrcStart && o_.resendOnStart && first) {
      state_ = State::kSend;
      return;
    }
    if (b == kAck) Acknowledged();
  }

  void Acknowledged() {
    const std::vector<uint8_t> &bytes = file_ < files_.size() ? files_[file_].bytes : empty_;
    switch (frame_) {
      case Frame::kHeader:
        next_ = bytes.empty() ? Frame::kEndOfFile : Frame::kData;
        WaitStart();
        return;
      case Frame::kData: {
        std::vector<uint8_t> &padded = padded_[file_];
        padded.insert(padded.end(), wire_.begin() + 3,
                      wire_.begin() + 3 + static_cast<std::ptrdiff_t>(blockSize_));
        offset_ = std::min(bytes.size(), offset_ + blockSize_);
        ++number_;
        Prepare(offset_ < bytes.size() ? Frame::kData : Frame::kEndOfFile);
        return;
      }
      case Frame::kEndOfFile:
        ++file_;
        if (!o_.batch) {
          Finish(kRefOk);
          return;
        }
        BeginFile();
        return;
      case Frame::kEndOfBatch:
        Finish(kRefOk);
        return;
    }
  }

  static std::string BaseName(const std::string &path) {
    const size_t at = path.find_last_of("/\\:");
    return at == std::string::npos ? path : path.substr(at + 1);
  }

  std::vector<RefFile> files_;
  std::vector<std::vector<uint8_t>> padded_;
  const std::vector<uint8_t> empty_;
  SenderOptions o_;
  State state_ = State::kAwaitStart;
  Frame next_ = Frame::kData, frame_ = Frame::kData;
  std::vector<uint8_t> wire_;
  size_t file_ = 0, offset_ = 0, blockSize_ = 128;
  uint32_t number_ = 1;
  uint32_t since_ = 0;
  int tries_ = 0, cans_ = 0, naks_ = 0, resends_ = 0;
  bool crc_ = true;
};

}  // namespace refpeer

#endif
