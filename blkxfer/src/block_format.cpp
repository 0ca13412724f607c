// The wire format of blocks and their check values. Pure: no I/O.
#include "block_format.h"

#include <cstdio>
#include <cstring>

namespace blk {

// Turns block data into wire bytes and back: lead byte, number and complement, data, then a
// one-byte checksum or a two-byte CRC-16, as the start character ncg selects. The same folding
// serves building and checking a block, so both ends agree on the value. Header blocks are written
// as zero-filled text and parsed back with digit readers that stop at a given limit. The one
// shared state is this table, which BuildCrcTable must fill before a CRC is computed; callers own
// the buffers.
uint16_t CrcTable[256];

namespace {

// Bytes FoldCheck folds into the CRC per step.
constexpr int kSlice = 8;

// CrcSlices[k][b]: what byte b contributes to the CRC when k zero bytes
// follow it; CrcSlices[0] is CrcTable. With them a step folds kSlice bytes
// by kSlice independent look-ups instead of a chain of kSlice dependent ones.
uint16_t CrcSlices[kSlice][256];

}  // namespace

void BuildCrcTable() {
  for (int i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    uint16_t crc = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (((crc ^ v) & 0x8000) != 0) {
        crc = static_cast<uint16_t>((crc << 1) ^ 0x1021);
      } else {
        crc = static_cast<uint16_t>(crc << 1);
      }
      v = static_cast<uint16_t>(v << 1);
    }
    CrcTable[i] = crc;
  }
  for (int i = 0; i < 256; ++i) {
    CrcSlices[0][i] = CrcTable[i];
    for (int k = 1; k < kSlice; ++k) CrcSlices[k][i] = CrcUpdate(CrcSlices[k - 1][i], 0);
  }
}

uint16_t FoldCheck(uint16_t check, uint8_t ncg, const uint8_t *data, int32_t count) {
  if (UsesChecksum(ncg)) {
    for (int32_t i = 0; i < count; ++i) check = static_cast<uint16_t>((check + data[i]) & 0xFF);
  } else {
    int32_t i = 0;
    for (; i + kSlice <= count; i += kSlice) {
      const uint8_t *b = data + i;
      check = static_cast<uint16_t>(CrcSlices[7][b[0] ^ (check >> 8)] ^
                                    CrcSlices[6][b[1] ^ (check & 0xFF)] ^ CrcSlices[5][b[2]] ^
                                    CrcSlices[4][b[3]] ^ CrcSlices[3][b[4]] ^ CrcSlices[2][b[5]] ^
                                    CrcSlices[1][b[6]] ^ CrcSlices[0][b[7]]);
    }
    for (; i < count; ++i) check = CrcUpdate(check, data[i]);
  }
  return check;
}

int CheckLength(uint8_t ncg) { return UsesChecksum(ncg) ? 1 : kCheckMax; }

int CheckBytes(uint8_t *out, uint8_t ncg, uint16_t check) {
  if (UsesChecksum(ncg)) {
    out[0] = static_cast<uint8_t>(check & 0xFF);
  } else {
    // The CRC's high byte goes first, the order in which the receiver's two check states take it.
    out[0] = static_cast<uint8_t>(check >> 8);
    out[1] = static_cast<uint8_t>(check & 0xFF);
  }
  return CheckLength(ncg);
}

bool CheckMatches(uint8_t ncg, uint16_t computed, uint16_t received) {
  if (UsesChecksum(ncg)) return (computed & 0xFF) == (received & 0xFF);
  return computed == received;
}

// Answers 0 for a byte that opens no data block.
int32_t BlockSizeForLead(uint8_t lead) {
  if (lead == SOH) return kSmallBlockSize;
  if (lead == STX) return kLargeBlockSize;
  return 0;
}

// The check value covers the data alone; the number is guarded by its complement. out must have
// room for the head, size bytes and the check value.
int32_t BuildWireBlock(uint8_t *out, int64_t packet, const uint8_t *data, int32_t size,
                       uint8_t ncg) {
  const uint8_t number = BlockNumberByte(packet);
  out[0] = LeadByteForSize(size);
  out[1] = number;
  out[2] = ComplementOf(number);
  std::memcpy(out + kBlockHeadSize, data, static_cast<size_t>(size));
  const int32_t length = kBlockHeadSize + size;
  return length + CheckBytes(out + length, ncg, FoldCheck(0, ncg, data, size));
}

void PadBlock(uint8_t *data, int32_t count, int32_t blockSize, uint8_t pad) {
  if (count < 0) count = 0;
  if (count < blockSize) std::memset(data + count, pad, static_cast<size_t>(blockSize - count));
}

// Answers a pointer into path, not a copy. "C:\dir\a.bin" gives "a.bin"; a path ending in a
// separator gives the empty text.
const char *BaseNameOf(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
  }
  return base;
}

// A longer name is cut without notice, and destSize must be at least 1 because the NUL is always
// written.
int32_t CopyBaseName(char *dest, const char *path, int32_t destSize) {
  const char *base = BaseNameOf(path);
  int32_t n = 0;
  while (n < destSize - 1 && base[n] != '\0') {
    dest[n] = base[n];
    ++n;
  }
  dest[n] = '\0';
  return n;
}

