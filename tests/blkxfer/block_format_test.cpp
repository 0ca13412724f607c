// The wire format: CRC-16 table and check value, the checksum, block
// bytes and numbering, header blocks and the end-of-batch block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block_format.h"
#include "port_control.h"
#include "reference_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture for the wire format tests. The CRC table is built before each test, so no test relies on
// another having filled it, and header tests compare what Header() produces with what Expected()
// spells out by hand.
class BlockFormat : public ::testing::Test {
 protected:
  void SetUp() override { blk::BuildCrcTable(); }

  // Starts from 0 and folds one byte at a time. The unsigned loop variable keeps bytes above 0x7F
  // from turning negative on their way in.
  static uint16_t Crc(const std::string &text) {
    uint16_t crc = 0;
    for (unsigned char c : text) crc = blk::CrcUpdate(crc, c);
    return crc;
  }

  static Bytes Header(const char *path, int32_t size) {
    // Filled with 0xEE beforehand, so a byte that BuildHeaderBlock leaves unwritten differs from
    // the zeros in Expected().
    Bytes data(blk::kHeaderBlockSize, 0xEE);
    char sizeText[blk::kSizeTextSize];
    blk::BuildHeaderBlock(data.data(), path, size, sizeText);
    return data;
  }

  // What a header's data field must hold: name, NUL, digits, zeros.
  static Bytes Expected(const std::string &name, const std::string &digits) {
    Bytes data(name.begin(), name.end());
    data.push_back(0);
    data.insert(data.end(), digits.begin(), digits.end());
    // Pads with zeros to the block size: "REPORT.TXT" and "1500" take 10 + 1 + 4 = 15 bytes and
    // leave 113 zeros. It would also cut a longer text, so expectations must fit the block.
    data.resize(blk::kHeaderBlockSize, 0);
    return data;
  }
};

}  // namespace

// Entry i is the CRC of the single byte i starting from 0, which is why the whole table can be
// checked against the reference's one-byte update. Entry 1 is the polynomial itself, 0x1021.
TEST_F(BlockFormat, CrcTableIsTheXmodemTable) {
  EXPECT_EQ(blk::CrcTable[0], 0x0000);
  EXPECT_EQ(blk::CrcTable[1], 0x1021);
  EXPECT_EQ(blk::CrcTable[255], 0x1EF0);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(blk::CrcTable[i], refpeer::Crc16Update(0, static_cast<uint8_t>(i))) << i;
}

TEST_F(BlockFormat, CrcCheckValue) {
  // The published check value of CRC-16/XMODEM. Starting from 0 also means that leading zero bytes
  // leave the CRC at 0, as the single NUL below shows.
  EXPECT_EQ(Crc("123456789"), 0x31C3);
  EXPECT_EQ(Crc(""), 0x0000);
  // Built with an explicit length, because a "\0" literal would convert to an empty string and
  // repeat the case above.
  EXPECT_EQ(Crc(std::string(1, '\0')), 0x0000);
  EXPECT_EQ(Crc("A"), 0x58E5);
}

// FoldCheck folds eight bytes a step and the rest one at a time: every
// length around the step and every start within it, from any running
// value, agrees with the bit-by-bit CRC.
TEST_F(BlockFormat, FoldCheckAgreesWithTheBitwiseCrcAtEveryLengthAndStart) {
  Bytes data(1024 + 16);
  uint32_t x = 12345;
  for (uint8_t &b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (const size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 128u, 133u, 1024u}) {
    for (size_t start = 0; start < 8; ++start) {
      for (const uint16_t from : {uint16_t{0}, uint16_t{0xFFFF}, uint16_t{0x1D0F}}) {
        uint16_t want = from;
        for (size_t i = 0; i < length; ++i) want = refpeer::Crc16Update(want, data[start + i]);
        EXPECT_EQ(blk::FoldCheck(from, 'C', data.data() + start, static_cast<int32_t>(length)),
                  want)
            << "length " << length << ", start " << start << ", from " << from;
      }
    }
  }
}

