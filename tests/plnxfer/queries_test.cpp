// PLNGETPARAMETER and PLNGETFILENAME: the answers before and after the
// start calls, and the file name copied with or without its NUL.
#include <cstring>

#include "message_queue.h"
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

using PlnQueries = PlainTest;

TEST_F(PlnQueries, FileNameCopiesWithOrWithoutItsNul) {
  PLNSTARTTX("abcdef", 0, 0, 0);
  struct Case {
    int16_t size;
    int16_t result;
    std::string copied;  // the bytes written, the NUL included when it fits
  } cases[] = {{0, 0, ""},
               {-3, 0, ""},
               {1, 1, "a"},
               {6, 6, "abcdef"},
               {7, 6, std::string("abcdef\0", 7)},
               {20, 6, std::string("abcdef\0", 7)}};
  for (const Case &c : cases) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(PLNGETFILENAME(buf, c.size), c.result) << c.size;
    EXPECT_EQ(std::string(buf, c.copied.size()), c.copied) << c.size;
    EXPECT_EQ(buf[c.copied.size()], '#') << "wrote past the copy with size " << c.size;
  }
  EXPECT_EQ(PLNGETFILENAME(nullptr, 10), 0);
}

TEST_F(PlnQueries, ParametersAndStartValues) {
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), 0);  // nothing set before PLNINIT
  PLNINIT(3, 1024, 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE + 1), -1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE - 1), -1);
  const pln::TextControl &t = Record();
  EXPECT_EQ(t.Port, 3);
  EXPECT_EQ(t.LowMark, 64);
  EXPECT_EQ(t.HighMark, 960);
  EXPECT_EQ(t.Burst, 32);
  EXPECT_EQ(t.IdleLimit, 10000);
  EXPECT_EQ(t.FileHandle, -1);

  PLNSTARTRX("in.txt", 0x104, 30, 5, 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_RECV_CLEAR);
  EXPECT_EQ(t.FirstLimit, 30000);
  EXPECT_EQ(t.IdleLimit, 5000);
  EXPECT_EQ(t.EndChar, 0x04);  // the low 8 bits
  EXPECT_EQ(t.FlowState, 0x11);

  PLNSTARTRX("in.txt", 0, 32767, -32768, 0);  // full 32-bit products
  EXPECT_EQ(t.FirstLimit, 32767000);
  EXPECT_EQ(t.IdleLimit, -32768000);

  PLNSTARTTX("out.txt", 10, 0x1A, 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_SEND_OPEN);
  EXPECT_EQ(t.PaceDelay, 320);
  EXPECT_EQ(t.EndChar, 0x1A);
  PLNSTARTTX("out.txt", 1024, 0, 0);  // kept to 16 bits
  EXPECT_EQ(t.PaceDelay, -32768);
}

}  // namespace
}  // namespace plain_test
