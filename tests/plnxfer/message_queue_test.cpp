// The message queue: five lines kept, the oldest lost first, copied out
// by PLNGETMESSAGE at most size bytes at a time, and the echo's lines.
#include <cstring>

#include "message_queue.h"
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

using PlnMessages = PlainTest;

TEST_F(PlnMessages, MessageOnEmptyQueueLeavesBufferUntouched) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 0);
  for (char c : buf) EXPECT_EQ(c, '#');
}

TEST_F(PlnMessages, SixLinesLoseTheOldestAndComeOutOldestFirst) {
  for (int i = 1; i <= 6; ++i) pln::QueueLine(("line " + std::to_string(i)).c_str());
  EXPECT_EQ(DrainLines(),
            (std::vector<std::string>{"line 2", "line 3", "line 4", "line 5", "line 6"}));
  // The ring goes on working after the wrap.
  pln::QueueLine("again");
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"again"});
}

TEST_F(PlnMessages, MessageCopiesAtMostSizeBytesAndTakesTheLineAnyway) {
  PLNABORT();  // queues "Aborting..."
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PLNGETMESSAGE(buf, 5), 1);
  EXPECT_EQ(std::string(buf, 6), "Abort#");      // five bytes, no NUL
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 0);  // the line is gone

  PLNABORT();
  EXPECT_EQ(PLNGETMESSAGE(buf, 0), 1);  // size 0 still takes the line
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 0);

  PLNABORT();
  EXPECT_EQ(PLNGETMESSAGE(nullptr, 81), 0);  // nowhere to copy: the line stays
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"Aborting..."});
}

TEST_F(PlnMessages, EightyOneByteBufferHoldsAWholeLine) {
  const std::string longest(80, 'x');
  pln::QueueLine((longest + "tail that does not fit").c_str());
  char buf[81];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), longest);
}

TEST_F(PlnMessages, EchoSkipsCrQueuesOnLfAndKeepsTheRest) {
  for (char c : std::string("ab\r\ncd")) pln::EchoChar(static_cast<uint8_t>(c));
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"ab"});
  EXPECT_EQ(Record().EchoLen, 2);
  pln::EchoChar('\n');
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"cd"});
}

TEST_F(PlnMessages, EchoQueuesEightyCharactersThenAnEmptyLineOnLf) {
  std::string text;
  for (int i = 0; i < 80; ++i) text += static_cast<char>('0' + i % 10);
  for (char c : text) pln::EchoChar(static_cast<uint8_t>(c));
  EXPECT_EQ(DrainLines(), std::vector<std::string>{text});
  pln::EchoChar('\n');
  EXPECT_EQ(DrainLines(), std::vector<std::string>{""});
}

TEST_F(PlnMessages, EchoLineEndsAtANulAndKeepsHighBytes) {
  for (uint8_t c : {uint8_t{'a'}, uint8_t{0xE9}, uint8_t{0}, uint8_t{'b'}, uint8_t{'\n'}})
    pln::EchoChar(c);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"a\xE9"});
}

}  // namespace
}  // namespace plain_test
