// What a block sender may put on the wire, checked byte by byte against
// the files it sends (sender and pair fuzz targets).
//
// The stream is a series of blocks, EOTs and, at a failure, CANs. Each
// block is well formed (its lead byte gives its size, the complement fits
// the number, the check value fits the data under the check type the
// sender logged for that transmission), and it is either the block just
// sent again, unchanged, or the one that follows it:
// - batch: each file begins with its header block 0 (base name, NUL, size
//   in decimal, zeros); after the last file comes block 0 of zeros;
// - the data blocks of a file carry its bytes in order from block 1, each
//   the next 128 bytes, or the next 1024 when 1024-byte blocks are allowed
//   and at least 1024 bytes remain; the last block is filled with the pad
//   byte;
// - EOT only once the file's last block has gone out, and again after it.
#ifndef XFER_FUZZ_SENDER_WIRE_H
#define XFER_FUZZ_SENDER_WIRE_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "reference_wire.h"

namespace fuzz {

struct WireFile {
  std::string baseName;
  std::vector<uint8_t> bytes;
};

// A block as the sender built it: size, number byte, data.
using BlockKey = std::tuple<size_t, uint8_t, std::vector<uint8_t>>;

class SenderWire {
 public:
  SenderWire(std::vector<WireFile> files, bool batch, bool oneK, uint8_t pad)
      : files_(std::move(files)), batch_(batch), oneK_(oneK), pad_(pad) {
    phase_ = batch_ ? Phase::kHeader : Phase::kData;
  }

  // The check type of the next block transmission, in the order the
  // sender logged them.
  void NoteTransmission(bool crc) { checks_.push_back(crc); }

  // Takes the bytes that came from the sender and checks what is complete.
  void Feed(const std::vector<uint8_t> &bytes) {
    wire_.insert(wire_.end(), bytes.begin(), bytes.end());
    while (error_.empty() && Parse()) {
    }
  }

  // The first thing wrong, or empty.
  const std::string &Error() const { return error_; }
  // Every file went out whole (and in a batch the end-of-batch block).
  bool Complete() const { return batch_ ? phase_ == Phase::kDone : phase_ == Phase::kEot; }
  // Bytes not yet parsed (an incomplete block at the end).
  size_t Unparsed() const { return wire_.size() - at_; }
  // Every block transmitted.
  const std::set<BlockKey> &Sent() const { return sent_; }
  bool Cancelled() const { return cans_ > 0; }

 private:
  enum class Phase { kHeader, kData, kEot, kDone };

  std::string Where() const { return " at wire byte " + std::to_string(at_); }

  // One step of parsing; false when more bytes are needed (or on an error).
  bool Parse() {
    if (at_ >= wire_.size()) return false;
    const uint8_t lead = wire_[at_];
    if (cans_ > 0 && lead != refpeer::kCan) {
      error_ = "a byte after the cancel burst" + Where();
      return false;
    }
    switch (lead) {
      case refpeer::kCan:
        ++cans_;
        ++at_;
        return true;
      case refpeer::kEot:
        return Eot();
      case refpeer::kSoh:
      case refpeer::kStx:
        return Block(lead == refpeer::kStx ? 1024 : 128);
      default:
        error_ = "byte " + std::to_string(lead) + " where a block or EOT begins" + Where();
        return false;
    }
  }

  bool Eot() {
    if (phase_ == Phase::kData && !haveLast_ && file_ < files_.size() &&
        files_[file_].bytes.empty())
      phase_ = Phase::kEot;  // an empty file: EOT after its header, or at once in XMODEM
    if (phase_ == Phase::kData && haveLast_ && nextOffset_ >= files_[file_].bytes.size())
      phase_ = Phase::kEot;
    if (phase_ != Phase::kEot) {
      error_ = "EOT before the file's last block" + Where();
      return false;
    }
    ++at_;
    eotSeen_ = true;
    haveLast_ = false;
    return true;
  }