TEST_F(BlockFormat, FoldCheckChoosesByStartCharacter) {
  const std::string digits = "123456789";
  const auto *data = reinterpret_cast<const uint8_t *>(digits.data());
  EXPECT_EQ(blk::FoldCheck(0, 'C', data, 9), 0x31C3);
  EXPECT_EQ(blk::FoldCheck(0, 0x00, data, 9), 0x31C3) << "any start character but NAK means CRC";
  // The digits add up to 9 * 48 + 45 = 477 = 0x1DD, and the low byte 0xDD is the checksum.
  EXPECT_EQ(blk::FoldCheck(0, blk::NAK, data, 9), (9 * '0' + 45) & 0xFF);
  // In two parts, as bursts fold it.
  EXPECT_EQ(blk::FoldCheck(blk::FoldCheck(0, 'C', data, 4), 'C', data + 4, 5), 0x31C3);
  // 128 * 26 = 3328 = 13 * 256, so a block made wholly of this pad byte has checksum 0.
  const Bytes pad(128, 0x1A);
  EXPECT_EQ(blk::FoldCheck(0, blk::NAK, pad.data(), 128), 0x00);
  const Bytes ff(1024, 0xFF);
  EXPECT_EQ(blk::FoldCheck(0, blk::NAK, ff.data(), 1024), 0x00) << "1024 x 0xFF is 0 modulo 256";
  // 3 * 255 = 765 = 0x2FD, which would exceed 0xFF if the running sum were not masked.
  EXPECT_LE(blk::FoldCheck(0, blk::NAK, ff.data(), 3), 0xFF) << "kept to 8 bits";
}

// The number byte is the packet number modulo 256 and the next byte its complement: 40000 is
// 0x9C40, giving 0x40 and 0xBF. Packets 255 to 257 cover the wrap through 0.
TEST_F(BlockFormat, BlockBytesOnTheWire) {
  Bytes data(128);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const struct {
    int64_t packet;
    uint8_t number, complement;
  } numbers[] = {{0, 0x00, 0xFF},   {1, 0x01, 0xFE},   {255, 0xFF, 0x00},
                 {256, 0x00, 0xFF}, {257, 0x01, 0xFE}, {40000, 0x40, 0xBF}};
  for (const auto &n : numbers) {
    uint8_t out[blk::kWireBlockMax];
    // 3 lead bytes, 128 data bytes and 2 CRC bytes.
    ASSERT_EQ(blk::BuildWireBlock(out, n.packet, data.data(), 128, 'C'), 133);
    EXPECT_EQ(out[0], blk::SOH);
    EXPECT_EQ(out[1], n.number) << n.packet;
    EXPECT_EQ(out[2], n.complement) << n.packet;
    EXPECT_TRUE(blk::NumberTestPasses(out[1], out[2]));
    EXPECT_EQ(std::memcmp(out + 3, data.data(), 128), 0);
    // The check covers the data alone, not the lead byte or the numbers, and starts at offset 3 +
    // 128 = 131.
    const uint16_t crc = blk::FoldCheck(0, 'C', data.data(), 128);
    EXPECT_EQ(out[131], crc >> 8) << "high byte first";
    EXPECT_EQ(out[132], crc & 0xFF);
  }
}

// Length is 3 + data size + check length, where the check is one byte for NAK and two for 'C'. The
// lead byte depends on the size only, so BlockSizeForLead can recover the size from it.
TEST_F(BlockFormat, BlockLengthsAndLeadBytes) {
  const Bytes data(1024, 0x31);
  const struct {
    int32_t size;
    uint8_t ncg;
    int32_t length;
    uint8_t lead;
  } cases[] = {{128, blk::NAK, 132, blk::SOH},
               {128, 'C', 133, blk::SOH},
               {1024, blk::NAK, 1028, blk::STX},
               {1024, 'C', 1029, blk::STX}};
  for (const auto &c : cases) {
    uint8_t out[blk::kWireBlockMax];
    EXPECT_EQ(blk::BuildWireBlock(out, 1, data.data(), c.size, c.ncg), c.length);
    EXPECT_EQ(out[0], c.lead);
    EXPECT_EQ(blk::BlockSizeForLead(c.lead), c.size);
    EXPECT_EQ(3 + c.size + blk::CheckLength(c.ncg), c.length);
  }
  // A byte that leads no data block gives size 0, which lets a caller tell control bytes from
  // block starts.
  for (uint8_t other : {blk::EOT, blk::CAN, blk::ACK, uint8_t{'C'}, uint8_t{0}})
    EXPECT_EQ(blk::BlockSizeForLead(other), 0);
}

