// The pure wire code: check values, ZDLE escapes, headers in their three
// forms, subpackets, the ZFILE text and the frame reader's view of damage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc.h"
#include "frame_reader.h"
#include "frames.h"
#include "wire.h"
#include "zdle.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace zm;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int c : v) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// Everything the reader completes on the way through bytes.
struct Reading {
  std::vector<Got> got;
  std::vector<Header> headers;
  std::vector<Bytes> subpackets;
};

// plainRuns: in a subpacket, plain bytes go in through TakePlain, as the
// driver hands them.
Reading Read(FrameReader &reader, const Bytes &bytes, bool plainRuns = false) {
  Reading r;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (plainRuns && reader.InData()) {
      i += static_cast<size_t>(
          reader.TakePlain(bytes.data() + i, static_cast<int32_t>(bytes.size() - i)));
      if (i == bytes.size()) break;
    }
    const uint8_t c = bytes[i];
    const Got g = reader.Feed(c);
    if (g == Got::kNothing) continue;
    r.got.push_back(g);
    if (g == Got::kHeader) {
      r.headers.push_back(reader.header());
      const Frame t = reader.header().type;
      if (t == Frame::kData || t == Frame::kFile || t == Frame::kSinit) reader.ExpectData();
    }
    if (g == Got::kSubpacket)
      r.subpackets.emplace_back(reader.data(), reader.data() + reader.length());
  }
  return r;
}

TEST(ZmCrc, KnownValues) {
  const auto *digits = reinterpret_cast<const uint8_t *>("123456789");
  EXPECT_EQ(Crc16(digits, 9), 0x31C3);
  EXPECT_EQ(Crc32(digits, 9), 0xCBF43926u);
  EXPECT_EQ(Crc16(digits, 0), 0);
  EXPECT_EQ(Crc32(digits, 0), 0u);
  // A run over two halves is the run over the whole.
  EXPECT_EQ(~Crc32Run(digits + 4, 5, Crc32Run(digits, 4)), Crc32(digits, 9));
}

// The runs take eight bytes at a time: every length and start against the
// byte-at-a-time update, so that each slice table and each tail is used.
TEST(ZmCrc, RunsEqualTheByteAtATimeUpdate) {
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start)
    for (size_t n = 0; start + n <= data.size(); ++n) {
      uint16_t c16 = 0x1D0F;
      uint32_t c32 = 0x12345678u;
      for (size_t i = start; i < start + n; ++i) {
        c16 = Crc16Update(c16, data[i]);
        c32 = Crc32Update(c32, data[i]);
      }
      ASSERT_EQ(Crc16(data.data() + start, n, 0x1D0F), c16) << start << ' ' << n;
      ASSERT_EQ(Crc32Run(data.data() + start, n, 0x12345678u), c32) << start << ' ' << n;
    }
}

struct EscapeCase {
  const char *name;
  bool escCtl;
  Bytes in;
  Bytes out;
};

TEST(ZmEscaper, EveryEscapeCase) {
  const EscapeCase cases[] = {
      {"plain", false, B({'A', 0x00, 0x7F, 0xFF, 0x20}), B({'A', 0x00, 0x7F, 0xFF, 0x20})},
      {"zdle", false, B({0x18}), B({0x18, 0x58})},
      {"dle passes", false, B({0x10, 0x90}), B({0x10, 0x90})},
      {"xon", false, B({0x11}), B({0x18, 0x51})},
      {"xoff", false, B({0x13}), B({0x18, 0x53})},
      {"parity forms", false, B({0x91, 0x93, 0x98}), B({0x18, 0xD1, 0x18, 0xD3, 0x18, 0xD8})},
      {"cr alone", false, B({'x', 0x0D}), B({'x', 0x0D})},
      {"cr after @", false, B({'@', 0x0D}), B({'@', 0x18, 0x4D})},
      {"cr after @ with parity", false, B({0xC0, 0x8D}), B({0xC0, 0x18, 0xCD})},
      {"other controls pass", false, B({0x01, 0x0A, 0x1B, 0x81}), B({0x01, 0x0A, 0x1B, 0x81})},
      {"escctl: every control", true, B({0x00, 0x01, 0x0D, 0x1F, 0x80, 0x9F}),
       B({0x18, 0x40, 0x18, 0x41, 0x18, 0x4D, 0x18, 0x5F, 0x18, 0xC0, 0x18, 0xDF})},
      {"escctl: printable and DEL pass", true, B({0x20, 'z', 0x7F, 0xA0, 0xFF}),
       B({0x20, 'z', 0x7F, 0xA0, 0xFF})},
  };
  for (const EscapeCase &c : cases) {
    SCOPED_TRACE(c.name);
    Escaper e(c.escCtl);
    Bytes out;
    e.Put(out, c.in.data(), static_cast<int32_t>(c.in.size()));
    EXPECT_EQ(out, c.out);
  }
}

