// Recognises a ZMODEM sender's first frame (ZRQINIT as a hex header,
// "**" ZDLE "B00") in the bytes a block receive takes while it waits for
// its first block, so that the host can say that the far end speaks
// ZMODEM (BLK_QUERY_ZMODEM_START).
#ifndef BLKBLKBLKXFER_ZMODEM_START_WATCH_H
#define BLKBLKBLKXFER_ZMODEM_START_WATCH_H

#include <cstddef>
#include <cstdint>

namespace blk {

class ZmodemStartWatch {
 public:
  // Takes the next byte from the line; answers true on the byte that
  // completes the start (once: later bytes answer false).
  bool Feed(uint8_t b);
  // The bytes between the last one fed and this one are unknown: a match
  // under way starts over.
  void Gap() { matched_ = 0; }
  bool seen() const { return seen_; }

 private:
  size_t matched_ = 0;
  bool seen_ = false;
};

}  // namespace blk

#endif