TEST_F(BlockFormat, CheckSumBlockCarriesOneByte) {
  const std::string digits = "123456789";
  Bytes data(128, 0);
  // The zeros after the nine digits add nothing to the sum, so the check byte is again 0xDD.
  std::memcpy(data.data(), digits.data(), 9);
  uint8_t out[blk::kWireBlockMax];
  ASSERT_EQ(blk::BuildWireBlock(out, 5, data.data(), 128, blk::NAK), 132);
  EXPECT_EQ(out[131], (9 * '0' + 45) & 0xFF);
}

// A pair passes when the two bytes are exact complements and so add up to 0xFF. 0x05 + 0xFB and
// 0x80 + 0x80 both give 0x100 and fail, as do equal bytes such as 0x00 and 0x00.
TEST_F(BlockFormat, NumberingTest) {
  const struct {
    uint8_t number, complement;
    bool passes;
  } cases[] = {{0x05, 0xFA, true}, {0x05, 0xFB, false}, {0x00, 0xFF, true},  {0xFF, 0x00, true},
               {0x7F, 0x80, true}, {0x80, 0x80, false}, {0x00, 0x00, false}, {0xFF, 0xFF, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(blk::NumberTestPasses(c.number, c.complement), c.passes)
        << int(c.number) << "+" << int(c.complement);
  }
}

TEST_F(BlockFormat, CheckValuesMatch) {
  EXPECT_TRUE(blk::CheckMatches('C', 0x31C3, 0x31C3));
  EXPECT_FALSE(blk::CheckMatches('C', 0x31C3, 0x31C2));
  // The same two bytes in swapped order must not match, so a receiver has to assemble the CRC high
  // byte first.
  EXPECT_FALSE(blk::CheckMatches('C', 0x31C3, 0xC331));
  EXPECT_TRUE(blk::CheckMatches(blk::NAK, 0x1C3, 0xC3)) << "the checksum is its low 8 bits";
  EXPECT_FALSE(blk::CheckMatches(blk::NAK, 0xC3, 0xC4));
}

// The base name starts after the last backslash, slash or colon, whichever comes latest. A path
// ending in a separator gives an empty name, and spaces and letter case are kept.
TEST_F(BlockFormat, BaseNames) {
  const struct {
    const char *path;
    const char *base;
  } cases[] = {
      {"C:\\DATA\\REPORT.TXT", "REPORT.TXT"},
      {"a/b:c\\d.x", "d.x"},
      {"plain.txt", "plain.txt"},
      {"/usr/share/doc/readme", "readme"},
      {"dir/", ""},
      {"A:", ""},
      {"", ""},
      {" spaced Name .Txt", " spaced Name .Txt"},
      {"x/ y", " y"},
  };
  for (const auto &c : cases) {
    char dest[65];
    // The '#' fill makes the string comparison fail if CopyBaseName does not write its own NUL.
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(blk::CopyBaseName(dest, c.path, sizeof dest),
              static_cast<int32_t>(std::strlen(c.base)))
        << c.path;
    EXPECT_STREQ(dest, c.base) << c.path;
  }
}

// Base names are copied whole, as far as the destination holds them.
TEST_F(BlockFormat, BaseNamesAreCopiedWhole) {
  const std::string name70(70, 'm'), name300(300, 'q');
  char dest[1024];
  EXPECT_EQ(blk::CopyBaseName(dest, ("C:\\" + name70).c_str(), sizeof dest), 70);
  EXPECT_EQ(std::string(dest), name70);
  EXPECT_EQ(blk::CopyBaseName(dest, ("dir/" + name300).c_str(), sizeof dest), 300);
  EXPECT_EQ(std::string(dest), name300);
  char small[8];
  // Eight bytes hold seven characters and the NUL. The result counts what was copied, not the 11
  // characters of the full name.
  EXPECT_EQ(blk::CopyBaseName(small, "a/longer.name", sizeof small), 7);
  EXPECT_STREQ(small, "longer.");
}

// A header holds the whole base name beside the size, its NUL and at least
// one NUL after the digits: 124 characters with a two-digit size, 116 with
// the largest one.
TEST_F(BlockFormat, WhetherANameFitsAHeaderBlock) {
  // The sum to keep within 128 is name + NUL + digits + NUL: 124 + 1 + 2 + 1 and 116 + 1 + 10 + 1
  // just fit, while 126 + 1 + 1 + 1 = 129 does not.
  const struct {
    size_t length;
    int32_t size;
    bool fits;
  } cases[] = {
      {124, 12, true},         {125, 12, false},         {125, 0, true}, {126, 0, false},
      {116, 2147483647, true}, {117, 2147483647, false}, {0, 0, true},
  };
  for (const auto &c : cases) {
    // The directory part is there to show that only the base name counts towards the limit.
    const std::string path = "some/dir/" + std::string(c.length, 'n');
    EXPECT_EQ(blk::HeaderFits(path.c_str(), c.size), c.fits) << c.length << " " << c.size;
  }
}

// Covers the tightest fit, where 124 + 1 + 2 bytes leave a single closing NUL, and an empty path,
// whose block starts with the NUL and still carries its size.
TEST_F(BlockFormat, HeaderBlocks) {
  const std::string name64(64, 'n'), name124(124, 'm');
  const struct {
    std::string path;
    int32_t size;
    std::string name, digits;
  } cases[] = {
      {"C:\\DATA\\REPORT.TXT", 1500, "REPORT.TXT", "1500"},
      {"a/b:c\\d.x", 300, "d.x", "300"},
      {"empty.bin", 0, "empty.bin", "0"},
      {"dir/" + name64, 2147483647, name64, "2147483647"},
      {"x/" + name124, 12, name124, "12"},
      {"", 5, "", "5"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Header(c.path.c_str(), c.size), Expected(c.name, c.digits)) << c.path;
  }
}

// States the offsets literally instead of going through Expected(), so a mistake in that helper
// cannot hide one in the layout.
TEST_F(BlockFormat, HeaderOfReportHasFifteenBytesOfContent) {
  const Bytes data = Header("C:\\DATA\\REPORT.TXT", 1500);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 10), "REPORT.TXT");
  EXPECT_EQ(data[10], 0);
  EXPECT_EQ(std::string(data.begin() + 11, data.begin() + 15), "1500");
  for (size_t i = 15; i < data.size(); ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST_F(BlockFormat, HeaderLeavesTheSizeTextBehind) {
  Bytes data(blk::kHeaderBlockSize);
  char sizeText[blk::kSizeTextSize];
  blk::BuildHeaderBlock(data.data(), "x", 4096, sizeText);
  EXPECT_STREQ(sizeText, "4096");
}

// Time and mode follow the size as octal numbers separated by spaces: 0x63A1B2C3 becomes
// 14350331303. They are written together or not at all. For the 110-character name, 110 + 1 + 23
// bytes would pass 128, so only the size remains.
TEST_F(BlockFormat, HeaderAnnouncesTimeAndModeOnlyWhenAskedAndKnown) {
  const std::string name64(64, 'n'), name100(110, 'l');
  const struct {
    const char *path;
    blk::FileInfo info;
    bool withInfo;
    std::string expected;  // what follows the name's NUL
  } cases[] = {
      {"a/fw.bin", {0x63A1B2C3, 0100644}, true, "1500 14350331303 100644"},
      {"fw.bin", {0x63A1B2C3, 0100644}, false, "1500"},
      {"fw.bin", {0, 0100644}, true, "1500"},           // no time: neither field
      {"fw.bin", {-5, 0100644}, true, "1500"},          // before 1970
      {"fw.bin", {0x63A1B2C3, 0100000}, true, "1500"},  // no permission bit
      {name64.c_str(), {0x7FFFFFFF, 0100755}, true, "1500 17777777777 100755"},
      {name100.c_str(), {0x63A1B2C3, 0100644}, true, "1500"},  // no room: the size alone
  };
  for (const auto &c : cases) {
    Bytes data(blk::kHeaderBlockSize, 0xEE);
    char sizeText[blk::kSizeTextSize];
    // A null info pointer is how a caller asks for the size alone.
    blk::BuildHeaderBlock(data.data(), c.path, 1500, sizeText, c.withInfo ? &c.info : nullptr);
    const std::string base = blk::BaseNameOf(c.path);
    EXPECT_EQ(data, Expected(base, c.expected)) << c.path << " " << c.expected;
    const blk::HeaderFields h = blk::ReadHeaderBlock(data.data(), blk::kHeaderBlockSize);
    EXPECT_EQ(h.size, 1500);
    // "1500" is four characters, so a longer expectation means that both extra fields were written
    // and must read back unchanged.
    EXPECT_EQ(h.mtimeKnown, c.expected.size() > 4);
    if (h.mtimeKnown) {
      EXPECT_EQ(h.mtime, c.info.mtime);
      EXPECT_EQ(h.mode, c.info.mode);
    }
  }
}

// A block of zeros sent as number 0. Its checksum and its CRC are both 0, because each starts from
// 0.
TEST_F(BlockFormat, EndOfBatchBlock) {
  Bytes data(blk::kHeaderBlockSize, 0x5A);
  blk::BuildEndOfBatchBlock(data.data());
  EXPECT_EQ(data, Bytes(128, 0));
  uint8_t out[blk::kWireBlockMax];
  ASSERT_EQ(blk::BuildWireBlock(out, 0, data.data(), 128, blk::NAK), 132);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[131], 0x00);
  ASSERT_EQ(blk::BuildWireBlock(out, 0, data.data(), 128, 'C'), 133);
  EXPECT_EQ(out[131], 0x00);
  EXPECT_EQ(out[132], 0x00);
}