bool HeaderFits(const char *path, int32_t size) {
  char digits[kSizeTextSize];
  const int length = std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(size));
  // Size 1500 has four digits, leaving 128 - 2 - 4 = 122 characters for the name.
  const size_t room = static_cast<size_t>(kHeaderBlockSize - 2 - length);  // two NULs
  return std::strlen(BaseNameOf(path)) <= room;
}

void BuildHeaderBlock(uint8_t *data, const char *path, int32_t size, char *sizeText,
                      const FileInfo *info) {
  // The zero fill supplies the NULs after the name and after the last field, which the copies
  // below leave out.
  std::memset(data, 0, kHeaderBlockSize);
  if (!HeaderFits(path, size)) return;  // no header to build: the sender refuses such a name
  const int32_t n = CopyBaseName(reinterpret_cast<char *>(data), path, kHeaderBlockSize);
  std::snprintf(sizeText, kSizeTextSize, "%ld", static_cast<long>(size));
  const size_t sizeLength = std::strlen(sizeText);
  std::memcpy(data + n + 1, sizeText, sizeLength);
  if (info == nullptr || info->mtime <= 0 || (info->mode & kPermissionBits) == 0) return;
  char fields[48];
  const int length = std::snprintf(fields, sizeof fields, " %llo %o",
                                   static_cast<unsigned long long>(info->mtime), info->mode);
  const size_t at = static_cast<size_t>(n) + 1 + sizeLength;
  // The fields go only whole, and a NUL must still follow them.
  if (length > 0 && at + static_cast<size_t>(length) < static_cast<size_t>(kHeaderBlockSize))
    std::memcpy(data + at, fields, static_cast<size_t>(length));
}

void BuildEndOfBatchBlock(uint8_t *data) { std::memset(data, 0, kHeaderBlockSize); }

DecimalDigits ReadDecimal(const char *text, size_t limit) {
  DecimalDigits d{0, 0, true};
  uint32_t value = 0;  // folded modulo 2^32, as a 32-bit count wraps
  for (size_t at = 0; at < limit && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t wide = uint64_t{value} * 10u + static_cast<uint64_t>(text[at] - '0');
    // Once cleared, fits stays false, even if the wrapped value looks plausible: "4294967297"
    // folds to 1.
    if (wide > INT32_MAX) d.fits = false;
    value = static_cast<uint32_t>(wide);
    ++d.count;
  }
  d.value = static_cast<int32_t>(value);
  return d;
}

namespace {

// An octal field of a header block at text[at..limit): at least one digit,
// at most maxDigits, ended by a blank, a NUL or the limit. Answers whether
// it is one; value and the position after it are set only then.
bool ReadOctalField(const char *text, size_t limit, size_t &at, int maxDigits, uint64_t &value) {
  size_t p = at;
  uint64_t v = 0;
  int digits = 0;
  while (p < limit && text[p] >= '0' && text[p] <= '7') {
    if (++digits > maxDigits) return false;
    v = v * 8 + static_cast<uint64_t>(text[p] - '0');
    ++p;
  }
  if (digits == 0 || (p < limit && text[p] != ' ' && text[p] != '\0')) return false;
  value = v;
  at = p;
  return true;
}

// The time and mode that may follow the size text, which ends at at.
void ReadFileInfo(const char *text, size_t limit, size_t at, HeaderFields &h) {
  constexpr int kTimeDigits = 21;  // 63 bits
  constexpr int kModeDigits = 11;  // 32 bits
  uint64_t mtime = 0, mode = 0;
  if (at >= limit || text[at] != ' ') return;
  ++at;
  if (!ReadOctalField(text, limit, at, kTimeDigits, mtime) || mtime == 0) return;
  // Set before the mode is looked at, so a malformed mode still leaves the time usable.
  h.mtimeKnown = true;
  h.mtime = static_cast<int64_t>(mtime);
  if (at >= limit || text[at] != ' ') return;
  ++at;
  // Eleven octal digits can hold 33 bits, hence the check against UINT32_MAX.
  if (!ReadOctalField(text, limit, at, kModeDigits, mode) || mode > UINT32_MAX ||
      (mode & kPermissionBits) == 0)
    return;
  h.modeKnown = true;
  h.mode = static_cast<uint32_t>(mode);
}

}  // namespace

HeaderFields ReadHeaderBlock(const uint8_t *data, int32_t dataSize) {
  HeaderFields h{};
  if (dataSize < 0) dataSize = 0;
  // Bounds the name copied below, since a block without a NUL is taken whole as the name.
  if (dataSize > kLargeBlockSize) dataSize = kLargeBlockSize;
  const auto *text = reinterpret_cast<const char *>(data);
  const size_t size = static_cast<size_t>(dataSize);
  const size_t nameLength = ::strnlen(text, size);
  std::memcpy(h.name, text, nameLength);
  h.name[nameLength] = '\0';
  if (nameLength == size) return h;  // name and size are not delimited: no size

  // When the NUL is the last byte, at equals size and the digit reader gets a limit of 0, so the
  // size stays unknown.
  const size_t at = nameLength + 1;
  const DecimalDigits digits = ReadDecimal(text + at, size - at);
  // An announced 0 is a known size; missing digits or a number beyond INT32_MAX count as unknown,
  // with size 0.
  h.sizeKnown = digits.count > 0 && digits.fits;
  h.size = h.sizeKnown ? digits.value : 0;
  if (h.sizeKnown) ReadFileInfo(text, size, at + static_cast<size_t>(digits.count), h);
  return h;
}

}  // namespace blk
