// PLNSTATUSTEXT: the engine's own codes and the port service's, from one
// table, copied the way every text of the library is copied out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blkxfer.h"  // a code of the block engine has no text here
#include "plnxfer.h"
#include "portsvc.h"

namespace {

TEST(PlnStatusText, AnswersEachFamilysTexts) {
  const struct {
    int16_t code;
    const char *text;
  } cases[] = {{PLN_ERR_NOT_INITIALISED, "Engine not initialised"},
               {PLN_ERR_CANNOT_OPEN, "Cannot open file"},
               {PLN_ERR_DISK_IO, "Disk I/O error"},
               {PLN_ERR_BAD_STATE, "Internal error"},
               {PLN_ERR_CANCELLED, "Cancelled by other end"},
               {PORT_NO_DATA, "No data"},
               {PORT_ERR_SYSTEM, "Win32Error"},
               {PORT_ERR_BAD_PORT, "Bad port ID"},
               {PORT_ERR_NOT_OPEN, "Port not open"},
               {PORT_ERR_BAUD, "BaudRate"}};
  for (const auto &c : cases) {
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(PLNSTATUSTEXT(c.code, buf, sizeof buf), static_cast<int16_t>(std::strlen(c.text)))
        << c.code;
    EXPECT_STREQ(buf, c.text) << c.code;
  }
}

TEST(PlnStatusText, CodesWithoutATextGiveTheEmptyText) {
  for (int16_t code : {int16_t{0}, int16_t{-703}, int16_t{-704}, int16_t{-707}, int16_t{-699},
                       int16_t{BLK_ERR_RETRY_LIMIT}, int16_t{-9}, int16_t{-104}, int16_t{1}}) {
    char buf[8] = "x";
    EXPECT_EQ(PLNSTATUSTEXT(code, buf, sizeof buf), 0) << code;
    EXPECT_STREQ(buf, "") << code;
  }
}

TEST(PlnStatusText, ACutCopyStillAnswersTheWholeLength) {
  char small[5];
  EXPECT_EQ(PLNSTATUSTEXT(PLN_ERR_DISK_IO, small, sizeof small), 14);
  EXPECT_STREQ(small, "Disk");
  char untouched = 'u';
  EXPECT_EQ(PLNSTATUSTEXT(PLN_ERR_DISK_IO, &untouched, 0), 14);
  EXPECT_EQ(untouched, 'u');
  EXPECT_EQ(PLNSTATUSTEXT(PLN_ERR_DISK_IO, nullptr, 10), 14);
}

}  // namespace