TEST(ZmEscaper, UnescapeTable) {
  struct Case {
    uint8_t after;
    Escaped kind;
    uint8_t value;
  };
  const Case cases[] = {
      {'h', Escaped::kEnd, 'h'},    {'i', Escaped::kEnd, 'i'},    {'j', Escaped::kEnd, 'j'},
      {'k', Escaped::kEnd, 'k'},    {'l', Escaped::kByte, 0x7F},  {'m', Escaped::kByte, 0xFF},
      {0x58, Escaped::kByte, 0x18}, {0x41, Escaped::kByte, 0x01}, {0xD1, Escaped::kByte, 0x91},
      {0x21, Escaped::kInvalid, 0}, {0x18, Escaped::kInvalid, 0}, {'n', Escaped::kInvalid, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.after));
    uint8_t v = 0;
    EXPECT_EQ(Unescape(c.after, v), c.kind);
    if (c.kind != Escaped::kInvalid) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// Every byte value, in subpackets of each end and check value, with and
// without ESCCTL, comes back whole; no escaped stream holds a raw XON,
// XOFF or (with ESCCTL) any control but the ZDLEs.
TEST(ZmSubpacket, EveryByteRoundTrips) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  all.push_back('@');
  all.push_back(0x0D);
  for (bool crc32 : {false, true}) {
    for (bool escCtl : {false, true}) {
      SCOPED_TRACE(std::string(crc32 ? "crc32" : "crc16") + (escCtl ? " escctl" : ""));
      Escaper e(escCtl);
      Bytes wire;
      AppendBinaryHeader(wire, Header::At(Frame::kData, 0x01020304), crc32, e);
      for (SubEnd end : {SubEnd::kCrcg, SubEnd::kCrcq, SubEnd::kCrce})
        AppendSubpacket(wire, all.data(), static_cast<int32_t>(all.size()), end, crc32, e);
      for (size_t i = 0; i < wire.size(); ++i) {
        const uint8_t c = wire[i] & 0x7F;
        EXPECT_FALSE(c == kXon || c == kXoff) << "raw flow control at " << i;
        if (escCtl) {
          EXPECT_TRUE(wire[i] == kZdle || c >= 0x20) << "raw control at " << i;
        }
      }
      FrameReader reader;
      const Reading r = Read(reader, wire);
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].Position(), 0x01020304u);
      EXPECT_EQ(reader.headerCrc32(), crc32);
      ASSERT_EQ(r.subpackets.size(), 3u);
      for (const Bytes &s : r.subpackets) EXPECT_EQ(s, all);
      EXPECT_FALSE(reader.InData()) << "ZCRCE ends the frame";
    }
  }
}

TEST(ZmHeaders, HexKnownBytes) {
  struct Case {
    Header h;
    const char *text;  // after "**" ZDLE 'B'
  };
  const Case cases[] = {
      {Header::At(Frame::kRqinit, 0), "00000000000000"},
      // A receiver's ZRINIT: full duplex, overlapped I/O, CRC-32.
      {Header::Flags(Frame::kRinit, kCanFdx | kCanOvio | kCanFc32), "0100000023be50"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out;
    AppendHexHeader(out, c.h);
    Bytes want = B({'*', '*', 0x18, 'B'});
    want.insert(want.end(), c.text, c.text + std::strlen(c.text));
    want.push_back(0x0D);
    want.push_back(0x8A);
    want.push_back(0x11);
    EXPECT_EQ(out, want);
  }
  // ZACK and ZFIN go without the XON.
  Bytes fin;
  AppendHexHeader(fin, Header::At(Frame::kFin, 0));
  EXPECT_NE(fin.back(), kXon);
}

TEST(ZmHeaders, ThreeFormsRoundTripAndUpperCaseHexReads) {
  const Header h = Header::At(Frame::kRpos, 0x18131190u);  // bytes that need escaping
  Escaper e;
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    Bytes out;
    if (form == 0)
      AppendHexHeader(out, h);
    else
      AppendBinaryHeader(out, h, form == 2, e);
    FrameReader reader;
    const Reading r = Read(reader, out);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].type, Frame::kRpos);
    EXPECT_EQ(r.headers[0].Position(), 0x18131190u);
  }
  const char *upper =
      "**\x18"
      "B0100000023BE50\r\n";
  FrameReader reader;
  const Reading r = Read(reader, Bytes(upper, upper + std::strlen(upper)));
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].p[kZf0], kCanFdx | kCanOvio | kCanFc32);
}

