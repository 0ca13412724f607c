// The wire format of blocks: check values, header blocks, the end-of-batch
// block and the judging of received blocks. Pure: no I/O, no port state.
#ifndef BLKXFER_BLOCK_FORMAT_H
#define BLKXFER_BLOCK_FORMAT_H

#include <cstdint>

#include "port_control.h"

namespace blk {

// Control characters on the line.
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;
constexpr uint8_t kCrcStart = 'C';

constexpr int kBaseNameMax = 64;
constexpr int32_t kHeaderBlockSize = 128;  // also every SOH block
constexpr int32_t kLargeBlockSize = 1024;  // an STX block
constexpr int32_t kWireBlockMax = 3 + kLargeBlockSize + 2;

extern uint16_t CrcTable[256];

// Fills CrcTable (CRC-16/XMODEM, polynomial 0x1021).
void BuildCrcTable();

// Folds one byte into a running CRC-16.
uint16_t CrcUpdate(uint16_t crc, uint8_t byte);

// Folds count bytes into check: added (checksum, kept to 8 bits) when
// ncg is NAK, else through CrcUpdate.
uint16_t FoldCheck(uint16_t check, uint8_t ncg, const uint8_t *data, int32_t count);

// Writes the base name of path (after the last '/', ':' or backslash, at
// most 64 characters) and a NUL into dest (at least 65 bytes). Answers the
// characters written.
int16_t CopyBaseName(char *dest, const char *path);

// Fills the 128-byte data field of a header block: base name, NUL, the size
// in decimal ("%ld"), zeros to the end. sizeText (81 bytes) receives the
// decimal text.
void BuildHeaderBlock(uint8_t *data, const char *path, int32_t size, char *sizeText);

// Fills the 128-byte data field of the end-of-batch block with zeros.
void BuildEndOfBatchBlock(uint8_t *data);

// Fills a data block: count file bytes are already at data; the rest up to
// blockSize becomes pad.
void PadBlock(uint8_t *data, int32_t count, int32_t blockSize, uint8_t pad);

// The numbering test: number and complement add up to 255.
constexpr bool NumberTestPasses(uint8_t number, uint8_t complement) {
  return number + complement == 255;
}

// Data bytes a lead byte announces: 128 for SOH, 1024 for STX, else 0.
int32_t BlockSizeForLead(uint8_t lead);

// Check bytes after the data: 1 (checksum) when ncg is NAK, else 2 (CRC).
int CheckLength(uint8_t ncg);

// Compares a computed check value with the one received: the low 8 bits
// for the checksum, all 16 for the CRC.
bool CheckMatches(uint8_t ncg, uint16_t computed, uint16_t received);

// Lays out one whole block as it goes on the wire: lead byte (STX for 1024
// data bytes, else SOH), the low 8 bits of packet, its complement, the
// size data bytes and the check value chosen by ncg (CRC high byte
// first). out holds at least kWireBlockMax bytes. Answers the length.
int32_t BuildWireBlock(uint8_t *out, int64_t packet, const uint8_t *data, int32_t size,
                       uint8_t ncg);

// Reads decimal digits from text until the first non-digit (32 bits,
// wrapping as the fold does). No digit gives 0.
int32_t ParseDecimal(const char *text);

}  // namespace blk

#endif
