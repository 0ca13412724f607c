// Follows the block wire of one transfer from outside, as a relay passes
// it: which block each byte the sender puts on the line belongs to, where
// in that block it stands, and which reply of the receiver answers what.
// It reads the bytes as they leave each end (before any fault), so it stays
// in step with a sender that sends whole blocks.
//
//   BlockWireTracker t;
//   t.Reply('C');                            // the start character: CRC-16
//   auto w = t.Data(0x01, 0x03);             // a lead byte, the number next
//   // w.block == 3, w.offset == 0
#ifndef XFER_TESTS_SUPPORT_BLOCK_WIRE_TRACKER_H
#define XFER_TESTS_SUPPORT_BLOCK_WIRE_TRACKER_H

#include <cstddef>
#include <cstdint>

#include "reference_wire.h"

namespace xfer_test {

class BlockWireTracker {
 public:
  static constexpr int kBetweenBlocks = -1;

  // Where one byte of the sender's direction stands.
  struct Where {
    int block = kBetweenBlocks;  // the block's number byte, or between blocks
    size_t offset = 0;           // 0: the lead byte, 1: the number, 3.. the data
    bool last = false;           // the block's last byte (its check value's last)
    bool eot = false;            // an EOT between blocks
  };

  // Whether a byte between blocks opens one, so that the relay must see the
  // byte after it (the block number) before it can say which block it is.
  bool OpensBlock(uint8_t byte) const {
    return left_ == 0 && (byte == refpeer::kSoh || byte == refpeer::kStx);
  }

  // The next byte from the sender; next is the byte after it (the block's
  // number after a lead byte), -1 when it has not come.
  Where Data(uint8_t byte, int next) {
    Where w;
    if (left_ == 0) {
      if (OpensBlock(byte)) {
        const size_t data = byte == refpeer::kStx ? 1024 : 128;
        left_ = 3 + data + (crc_ ? 2 : 1);
        offset_ = 0;
        number_ = next;
        blockBegun_ = true;
      } else {
        w.eot = byte == refpeer::kEot;
        return w;
      }
    }
    w.block = number_;
    w.offset = offset_++;
    w.last = --left_ == 0;
    return w;
  }

  // The next byte from the receiver. Its first start character, before any
  // block, says how long the check value is.
  void Reply(uint8_t byte) {
    if (blockBegun_) return;
    if (byte == refpeer::kNak) crc_ = false;
    if (byte == refpeer::kCrcStart || byte == 'G') crc_ = true;
  }

 private:
  bool crc_ = true;
  bool blockBegun_ = false;
  size_t left_ = 0, offset_ = 0;
  int number_ = kBetweenBlocks;
};

}  // namespace xfer_test

#endif