// A flipped bit anywhere in a header of any form never reads as a good
// header with other contents.
TEST(ZmHeaders, AnyFlipIsCaught) {
  const Header h = Header::At(Frame::kData, 123456);
  Escaper e;
  for (int form = 0; form < 3; ++form) {
    Bytes clean;
    if (form == 0)
      AppendHexHeader(clean, h);
    else
      AppendBinaryHeader(clean, h, form == 2, e);
    for (size_t at = 0; at < clean.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes damaged = clean;
        damaged[at] ^= static_cast<uint8_t>(1 << bit);
        FrameReader reader;
        const Reading r = Read(reader, damaged);
        for (const Header &got : r.headers) {
          EXPECT_TRUE(got.type == h.type && got.Position() == h.Position())
              << "form " << form << " byte " << at << " bit " << bit;
        }
      }
    }
  }
}

TEST(ZmSubpacket, DamageIsReported) {
  Escaper e;
  const Bytes data = {1, 2, 3, 'a', 'b', 'c', 0x18, 0x11};
  struct Case {
    const char *name;
    size_t at;  // index into the encoded subpacket
    int kind;   // 0 flip, 1 drop
  };
  Bytes clean;
  AppendSubpacket(clean, data.data(), static_cast<int32_t>(data.size()), SubEnd::kCrcw, true, e);
  for (size_t at = 0; at + 1 < clean.size(); ++at) {  // the trailing XON is no part of it
    for (int kind = 0; kind < 2; ++kind) {
      Bytes damaged = clean;
      if (kind == 0)
        damaged[at] ^= 0x04;
      else
        damaged.erase(damaged.begin() + static_cast<long>(at));
      damaged.insert(damaged.end(), 8, 'x');  // more bytes behind, as on a line
      FrameReader reader;
      reader.ExpectData();
      const Reading r = Read(reader, damaged);
      for (const Bytes &s : r.subpackets) EXPECT_EQ(s, data) << "byte " << at << " kind " << kind;
    }
  }
}

// A ZSINIT as sz -e sends it: a hex header, its CR LF XON, then the
// subpacket (the attention text, one NUL) with its CRC-16.
TEST(ZmSubpacket, AfterAHexHeader) {
  const Bytes wire =
      B({'*', '*', 0x18, 'B', '0',  '2',  '0',  '0',  '0', '0',  '0', '0',  '4',  '0',
         '0', 'c', '4',  '7', 0x0D, 0x8A, 0x11, 0x18, '@', 0x18, 'k', 0xDD, 0xCD, 0x11});
  FrameReader reader;
  const Reading r = Read(reader, wire);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].type, Frame::kSinit);
  EXPECT_EQ(r.headers[0].p[kZf0], kTescCtl);
  ASSERT_EQ(r.subpackets.size(), 1u);
  EXPECT_EQ(r.subpackets[0], B({0}));
  EXPECT_EQ(reader.end(), SubEnd::kCrcw);
}

