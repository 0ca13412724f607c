// The wire format of blocks, written once: the control characters, block
// sizes and lead bytes, block numbers, check values, header blocks and the
// end-of-batch block. The sender builds and the receiver reads every block
// through these routines (docs/wire_format.md describes the bytes). Pure:
// no I/O, no port state.
#ifndef BLKXFER_BLOCK_FORMAT_H
#define BLKXFER_BLOCK_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "blkxfer.h"
#include "line_bytes.h"

namespace blk {

// Control characters on the line.
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06;
constexpr uint8_t NAK = BLK_START_CHECKSUM, CAN = common::kCan;
static_assert(CAN == BLK_CAN);
constexpr uint8_t kCrcStart = BLK_START_CRC;
// The start character of a receiver that asks for streaming (YMODEM-g):
// CRC-16 blocks sent one after the other without waiting for an answer;
// only the EOT is acknowledged, and a bad block ends the transfer.
constexpr uint8_t kStreamStart = BLK_START_STREAM;

// The start characters by which a receiver asks for the first block.
constexpr bool IsStartCharacter(uint8_t b) {
  return b == NAK || b == kCrcStart || b == kStreamStart;
}

// True when the start character asks for streaming.
constexpr bool IsStreaming(uint8_t ncg) { return ncg == kStreamStart; }

constexpr int32_t kSmallBlockSize = 128;               // data bytes after SOH
constexpr int32_t kLargeBlockSize = 1024;              // data bytes after STX
constexpr int32_t kHeaderBlockSize = kSmallBlockSize;  // header blocks are SOH blocks
constexpr int32_t kBlockHeadSize = 3;                  // lead byte, number, complement
constexpr int32_t kCheckMax = 2;                       // check bytes of the CRC-16
constexpr int32_t kWireBlockMax = kBlockHeadSize + kLargeBlockSize + kCheckMax;
static_assert(kWireBlockMax == BLK_WIRE_BLOCK_MAX);
constexpr int kSizeTextSize = 81;           // room for a header block's size text
constexpr uint32_t kPermissionBits = 0777;  // the mode bits a receiver may apply

// Lead bytes and sizes ----------------------------------------------------

// The lead byte of a block of size data bytes: STX for 1024, else SOH.
constexpr uint8_t LeadByteForSize(int32_t size) { return size == kLargeBlockSize ? STX : SOH; }

// Data bytes a lead byte announces: 128 for SOH, 1024 for STX, else 0.
int32_t BlockSizeForLead(uint8_t lead);

// Block numbers -----------------------------------------------------------

// The number byte of block packet: its low 8 bits (block 256 is 0x00).
constexpr uint8_t BlockNumberByte(int64_t packet) { return static_cast<uint8_t>(packet & 0xFF); }

// The byte that follows the number: its complement, 255 - number.
constexpr uint8_t ComplementOf(uint8_t number) { return static_cast<uint8_t>(0xFF - number); }

// The numbering test: the complement belongs to the number.
constexpr bool NumberTestPasses(uint8_t number, uint8_t complement) {
  return complement == ComplementOf(number);
}

// Check values ------------------------------------------------------------

// The start character chooses the check: NAK the 8-bit arithmetic
// checksum, 'C' (or any other byte) the CRC-16.
constexpr bool UsesChecksum(uint8_t ncg) { return ncg == NAK; }

extern uint16_t CrcTable[256];

// Fills CrcTable (CRC-16/XMODEM, polynomial 0x1021).
void BuildCrcTable();

// Folds one byte into a running CRC-16. Inline: it runs once per data byte,
// and a call per byte costs more than the table look-up itself.
inline uint16_t CrcUpdate(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ CrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

// Folds count bytes into check: added (checksum, kept to 8 bits) or
// through CrcUpdate, as ncg chooses.
uint16_t FoldCheck(uint16_t check, uint8_t ncg, const uint8_t *data, int32_t count);

// Check bytes after the data: 1 for the checksum, 2 for the CRC.
int CheckLength(uint8_t ncg);

// Writes the check bytes of check into out (kCheckMax bytes): the checksum's
// one byte, or the CRC's high byte and then its low byte. Answers how many.
int CheckBytes(uint8_t *out, uint8_t ncg, uint16_t check);

// Compares a computed check value with the one received: the low 8 bits
// for the checksum, all 16 for the CRC.
bool CheckMatches(uint8_t ncg, uint16_t computed, uint16_t received);

// Whole blocks ------------------------------------------------------------

// Lays out one whole block as it goes on the wire: the lead byte for size,
// the number byte of packet, its complement, the size data bytes and their
// check bytes. out holds at least kWireBlockMax bytes. Answers the length.
int32_t BuildWireBlock(uint8_t *out, int64_t packet, const uint8_t *data, int32_t size,
                       uint8_t ncg);

// Fills a data block: count file bytes are already at data; the rest up to
// blockSize becomes pad.
void PadBlock(uint8_t *data, int32_t count, int32_t blockSize, uint8_t pad);

// Header blocks and the end of a batch ------------------------------------

// The base name of path: what follows its last '/', ':' or backslash.
const char *BaseNameOf(const char *path);

// Writes the base name of path, whole, and a NUL into dest, which holds
// destSize bytes (at least 1): a longer name is cut to destSize - 1
// characters. Answers the characters written.
int32_t CopyBaseName(char *dest, const char *path, int32_t destSize);

// True when the base name of path and the size in decimal fit one 128-byte
// header block: the name, its NUL, the digits and at least one NUL after
// them. A name that does not fit cannot be announced whole, and a cut name
// could land on another file's name at the receiver.
bool HeaderFits(const char *path, int32_t size);

// What a header block may carry after the size, when the sender is asked
// to announce it: the file's modification time in seconds since 1970 and
// its mode (type and permission bits), each in octal after a blank.
struct FileInfo {
  int64_t mtime;  // 0 or below: not announced
  uint32_t mode;  // its permission bits 0: not announced
};

// Fills the 128-byte data field of a header block: the whole base name,
// NUL, the size in decimal ("%ld"), zeros to the end. HeaderFits(path,
// size) must hold. sizeText (kSizeTextSize bytes) receives the decimal
// text. With info, the size is followed by a blank, the modification time
// in octal, a blank and the mode in octal, when they fit with a NUL behind
// them (a long name leaves no room for them; a time before 1970 or a mode
// without permission bits is not announced).
void BuildHeaderBlock(uint8_t *data, const char *path, int32_t size, char *sizeText,
                      const FileInfo *info = nullptr);

// Fills the 128-byte data field of the end-of-batch block with zeros.
void BuildEndOfBatchBlock(uint8_t *data);

// True for the data of the end-of-batch block: a header whose name is empty.
constexpr bool IsEndOfBatch(const uint8_t *headerData) { return headerData[0] == 0x00; }

// How the decimal digits at the start of a text read: value is their fold
// value x 10 + digit in 32 bits (wrapping), count how many there were, and
// fits whether the value stayed within a signed 32-bit count all along.
struct DecimalDigits {
  int32_t value;
  int32_t count;
  bool fits;
};

// Reads the decimal digits at the start of text, at most limit bytes of it,
// until the first other byte (a NUL, blank, sign or letter).
DecimalDigits ReadDecimal(const char *text, size_t limit);

// What a header block announces.
struct HeaderFields {
  // The name: the bytes up to the first NUL, or all the block's data bytes
  // when it holds no NUL; always NUL-terminated here.
  char name[kLargeBlockSize + 1];
  // True when decimal digits follow the name's NUL directly and their value
  // fits a signed 32-bit count; size then holds it.
  bool sizeKnown;
  int32_t size;
  // True when the size is followed by a blank and octal digits that end at
  // a blank, a NUL or the block's end, with a value above 0: mtime then
  // holds them. Anything else there (a decimal digit, a letter, digits too
  // many for 63 bits) counts as no time, and as no mode.
  bool mtimeKnown;
  int64_t mtime;
  // True when a known time is followed likewise by octal digits with at
  // least one permission bit (0777) set: mode then holds them.
  bool modeKnown;
  uint32_t mode;
};

// Reads the header block held in the first dataSize bytes of data (at most
// kLargeBlockSize); nothing past them is read.
HeaderFields ReadHeaderBlock(const uint8_t *data, int32_t dataSize);

}  // namespace blk

#endif
