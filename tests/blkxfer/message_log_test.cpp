// The message log: the formatter's widths, the ring of 12 lines (which
// keeps the newest 11 unread lines when full), BLKGETMESSAGE and the debug
// levels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "finish.h"
#include "library_fixture.h"
#include "message_log.h"
#include "port_control.h"

using library_test::DrainLog;
using library_test::Format;
using MessageLog = library_test::LibraryTest;

namespace {

std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// Writes the same texts that Numbered returns for the same range, so a drained log compares
// directly with it. Level 0 lines pass at debug level 0, which the fixture sets before each test.
void WriteNumbered(int16_t port, int from, int to) {
  for (int i = from; i <= to; ++i) blk::LogLine(port, 0, "line %d", i);
}

}  // namespace

// %d, %u and %x keep the low 16 bits of their value, while %ld and %lx keep 32. The argument's own
// C++ type does not widen the result: an int64_t still prints as 16 bits under %d.
TEST(LogFormat, ConversionsHaveTheWidthsOfTheSharedTypes) {
  EXPECT_EQ(Format("%d", 0x8000), "-32768");
  EXPECT_EQ(Format("%d", 0x7FFF), "32767");
  EXPECT_EQ(Format("%d", -1), "-1");
  // 70000 - 65536 = 4464, so the upper half is dropped without a sign of it in the text.
  EXPECT_EQ(Format("%d", 70000), "4464") << "16 bits of 70000";
  EXPECT_EQ(Format("%d", int64_t{256}), "256");
  EXPECT_EQ(Format("%x", -128), "ff80");
  EXPECT_EQ(Format("%x", 0x31C3), "31c3");
  EXPECT_EQ(Format("%x", 0x12345), "2345");
  EXPECT_EQ(Format("%x", 0), "0");
  EXPECT_EQ(Format("%ld", 70000), "70000");
  EXPECT_EQ(Format("%ld", 0x80000000u), "-2147483648");
  // %ld reads the 32 bits as signed: 4000000000 - 4294967296 = -294967296.
  EXPECT_EQ(Format("%ld", uint32_t{4000000000u}), "-294967296");
  EXPECT_EQ(Format("%ld", -5), "-5");
  EXPECT_EQ(Format("%lx", 0xDEADBEEFu), "deadbeef");
  EXPECT_EQ(Format("%u", -1), "65535");
  EXPECT_EQ(Format("%c", 'C'), "C");
  EXPECT_EQ(Format("%c", 0x143), "C") << "a character is 8 bits";
  EXPECT_EQ(Format("%s", "A.TXT"), "A.TXT");
  EXPECT_EQ(Format("100%%"), "100%");
}

TEST(LogFormat, LinesOfTheLibrary) {
  EXPECT_EQ(Format("COM%d: Error %d\n", 3, BLK_ERR_RETRY_LIMIT), "COM3: Error -311\n");
  EXPECT_EQ(
      Format("%ld COM%d: Sent packet %d Size=%d NCG=%c CRC=%x", 12345u, 1, 7, 128, 'C', 0xBEEF),
      "12345 COM1: Sent packet 7 Size=128 NCG=C CRC=beef");
  // The int8_t cast turns 0x80 into -128, which widens to 16 bits with its sign, so a byte from
  // 0x80 up prints as four hex digits, not two.
  EXPECT_EQ(Format("COM%d:Packet %d expects ACK/NAK not %xH", 2, 4, static_cast<int8_t>(0x80)),
            "COM2:Packet 4 expects ACK/NAK not ff80H");
  EXPECT_EQ(Format("COM%d:blkStartTx:FileName='%s' OneKflag=%d BatchFlag=%d", 1, "a,b", 1, 0),
            "COM1:blkStartTx:FileName='a,b' OneKflag=1 BatchFlag=0");
}

TEST(LogFormat, TextsAreDataNeverFormats) {
  // A text put in by %s is not scanned again, so the percent signs in a file name come out as they
  // are and take no further arguments.
  EXPECT_EQ(Format("'%s'", "%d%s%n%x"), "'%d%s%n%x'");
  EXPECT_EQ(Format("'%s'", static_cast<const char *>(nullptr)), "'(null)'");
  EXPECT_EQ(Format("%d and %d", 1), "1 and ") << "a missing value shows as nothing";
  // There are no field widths: %5d counts as unknown and stays in the text, as does a lone % at
  // the end.
  EXPECT_EQ(Format("%q %5d %"), "%q %5d %") << "unknown conversions show as written";
  EXPECT_EQ(Format("a%cb", 0), "ab") << "a NUL character would hide the rest";
}

TEST(LogFormat, LinesAreCutAfterEightyCharacters) {
  const std::string long90(90, 'x');
  EXPECT_EQ(Format("%s", long90.c_str()), std::string(80, 'x'));
  // The cut can fall inside a converted value: 79 letters leave room for just the first digit of
  // 12345.
  EXPECT_EQ(Format("%s%d", std::string(79, 'y').c_str(), 12345), std::string(79, 'y') + "1");
  EXPECT_EQ(Format("%s", std::string(80, 'z').c_str()).size(), 80u);
}

