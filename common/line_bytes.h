// The cancel byte and the cancel rules that the engines share: how many CANs
// in a row end a transfer, and how many each kind of end sends. Header only.
#ifndef COMMON_LINE_BYTES_H
#define COMMON_LINE_BYTES_H

#include <cstdint>

namespace common {

// CAN, the byte that cancels. (blkxfer.h gives it to hosts as BLK_CAN.)
inline constexpr uint8_t kCan = 0x18;

// CAN bytes in a row from the line that end a transfer in any state: a
// person's Ctrl-X typed five times. Bytes taken as block data or inside an
// escape never count.
inline constexpr uint8_t kCanRunLimit = 5;

// The cancels sent. Each is as long as its peer needs, and no longer: what
// follows a cancel may still be read by a terminal.
//  - A block transfer that fails: three. A block peer stops on two in a
//    row where a reply or a lead byte is due; the third spares one lost.
//  - A plain-text transfer that fails or is aborted: six, one more than the
//    kCanRunLimit a plain-text send at the far end stops on.
//  - The ZMODEM abort, and a host's cancel (BLK_CANCEL_RUN): eight, past
//    the five every peer stops on even where the first are eaten by an
//    escape or a check value.
inline constexpr int kBlockFailureCans = 3;
inline constexpr int kTextFailureCans = 6;
inline constexpr int kAbortCans = 8;

}  // namespace common

#endif
