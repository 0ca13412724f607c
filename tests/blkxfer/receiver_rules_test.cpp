// Header reading, block-number judging and the size text, without a port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "block_format.h"
#include "receiver_rules.h"

namespace blk {
namespace {

// A header block's data field made of the given bytes, zeros after them.
std::string Field(const std::string &content, size_t size = 128) {
  std::string f(size, '\0');
  f.replace(0, content.size(), content);
  return f;
}

HeaderFields Read(const std::string &field) {
  return ReadHeaderBlock(reinterpret_cast<const uint8_t *>(field.data()),
                         static_cast<int32_t>(field.size()));
}

TEST(ReceiverHeader, NameAndSize) {
  struct Case {
    std::string content;
    const char *name;
    bool sizeKnown;
    int32_t size;
  } cases[] = {
      {std::string("REPORT.TXT\0"
                   "1500",
                   15),
       "REPORT.TXT", true, 1500},
      {std::string("a\0"
                   "300 12345 644",
                   15),
       "a", true, 300},
      {std::string("a\0"
                   "12x",
                   5),
       "a", true, 12},
      {std::string("empty\0"
                   "0",
                   7),
       "empty", true, 0},
      {std::string("a\0"
                   "2147483647",
                   12),
       "a", true, 2147483647},
      // no size: a NUL, a blank or a sign right behind the name
      {std::string("a\0\0", 3), "a", false, 0},
      {std::string("a\0 12", 5), "a", false, 0},
      {std::string("a\0-12", 5), "a", false, 0},
      // too large for a signed 32-bit count
      {std::string("a\0"
                   "2147483648",
                   12),
       "a", false, 0},
      {std::string("a\0"
                   "99999999999999999999",
                   22),
       "a", false, 0},
      {std::string("\0"
                   "5",
                   2),
       "", true, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HeaderFields h = Read(Field(c.content));
    EXPECT_STREQ(h.name, c.name);
    EXPECT_EQ(h.sizeKnown, c.sizeKnown);
    if (c.sizeKnown) {
      EXPECT_EQ(h.size, c.size);
    }
  }
}

TEST(ReceiverHeader, TimeAndModeAfterTheSize) {
  struct Case {
    const char *after;  // what follows "300"
    bool mtimeKnown;
    int64_t mtime;
    bool modeKnown;
    uint32_t mode;
  } cases[] = {
      {" 14330331303 100644", true, 014330331303, true, 0100644},
      {" 14330331303 644 0 3 4000", true, 014330331303, true, 0644},  // further fields
      {" 14330331303", true, 014330331303, false, 0},
      {" 14330331303 ", true, 014330331303, false, 0},
      {" 14330331303 0", true, 014330331303, false, 0},  // no permission bit
      {" 14330331303 100000", true, 014330331303, false, 0},
      {" 14330331303 6448", true, 014330331303, false, 0},  // not octal
      {" 14330331303 x", true, 014330331303, false, 0},
      {"", false, 0, false, 0},
      {" ", false, 0, false, 0},
      {" 0 644", false, 0, false, 0},            // no time
      {" 1433033130x 644", false, 0, false, 0},  // malformed time: neither
      {" 14330331309 644", false, 0, false, 0},
      {" -5 644", false, 0, false, 0},
      {"  14330331303 644", false, 0, false, 0},            // two blanks
      {" 7777777777777777777777 644", false, 0, false, 0},  // beyond 63 bits
      {"x 14330331303 644", false, 0, false, 0},            // the size ends badly
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.after);
    HeaderFields h = Read(Field(std::string("a\0"
                                            "300",
                                            5) +
                                c.after));
    EXPECT_TRUE(h.sizeKnown);
    EXPECT_EQ(h.size, 300);
    EXPECT_EQ(h.mtimeKnown, c.mtimeKnown);
    EXPECT_EQ(h.modeKnown, c.modeKnown);
    if (c.mtimeKnown) {
      EXPECT_EQ(h.mtime, c.mtime);
    }
    if (c.modeKnown) {
      EXPECT_EQ(h.mode, c.mode);
    }
  }
  // Fields that run to the block's last byte, with no NUL behind them.
  std::string full = std::string(
      "a\0"
      "300 ",
      6);
  full += std::string(128 - full.size() - 4, '1');
  full += " 644";
  ASSERT_EQ(full.size(), 128u);
  HeaderFields h = Read(full);
  EXPECT_FALSE(h.mtimeKnown) << "more than 21 octal digits";
  std::string fits = std::string(
      "a\0"
      "300 17 644",
      12);
  h = ReadHeaderBlock(reinterpret_cast<const uint8_t *>(fits.data()), 12);
  EXPECT_TRUE(h.modeKnown);
  EXPECT_EQ(h.mode, 0644u);
}

TEST(ReceiverHeader, NothingPastTheBlockIsRead) {
  // The name's NUL is the last byte but one: one digit of size fits, and the
  // digits that follow the block's data in memory are not read.
  std::string f(128, 'n');
  f[126] = '\0';
  f += "7999";
  f[128] = '7';
  HeaderFields h = ReadHeaderBlock(reinterpret_cast<const uint8_t *>(f.data()), 127);
  EXPECT_EQ(std::strlen(h.name), 126u);
  EXPECT_FALSE(h.sizeKnown);  // the NUL is the block's last byte: no size
  f[127] = '7';
  h = ReadHeaderBlock(reinterpret_cast<const uint8_t *>(f.data()), 128);
  EXPECT_TRUE(h.sizeKnown);
  EXPECT_EQ(h.size, 7);
}

TEST(ReceiverHeader, NoNulTakesAllDataBytesAsNameAndNoSize) {
  for (size_t size : {size_t{128}, size_t{1024}}) {
    std::string f(size, 'x');
    HeaderFields h = Read(f);
    EXPECT_EQ(std::strlen(h.name), size);
    EXPECT_FALSE(h.sizeKnown);
  }
}

TEST(ReceiverHeader, NameInA1024ByteBlock) {
  std::string content(700, 'd');
  content += std::string(
      "\0"
      "4096",
      5);
  HeaderFields h = Read(Field(content, 1024));
  EXPECT_EQ(std::strlen(h.name), 700u);
  EXPECT_TRUE(h.sizeKnown);
  EXPECT_EQ(h.size, 4096);
}

TEST(ReceiverJudge, ByWhereTheReceiveStands) {
  struct Case {
    bool batch;
    int64_t packet;
    int number;
    BlockKind kind;
  } cases[] = {
      {true, 0, 0, BlockKind::kHeader},
      {true, 0, 1, BlockKind::kOutOfSync},
      {true, 0, 255, BlockKind::kOutOfSync},
      {true, 1, 1, BlockKind::kData},
      {true, 1, 0, BlockKind::kRepeatedHeader},
      {true, 1, 2, BlockKind::kOutOfSync},
      {true, 2, 1, BlockKind::kRepeatedData},
      {true, 2, 3, BlockKind::kOutOfSync},
      // past 255 only the low byte is on the wire; a count that would wrap
      // at 65536 must not turn a data block into a header
      {true, 256, 0, BlockKind::kData},
      {true, 257, 0, BlockKind::kRepeatedData},
      {true, 65536, 0, BlockKind::kData},
      {true, 65537, 0, BlockKind::kRepeatedData},
      {true, 65537, 1, BlockKind::kData},
      // single-file: block 0 is no header, and before any block is stored
      // nothing counts as a repetition
      {false, 1, 1, BlockKind::kData},
      {false, 1, 0, BlockKind::kOutOfSync},
      {false, 2, 1, BlockKind::kRepeatedData},
      {false, 2, 2, BlockKind::kData},
      {false, 256, 255, BlockKind::kRepeatedData},
      {false, 256, 0, BlockKind::kData},
      {false, 5, 3, BlockKind::kOutOfSync},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "batch " << c.batch << " packet " << c.packet << " number " << c.number);
    EXPECT_EQ(JudgeBlockNumber(c.batch, c.packet, static_cast<uint8_t>(c.number)), c.kind);
  }
}

TEST(ReceiverNames, OnlyPlainFileNamesFromAPeer) {
  EXPECT_TRUE(IsSafeBaseName("a.txt"));
  EXPECT_TRUE(IsSafeBaseName("..a"));
  EXPECT_TRUE(IsSafeBaseName("..."));
  EXPECT_TRUE(IsSafeBaseName(" x"));
  EXPECT_FALSE(IsSafeBaseName(""));
  EXPECT_FALSE(IsSafeBaseName("."));
  EXPECT_FALSE(IsSafeBaseName(".."));
  EXPECT_FALSE(IsSafeBaseName("a/b"));
  EXPECT_FALSE(IsSafeBaseName("a\\b"));
  EXPECT_FALSE(IsSafeBaseName("c:b"));
}

}  // namespace
}  // namespace blk