TEST_F(MessageLog, LogKeepsLinesInOrder) {
  ASSERT_EQ(BLKACQUIRE(0, 1), 0);
  WriteNumbered(1, 1, 5);
  // The lines went to port 1, so port 0's empty log shows that the two ports do not share one.
  EXPECT_EQ(DrainLog(0), std::vector<std::string>{});
  EXPECT_EQ(DrainLog(1), Numbered(1, 5));
  char buffer[8] = "junk";
  EXPECT_EQ(BLKGETMESSAGE(1, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "") << "the buffer holds the empty text when no line waits";
}

// A full log gives up its oldest unread line: the reader always finds the
// newest 11 unread lines, oldest first.
TEST_F(MessageLog, FullLogKeepsTheNewestElevenLines) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  const struct {
    int written;
    // Above 11 lines the first one kept is written - 10: 24 lines leave 14 to 24. Each round
    // drains the log, so the next starts with no unread line but at another place in the ring.
    int firstKept;
  } cases[] = {{11, 1}, {12, 2}, {13, 3}, {24, 14}, {100, 90}};
  for (const auto &c : cases) {
    WriteNumbered(0, 1, c.written);
    EXPECT_EQ(DrainLog(0), Numbered(c.firstKept, c.written)) << c.written << " lines written";
  }
}

TEST_F(MessageLog, FullLogKeepsTheNewestLinesAfterPartialReads) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  char buffer[32];
  WriteNumbered(0, 1, 7);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(BLKGETMESSAGE(0, buffer, sizeof buffer), 1);  // 5..7 wait
  WriteNumbered(0, 8, 20);  // 16 would wait
  EXPECT_EQ(DrainLog(0), Numbered(10, 20));
}

TEST_F(MessageLog, FailureLinesSurviveUndrainedProgressLines) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  BLKDEBUG(1);
  WriteNumbered(0, 1, 10);
  blk::FinishTransfer(0, BLK_ERR_RETRY_LIMIT);  // the port is not open: the queue counts read -3
  const std::vector<std::string> lines = DrainLog(0);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[8], "COM1: Error -311\n");
  EXPECT_EQ(lines[9], "RxQue=-3 TxQue=-3\n");
  EXPECT_EQ(lines[10], "!COM1: Error -311 (Retry limit exceeded) @ State=0");
}

TEST_F(MessageLog, GetMessageBufferSizes) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  blk::LogLine(0, 0, "%s", "abcdefghij");
  blk::LogLine(0, 0, "second");
  blk::LogLine(0, 0, "third");
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  // The size counts the NUL: size 5 gives four characters and a NUL at index 4, so index 5 keeps
  // its mark. The rest of the cut line is gone; the next call moves on to "second".
  EXPECT_EQ(BLKGETMESSAGE(0, buffer, 5), 1);
  EXPECT_STREQ(buffer, "abcd") << "cut to size - 1 characters";
  EXPECT_EQ(buffer[5], '#');
  // Room for the NUL alone is enough to use up a line. "second" is taken here and cannot be read
  // again.
  EXPECT_EQ(BLKGETMESSAGE(0, buffer, 1), 1) << "size 1 takes a line";
  EXPECT_STREQ(buffer, "");
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(BLKGETMESSAGE(0, buffer, 0), 0) << "no room at all: the line stays";
  EXPECT_EQ(buffer[0], '#');
  // Neither size 0 nor an absent buffer takes a line, which is why "third" is still there for the
  // last call.
  EXPECT_EQ(BLKGETMESSAGE(0, nullptr, 16), 0);
  EXPECT_EQ(BLKGETMESSAGE(0, buffer, 16), 1);
  EXPECT_STREQ(buffer, "third");
}

TEST_F(MessageLog, GetMessageOutsideTheRange) {
  EXPECT_EQ(BLKGETMESSAGE(5, nullptr, 16), 0) << "an absent buffer answers 0 before the port check";
  char buffer[8] = "junk";
  // With no port acquired, a usable buffer gets as far as the port check, and it is emptied even
  // though the call is refused.
  EXPECT_EQ(BLKGETMESSAGE(5, buffer, sizeof buffer), BLK_ERR_PORT_RANGE);
  EXPECT_STREQ(buffer, "");
}

TEST_F(MessageLog, LinesAreWrittenFromTheirDebugLevel) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  const struct {
    int16_t debug;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {"level 0"}},
      {1, {"level 0", "level 1"}},
      {2, {"level 0", "level 1", "level 2"}},
      {3, {"level 0", "level 1", "level 2"}},
  };
  for (const auto &c : cases) {
    BLKDEBUG(c.debug);
    // A line is kept when its level is not above the debug level. Debug level 3 gives the same
    // lines as 2 because the loop writes no level above 2.
    for (int level = 0; level <= 2; ++level) blk::LogLine(0, level, "level %d", level);
    EXPECT_EQ(DrainLog(0), c.lines) << "debug level " << c.debug;
  }
}

TEST_F(MessageLog, AbortEmptiesTheLog) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  WriteNumbered(0, 1, 4);
  ASSERT_EQ(BLKABORT(0), 0);
  char buffer[16];
  // Aborting drops the unread lines and leaves none of its own at debug level 0. The port stays
  // acquired, so later lines are logged as usual.
  EXPECT_EQ(BLKGETMESSAGE(0, buffer, sizeof buffer), 0);
  WriteNumbered(0, 5, 5);
  EXPECT_EQ(DrainLog(0), Numbered(5, 5));
}
