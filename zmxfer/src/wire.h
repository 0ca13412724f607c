// The ZMODEM wire's constants: frame types, header kinds, escapes,
// subpacket ends and the capability flags of ZRINIT and ZSINIT. Values as
// the protocol fixes them.
#ifndef ZMXFER_WIRE_H
#define ZMXFER_WIRE_H

#include <cstdint>

#include "line_bytes.h"

namespace zm {

inline constexpr uint8_t kZpad = '*';            // leads every header
inline constexpr uint8_t kZdle = common::kCan;   // the escape byte (CAN on the line)
inline constexpr uint8_t kZdlee = kZdle ^ 0x40;  // an escaped ZDLE
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;
inline constexpr uint8_t kCr = 0x0D;
inline constexpr uint8_t kLf = 0x0A;
inline constexpr uint8_t kBackspace = 0x08;
inline constexpr uint8_t kParity = 0x80;

// The byte after ZPAD ZDLE that says how the header is written.
enum class HeaderKind : uint8_t {
  kBin16 = 'A',  // binary, CRC-16
  kHex = 'B',    // hex digits, CRC-16
  kBin32 = 'C',  // binary, CRC-32
};

// Frame types.
enum class Frame : uint8_t {
  kRqinit = 0,
  kRinit = 1,
  kSinit = 2,
  kAck = 3,
  kFile = 4,
  kSkip = 5,
  kNak = 6,
  kAbort = 7,
  kFin = 8,
  kRpos = 9,
  kData = 10,
  kEof = 11,
  kFerr = 12,
  kCrc = 13,
  kChallenge = 14,
  kCompl = 15,
  kCan = 16,
  kFreecnt = 17,
  kCommand = 18,
  kStderr = 19,
};
inline constexpr uint8_t kFrameTypes = 20;

// The four ends of a data subpacket, each sent after a ZDLE.
enum class SubEnd : uint8_t {
  kCrce = 'h',  // frame ends, a header follows, no answer
  kCrcg = 'i',  // frame goes on, no answer
  kCrcq = 'j',  // frame goes on, ZACK wanted
  kCrcw = 'k',  // frame ends, ZACK wanted
};
inline constexpr uint8_t kZrub0 = 'l';  // stands for 0x7F
inline constexpr uint8_t kZrub1 = 'm';  // stands for 0xFF

// The header's four bytes: positions are little-endian in p[0..3]; the
// flags ZF0..ZF3 are p[3] down to p[0].
inline constexpr int kZf0 = 3;
inline constexpr int kZf1 = 2;

// ZRINIT capability flags (ZF0).
inline constexpr uint8_t kCanFdx = 0x01;   // full duplex
inline constexpr uint8_t kCanOvio = 0x02;  // receives while writing
inline constexpr uint8_t kCanBrk = 0x04;   // can send a break
inline constexpr uint8_t kCanFc32 = 0x20;  // takes CRC-32
inline constexpr uint8_t kEscCtl = 0x40;   // wants every control escaped
inline constexpr uint8_t kEsc8 = 0x80;     // wants the 8th bit escaped
// ZSINIT flags (ZF0).
inline constexpr uint8_t kTescCtl = 0x40;
inline constexpr uint8_t kTesc8 = 0x80;

// ZFILE conversion option (ZF0): binary, and the receiver's crash recovery.
inline constexpr uint8_t kConvBinary = 1;
inline constexpr uint8_t kConvResume = 3;

// The abort: the receiving end stops at five CANs in a row; the sequence
// sent is eight of them, then as many backspaces to erase them on a
// terminal.
inline constexpr int kCancelRun = common::kCanRunLimit;
inline constexpr int kAbortCans = common::kAbortCans;

// Largest data subpacket either end handles.
inline constexpr int kMaxSubpacket = 8192;

}  // namespace zm

#endif