// The size and the octal fields of a header are read by ReadDecimal: the
// leading digits only, within the limit, folded in 32 bits.
TEST_F(BlockFormat, DecimalDigitsAtTheStart) {
  const struct {
    const char *text;
    size_t limit;
    int32_t value, count;
    bool fits;
  } cases[] = {
      {"0", SIZE_MAX, 0, 1, true},
      {"300 5 6", SIZE_MAX, 300, 3, true},
      {"12A", SIZE_MAX, 12, 2, true},
      {"", SIZE_MAX, 0, 0, true},
      {" 12", SIZE_MAX, 0, 0, true},
      {"+12", SIZE_MAX, 0, 0, true},
      {"-12", SIZE_MAX, 0, 0, true},
      {"007", SIZE_MAX, 7, 3, true},
      {"12345", 3, 123, 3, true},
      {"2147483647", SIZE_MAX, 2147483647, 10, true},
      {"2147483648", SIZE_MAX, INT32_MIN, 10, false},
      // folded in 32 bits: 2^32 + 5 reads as 5, and did not fit
      {"4294967301", SIZE_MAX, 5, 10, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const blk::DecimalDigits d = blk::ReadDecimal(c.text, c.limit);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.fits, c.fits);
  }
}

TEST_F(BlockFormat, LastBlockIsFilledWithPad) {
  Bytes data(128, 0x77);
  // The second argument is how many bytes are already valid: 92 stay and the remaining 36 become
  // pad. A full block is left alone, and a negative count pads from the first byte.
  blk::PadBlock(data.data(), 92, 128, 0x1A);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 92), Bytes(92, 0x77));
  EXPECT_EQ(Bytes(data.begin() + 92, data.end()), Bytes(36, 0x1A));

  Bytes full(128, 0x77);
  blk::PadBlock(full.data(), 128, 128, 0x1A);
  EXPECT_EQ(full, Bytes(128, 0x77));
  blk::PadBlock(full.data(), -1, 128, 0xFF);
  EXPECT_EQ(full, Bytes(128, 0xFF)) << "a failed read counts as nothing read";
}