  bool Block(size_t size) {
    const size_t checkBytes = 2;  // at most; the logged type decides
    if (wire_.size() - at_ < 3 + size + checkBytes - 1) return false;
    if (checks_.empty()) {
      error_ = "a block with no transmission logged" + Where();
      return false;
    }
    const bool crc = checks_.front();
    if (wire_.size() - at_ < 3 + size + (crc ? 2 : 1)) return false;
    checks_.pop_front();
    const uint8_t number = wire_[at_ + 1];
    if (number + wire_[at_ + 2] != 255) {
      error_ = "complement does not fit the block number" + Where();
      return false;
    }
    std::vector<uint8_t> data(wire_.begin() + static_cast<std::ptrdiff_t>(at_ + 3),
                              wire_.begin() + static_cast<std::ptrdiff_t>(at_ + 3 + size));
    const uint8_t *check = &wire_[at_ + 3 + size];
    const bool fits = crc ? (check[0] << 8 | check[1]) == refpeer::Crc16(data.data(), size)
                          : check[0] == refpeer::Checksum(data.data(), size);
    if (!fits) {
      error_ = std::string("the ") + (crc ? "CRC-16" : "checksum") + " does not fit" + Where();
      return false;
    }
    if (!Judge(size, number, data)) return false;
    sent_.insert({size, number, data});
    at_ += 3 + size + (crc ? 2 : 1);
    return true;
  }

  // Whether the block is the last one again or the one that follows it.
  bool Judge(size_t size, uint8_t number, const std::vector<uint8_t> &data) {
    if (haveLast_ && size == lastSize_ && number == lastNumber_ && data == lastData_) return true;
    if (eotSeen_ && phase_ == Phase::kEot && batch_) {
      // After a file's EOT: the next header (or the end of the batch).
      ++file_;
      phase_ = Phase::kHeader;
      haveLast_ = false;
      eotSeen_ = false;
    }
    std::string why;
    switch (phase_) {
      case Phase::kHeader: {
        const std::vector<uint8_t> want =
            file_ < files_.size() ? Header(files_[file_]) : std::vector<uint8_t>(128, 0);
        if (size != 128 || number != 0 || data != want) {
          why = file_ < files_.size() ? "not the header of file " + std::to_string(file_)
                                      : "not the end-of-batch block";
          break;
        }
        phase_ = file_ < files_.size() ? Phase::kData : Phase::kDone;
        nextOffset_ = 0;
        nextNumber_ = 1;
        Remember(size, number, data);
        if (phase_ == Phase::kData) haveLast_ = false;  // the header is repeated only as such
        headerRepeat_ = phase_ == Phase::kData;
        return true;
      }
      case Phase::kData: {
        if (headerRepeat_ && size == 128 && number == 0 && data == Header(files_[file_]))
          return true;  // the header again (its ACK was lost)
        const std::vector<uint8_t> &bytes = files_[file_].bytes;
        const size_t left = bytes.size() - nextOffset_;
        if (nextOffset_ >= bytes.size()) {
          why = "a data block after the file's end";
          break;
        }
        if (number != static_cast<uint8_t>(nextNumber_)) {
          why = "block number " + std::to_string(number) + " where " +
                std::to_string(nextNumber_ & 0xFF) + " follows";
          break;
        }
        if (size == 1024 && (!oneK_ || left < 1024)) {
          why = "a 1024-byte block with " + std::to_string(left) + " bytes left";
          break;
        }
        std::vector<uint8_t> want(size, pad_);
        std::memcpy(want.data(), bytes.data() + nextOffset_, left < size ? left : size);
        if (data != want) {
          why = "data that is not the file's bytes at " + std::to_string(nextOffset_);
          break;
        }
        headerRepeat_ = false;
        Remember(size, number, data);
        nextOffset_ += size;
        ++nextNumber_;
        return true;
      }
      case Phase::kEot:
        why = "a block after EOT";
        break;
      case Phase::kDone:
        why = "a block after the end of the batch";
        break;
    }
    error_ = why + Where();
    return false;
  }

  void Remember(size_t size, uint8_t number, const std::vector<uint8_t> &data) {
    haveLast_ = true;
    lastSize_ = size;
    lastNumber_ = number;
    lastData_ = data;
  }

  static std::vector<uint8_t> Header(const WireFile &f) {
    std::vector<uint8_t> h(128, 0);
    std::string text = f.baseName.substr(0, 64);
    text.push_back('\0');
    text += std::to_string(f.bytes.size());
    std::memcpy(h.data(), text.data(), text.size());
    return h;
  }

  std::vector<WireFile> files_;
  bool batch_, oneK_;
  uint8_t pad_;
  std::vector<uint8_t> wire_;
  size_t at_ = 0;
  std::deque<bool> checks_;
  std::string error_;
  Phase phase_;
  size_t file_ = 0, nextOffset_ = 0;
  uint32_t nextNumber_ = 1;
  bool haveLast_ = false, eotSeen_ = false, headerRepeat_ = false;
  size_t lastSize_ = 0;
  uint8_t lastNumber_ = 0;
  std::vector<uint8_t> lastData_;
  int cans_ = 0;
  std::set<BlockKey> sent_;
};

}  // namespace fuzz

#endif