// Plain runs taken in one go read as byte by byte: escapes, flow control
// between data bytes, both check values, damage and an overlong subpacket.
TEST(ZmReader, PlainRunsReadAsByteByByte) {
  Escaper e;
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  const Bytes big(kMaxSubpacket + 1, 'q');
  for (const bool crc32 : {true, false}) {
    Bytes wire;
    AppendBinaryHeader(wire, Header::At(Frame::kData, 0), crc32, e);
    AppendSubpacket(wire, data.data(), 1000, SubEnd::kCrcg, crc32, e);
    wire.insert(wire.begin() + 100, kXon);  // flow control inside the data
    AppendSubpacket(wire, data.data() + 1000, 2000, SubEnd::kCrcq, crc32, e);
    AppendSubpacket(wire, data.data(), 50, SubEnd::kCrcg, crc32, e);
    wire[wire.size() - 10] ^= 0x20;  // damage in the last
    AppendBinaryHeader(wire, Header::At(Frame::kData, 0), crc32, e);
    AppendSubpacket(wire, big.data(), static_cast<int32_t>(big.size()), SubEnd::kCrce, crc32, e);
    AppendBinaryHeader(wire, Header::At(Frame::kData, 0), crc32, e);
    AppendSubpacket(wire, data.data(), 10, SubEnd::kCrce, crc32, e);
    FrameReader one, runs;
    const Reading a = Read(one, wire, false);
    const Reading b = Read(runs, wire, true);
    SCOPED_TRACE(crc32 ? "CRC-32" : "CRC-16");
    EXPECT_EQ(a.got, b.got);
    EXPECT_EQ(a.subpackets, b.subpackets);
    ASSERT_EQ(a.subpackets.size(), 3u);  // the damaged and the overlong are not
    EXPECT_EQ(a.subpackets[0], Bytes(data.begin(), data.begin() + 1000));
  }
}

TEST(ZmSubpacket, OverlongIsBad) {
  Escaper e;
  Bytes big(kMaxSubpacket + 1, 'q');
  Bytes wire;
  AppendSubpacket(wire, big.data(), static_cast<int32_t>(big.size()), SubEnd::kCrce, true, e);
  FrameReader reader;
  reader.ExpectData();
  const Reading r = Read(reader, wire);
  ASSERT_FALSE(r.got.empty());
  EXPECT_EQ(r.got[0], Got::kBadSubpacket);
  EXPECT_TRUE(r.subpackets.empty());
}

TEST(ZmReader, FiveCansAbortFourDoNot) {
  FrameReader reader;
  Reading r = Read(reader, B({0x18, 0x18, 0x18, 0x18, 'A'}));
  EXPECT_TRUE(r.got.empty());
  r = Read(reader, B({'x', 0x18, 0x18, 0x18, 0x18, 0x18}));
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0], Got::kCancel);
  // In the middle of a subpacket as well.
  reader.ExpectData();
  r = Read(reader, B({'d', 'a', 0x18, 0x18, 0x18, 0x18, 0x18}));
  EXPECT_EQ(r.got.back(), Got::kCancel);
}

TEST(ZmReader, GarbageAndFlowControlBetweenFramesAreSkipped) {
  Bytes wire = B({'r', 'z', '\r', '*', 0x11, 'x', 0x13, 0x91});
  AppendHexHeader(wire, Header::At(Frame::kRqinit, 0));
  wire.push_back('*');
  AppendHexHeader(wire, Header::At(Frame::kFin, 0));
  FrameReader reader;
  const Reading r = Read(reader, wire);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1].type, Frame::kFin);
  EXPECT_EQ(r.got.size(), 2u);
}

TEST(ZmFileInfo, FormatAndParse) {
  uint8_t text[256];
  const int32_t n =
      FormatFileInfo(text, sizeof text, "data.bin", 1500, 0x63000000, 0100644, 2, 4000);
  const char want[] = "data.bin\0001500 14300000000 100644 0 2 4000";
  ASSERT_EQ(n, static_cast<int32_t>(sizeof want));
  EXPECT_EQ(std::memcmp(text, want, sizeof want), 0);

  struct Case {
    const char *name;
    std::string text;
    bool ok;
    int64_t size;
    int64_t mtime;
    uint32_t mode;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"all fields",
       "f\0"
       "10 17 644 0 1 10\0"s,
       true, 10, 15, 0644},
      {"name only", "f\0"s, true, -1, 0, 0},
      {"size only",
       "f\0"
       "99"s,
       true, 99, 0, 0},
      {"bad octal time",
       "f\0"
       "99 19 644"s,
       true, 99, 0, 0},
      {"letters in size",
       "f\0"
       "9x9 17"s,
       true, -1, 0, 0},
      {"no NUL after name", "abc"s, false, -1, 0, 0},
      {"name too long", std::string(300, 'n') + "\0"s, false, -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    const bool ok = ParseFileInfo(reinterpret_cast<const uint8_t *>(c.text.data()),
                                  static_cast<int32_t>(c.text.size()), info);
    EXPECT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_STREQ(info.name, "f");
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.mtime, c.mtime);
    EXPECT_EQ(info.mode, c.mode);
  }
}

}  // namespace
