// The status texts: the table of every code family (blk::StatusText), and
// BLKSTATUSTEXT, which copies a text out the way every text of the
// library is copied.
#include <gtest/gtest.h>

#include <cstring>

#include "blkxfer.h"
#include "portsvc.h"
#include "status.h"

namespace {

// One row of the smaller table below: a code and the exact text the call must copy out for it.
struct TextCase {
  int16_t code;
  const char *text;
};

// Looks up both the BLK_ and the PORT_ codes through the one function. No two rows share a text,
// so the test passes only while the codes of both families stay distinct. The rows are written out
// by hand: a changed text must be changed here too.
TEST(StatusTexts, EveryFamily) {
  const struct {
    int16_t code;
    const char *text;
  } cases[] = {
      {BLK_ERR_UNKNOWN, "Unknown error"},
      {BLK_ERR_FILE_SHORT, "File ended short of its announced size"},
      {BLK_ERR_CANNOT_OPEN, "Cannot open file"},
      {BLK_ERR_FILE_EMPTY, "File is empty"},
      {BLK_ERR_NO_START_CHAR, "Expected startup character (NAK or 'C') not received"},
      {BLK_ERR_BAD_START_CHAR, "Startup character was not NAK or 'C'"},
      {BLK_ERR_DISK_READ, "Disk read error"},
      {BLK_ERR_EOT_NOT_ACKED, "EOT character not ACKed"},
      {BLK_ERR_INTERNAL, "Internal error"},
      {BLK_ERR_CANCELLED, "Cancelled by other end"},
      {BLK_ERR_OUT_OF_SYNC, "Out of sync"},
      {BLK_ERR_RETRY_LIMIT, "Retry limit exceeded"},
      {BLK_ERR_BAD_PACKET_NUMBER, "Bad packet number"},
      {BLK_ERR_TIMED_OUT, "Timed out awaiting incoming character"},
      {BLK_ERR_NO_SUCH_FILE, "No such file"},
      {BLK_ERR_PORT_NOT_ACTIVE, "Port not active"},
      {BLK_ERR_PORT_RANGE, "Port range"},
      {BLK_ERR_DISK_WRITE, "Disk write error"},
      {BLK_ERR_ABORTED, "Aborted by user"},
      {BLK_ERR_NO_MEMORY, "Cannot allocate memory"},
      {BLK_ERR_SHORT_PACKET, "Short packet"},
      {PORT_NO_DATA, "No data"},
      {PORT_ERR_RANGE, "Range"},
      {PORT_ERR_ABORTED, "Aborted"},
      {PORT_ERR_SYSTEM, "Win32Error"},
      {PORT_ERR_BAD_PORT, "Bad port ID"},
      {PORT_ERR_ALREADY_OPEN, "Port already open"},
      {PORT_ERR_NOT_OPEN, "Port not open"},
      {PORT_ERR_MEMORY, "Memory"},
      {PORT_ERR_DEVICE, "Default"},
      {PORT_ERR_HARDWARE, "Hardware"},
      {PORT_ERR_BYTE_SIZE, "Byte size"},
      {PORT_ERR_BAUD, "BaudRate"},
  };
  for (const auto &c : cases) {
    // A missing text ends the test at once, while a wrong one is reported and the loop goes on.
    ASSERT_NE(blk::StatusText(c.code), nullptr) << c.code;
    EXPECT_STREQ(blk::StatusText(c.code), c.text) << c.code;
  }
  // Codes without a text answer nullptr, not the "Unknown error" that belongs to BLK_ERR_UNKNOWN
  // alone. Zero, a positive number and the lowest int16_t are among them.
  const int16_t untexted[] = {1, 0, -9, -99, -104, -299, -321, INT16_MIN};
  for (int16_t code : untexted) EXPECT_EQ(blk::StatusText(code), nullptr) << code;
}

TEST(StatusTextCall, AnswersTheTablesTexts) {
  const TextCase cases[] = {{BLK_ERR_RETRY_LIMIT, "Retry limit exceeded"},
                            {BLK_ERR_CANNOT_OPEN, "Cannot open file"},
                            {BLK_ERR_SHORT_PACKET, "Short packet"},
                            {BLK_ERR_UNKNOWN, "Unknown error"},
                            {PORT_NO_DATA, "No data"},
                            {PORT_ERR_SYSTEM, "Win32Error"},
                            {PORT_ERR_NOT_OPEN, "Port not open"},
                            {PORT_ERR_BAUD, "BaudRate"}};
  for (const TextCase &c : cases) {
    char buf[80];
    // Leaves no terminator in the buffer, so the comparison below holds only if the call writes
    // its own.
    std::memset(buf, 'x', sizeof buf);
    // The answer is the text's length without the terminator: 7 for "No data".
    EXPECT_EQ(BLKSTATUSTEXT(c.code, buf, sizeof buf), static_cast<int16_t>(std::strlen(c.text)))
        << c.code;
    EXPECT_STREQ(buf, c.text) << c.code;
  }
}

TEST(StatusTextCall, CodesWithoutTextAndShortBuffers) {
  const int16_t untexted[] = {0, 5, -9, -99, -104, -299, -321};
  for (int16_t code : untexted) {
    // Starts non-empty, so that the empty string found afterwards must come from the call.
    char buf[8] = "junk";
    EXPECT_EQ(BLKSTATUSTEXT(code, buf, sizeof buf), 0) << code;
    EXPECT_STREQ(buf, "") << code;
  }
  char small[6];
  std::memset(small, 'x', sizeof small);
  // The answer is the full length of the text, 20, not the number of characters copied. Six bytes
  // hold "Retry" and the terminator.
  EXPECT_EQ(BLKSTATUSTEXT(BLK_ERR_RETRY_LIMIT, small, sizeof small), 20);
  EXPECT_STREQ(small, "Retry");
  // With no buffer the length still comes back, whatever size is given.
  EXPECT_EQ(BLKSTATUSTEXT(BLK_ERR_RETRY_LIMIT, nullptr, 10), 20);
  char one = 'x';
  // A size of 0 leaves no room even for a terminator, so the byte must keep its 'x'.
  EXPECT_EQ(BLKSTATUSTEXT(BLK_ERR_RETRY_LIMIT, &one, 0), 20);
  EXPECT_EQ(one, 'x');
}

}  // namespace
