// The entry points around the driver: set-up, queries, the message queue,
// the echo, abort, and the driver's refusals before PLNINIT and on a state
// it does not serve.
#include <cstring>

#include "message_queue.h"
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

using PlnEntry = PlainTest;

// The '#' fill makes any write show, even a lone NUL.
TEST_F(PlnEntry, MessageOnEmptyQueueLeavesBufferUntouched) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 0);
  for (char c : buf) EXPECT_EQ(c, '#');
}

TEST_F(PlnEntry, SixLinesLoseTheOldestAndComeOutOldestFirst) {
  for (int i = 1; i <= 6; ++i) pln::QueueLine(("line " + std::to_string(i)).c_str());
  EXPECT_EQ(DrainLines(),
            (std::vector<std::string>{"line 2", "line 3", "line 4", "line 5", "line 6"}));
  // The ring goes on working after the wrap.
  pln::QueueLine("again");
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"again"});
}

// The size limits the copy but not the taking: a short or zero size still uses up the line, and
// the rest of its text is lost.
TEST_F(PlnEntry, MessageCopiesAtMostSizeBytesAndTakesTheLineAnyway) {
  PLNABORT();  // queues "Aborting..."
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PLNGETMESSAGE(buf, 5), 1);
  // The explicit length of 6 takes in the first byte after the copy; with no NUL written, buf
  // cannot be read as a C string here.
  EXPECT_EQ(std::string(buf, 6), "Abort#");      // five bytes, no NUL
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 0);  // the line is gone

  PLNABORT();
  EXPECT_EQ(PLNGETMESSAGE(buf, 0), 1);  // size 0 still takes the line
  // buf still starts with "Abort" from the copy above, so index 5 is the first place where a fresh
  // copy of "Aborting..." would show, as 'i'.
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 0);

  PLNABORT();
  EXPECT_EQ(PLNGETMESSAGE(nullptr, 81), 0);  // nowhere to copy: the line stays
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"Aborting..."});
}

// A line is cut to 80 characters when queued, so 81 bytes always have room for the text and its
// NUL.
TEST_F(PlnEntry, EightyOneByteBufferHoldsAWholeLine) {
  const std::string longest(80, 'x');
  pln::QueueLine((longest + "tail that does not fit").c_str());
  char buf[81];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PLNGETMESSAGE(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), longest);
}

// The result counts characters without the NUL. Size 6 takes the whole name but leaves no room for
// the NUL, size 7 adds it, and both answer 6.
TEST_F(PlnEntry, FileNameCopiesWithOrWithoutItsNul) {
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
    // The first byte past the expected copy must keep its fill; with size 20 this also shows that
    // the rest of the buffer is not padded.
    EXPECT_EQ(buf[c.copied.size()], '#') << "wrote past the copy with size " << c.size;
  }
  EXPECT_EQ(PLNGETFILENAME(nullptr, 10), 0);
}

TEST_F(PlnEntry, EchoSkipsCrQueuesOnLfAndKeepsTheRest) {
  for (char c : std::string("ab\r\ncd")) pln::EchoChar(static_cast<uint8_t>(c));
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"ab"});
  // "cd" has had no LF yet, so its two characters stay in the record until one arrives.
  EXPECT_EQ(Record().EchoLen, 2);
  pln::EchoChar('\n');
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"cd"});
}

// The 80th character queues the line at once, without waiting for an LF. The LF that follows then
// ends a new line with nothing in it, which is queued as an empty one.
TEST_F(PlnEntry, EchoQueuesEightyCharactersThenAnEmptyLineOnLf) {
  std::string text;
  for (int i = 0; i < 80; ++i) text += static_cast<char>('0' + i % 10);
  for (char c : text) pln::EchoChar(static_cast<uint8_t>(c));
  EXPECT_EQ(DrainLines(), std::vector<std::string>{text});
  pln::EchoChar('\n');
  EXPECT_EQ(DrainLines(), std::vector<std::string>{""});
}

// 0xE9 passes unchanged, but 'b' after the NUL never comes out, because the queued line is read as
// C text.
TEST_F(PlnEntry, EchoLineEndsAtANulAndKeepsHighBytes) {
  for (uint8_t c : {uint8_t{'a'}, uint8_t{0xE9}, uint8_t{0}, uint8_t{'b'}, uint8_t{'\n'}})
    pln::EchoChar(c);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"a\xE9"});
}

TEST_F(PlnEntry, ParametersAndStartValues) {
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), 0);  // nothing set before PLNINIT
  PLNINIT(3, 1024, 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE + 1), -1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE - 1), -1);
  // t is a reference to the live record, so the checks below see what each later start call
  // changes.
  const pln::TextControl &t = Record();
  EXPECT_EQ(t.Port, 3);
  // With a queue of 1024 the marks lie 64 bytes from either end: 64 and 1024 - 64 = 960.
  EXPECT_EQ(t.LowMark, 64);
  EXPECT_EQ(t.HighMark, 960);
  EXPECT_EQ(t.Burst, 32);
  EXPECT_EQ(t.IdleLimit, 10000);
  EXPECT_EQ(t.FileHandle, -1);

  // The waits are given in seconds and kept in milliseconds, so 30 becomes 30000 and 5 replaces
  // the 10000 set by PLNINIT.
  PLNSTARTRX("in.txt", 0x104, 30, 5, 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_RECV_CLEAR);
  EXPECT_EQ(t.FirstLimit, 30000);
  EXPECT_EQ(t.IdleLimit, 5000);
  EXPECT_EQ(t.EndChar, 0x04);  // the low 8 bits
  EXPECT_EQ(t.FlowState, 0x11);

  // 32767 * 1000 does not fit in 16 bits, so a product cut to that width would fail here; a
  // negative wait is kept negative.
  PLNSTARTRX("in.txt", 0, 32767, -32768, 0);  // full 32-bit products
  EXPECT_EQ(t.FirstLimit, 32767000);
  EXPECT_EQ(t.IdleLimit, -32768000);

  PLNSTARTTX("out.txt", 10, 0x1A, 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_SEND_OPEN);
  // Each unit of pace counts 32, so 10 gives 320.
  EXPECT_EQ(t.PaceDelay, 320);
  EXPECT_EQ(t.EndChar, 0x1A);
  // 1024 * 32 is 32768, one more than a signed 16-bit value holds, and it wraps to -32768.
  PLNSTARTTX("out.txt", 1024, 0, 0);  // kept to 16 bits
  EXPECT_EQ(t.PaceDelay, -32768);
}

TEST_F(PlnEntry, NameOf1023CharactersIsTakenLongerIsRefusedWithoutCutting) {
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  const std::string longest(1023, 'n');
  PLNSTARTRX(longest.c_str(), 0, 1, 1, 0);
  // Larger than the longest name, so the buffer never limits the answers below.
  std::vector<char> buf(1100, '#');
  EXPECT_EQ(PLNGETFILENAME(buf.data(), static_cast<int16_t>(buf.size())), 1023);
  EXPECT_EQ(std::string(buf.data()), longest);

  // One more character: no cut name is ever opened or created. The next
  // driver call ends the transfer with -701, in both directions.
  // A name whose first 1023 characters name another file: .../cut.txt
  std::string tooLong = File("");
  while (tooLong.size() + 2 + 8 <= 1024) tooLong += "./";
  while (tooLong.size() + 8 < 1024) tooLong += "/";
  // The padding stops at 1016 characters and these eight make 1024. Cut to 1023, the path would
  // end in "cut.txt", which is the file a cutting version would touch.
  tooLong += "cut.txtX";
  ASSERT_EQ(tooLong.size(), 1024u);
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  for (int direction = 0; direction < 2; ++direction) {
    if (direction == 0) {
      PLNSTARTRX(tooLong.c_str(), 0, 1, 1, 0);
    } else {
      PLNSTARTTX(tooLong.c_str(), 0, 0, 0);
    }
    // A refused name is not kept even in part, so the stored name reads as empty.
    EXPECT_EQ(PLNGETFILENAME(buf.data(), static_cast<int16_t>(buf.size())), 0);
    EXPECT_EQ(PLNDRIVER(), 1);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANNOT_OPEN);
    // The failure is reported from the first state of each direction, before the receive side gets
    // to its create step.
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE),
              direction == 0 ? PLN_STATE_RECV_CLEAR : PLN_STATE_SEND_OPEN);
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Cannot open file"});
    EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
  }
  EXPECT_FALSE(std::filesystem::exists(File("cut.txt")));
  EXPECT_FALSE(std::filesystem::exists(File("cut.txtX")));
}

TEST_F(PlnEntry, DriverBeforeInitFailsWithoutTouchingAnyPort) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  SendText(kPeer, "waiting");  // must stay in port 0's receive queue
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(PLNDRIVER(), 1);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_NOT_INITIALISED);
    // The first failure leaves the state idle, so the second call reports idle as the state it
    // failed in while the code stays the same.
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE),
              call == 0 ? PLN_STATE_UNINITIALISED : PLN_STATE_IDLE);
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Error=-700 (State=0)"});
  }
  EXPECT_EQ(PortRxCount(kEngine), 7);
  EXPECT_TRUE(TakeBytes(kPeer).empty());
  // PLNABORT before PLNINIT keeps its hands off the port too.
  EXPECT_EQ(PLNABORT(), 0);
  // All seven bytes of "waiting" are still queued, so neither the driver nor the abort cleared the
  // port.
  EXPECT_EQ(PortRxCount(kEngine), 7);
  EXPECT_TRUE(TakeBytes(kPeer).empty());
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"Aborting..."});
}

TEST_F(PlnEntry, AbortWhileIdleQueuesSendsCanAndClears) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  SendText(kPeer, "stale");
  // Proves the five bytes had arrived before the abort, so the count of 0 afterwards comes from
  // clearing the queue.
  ASSERT_EQ(PortRxCount(kEngine), 5);
  EXPECT_EQ(PLNABORT(), 0);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"Aborting..."});
  EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
  EXPECT_EQ(PortRxCount(kEngine), 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
}

TEST_F(PlnEntry, AbortClosesTheFileAndClearsTheFailure) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTRX(File("cap.txt").c_str(), 0, 1, 1, 0);
  EXPECT_EQ(PLNDRIVER(), 0);  // 300
  EXPECT_EQ(PLNDRIVER(), 0);  // 301 creates
  // Saved now because the abort sets the record's handle to -1, and the descriptor itself still
  // has to be checked after that.
  const int16_t handle = Record().FileHandle;
  ASSERT_TRUE(DescriptorOpen(handle));
  PortSimCut(kPeer);
  EXPECT_EQ(PLNDRIVER(), 1);  // 302 fails on the cut line
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_TRUE(DescriptorOpen(handle));  // a failure leaves the file open
  EXPECT_EQ(PLNABORT(), 0);
  EXPECT_FALSE(DescriptorOpen(handle));
  EXPECT_EQ(Record().FileHandle, -1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), 0);
}

// With no port open, the clear and create steps still answer 0, so the file exists by the time the
// wait for the first byte reports the failure.
TEST_F(PlnEntry, InitClosesAFileThatAFailedTransferHeld) {
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);  // no port open: every operation fails
  PLNSTARTRX(File("cap.txt").c_str(), 0, 1, 1, 0);
  EXPECT_EQ(PLNDRIVER(), 0);
  EXPECT_EQ(PLNDRIVER(), 0);
  const int16_t handle = Record().FileHandle;
  EXPECT_EQ(PLNDRIVER(), 1);  // "Port not open"
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_NOT_OPEN);
  // Without this the check after PLNINIT would prove nothing, as a file already closed would pass
  // it too.
  ASSERT_TRUE(DescriptorOpen(handle));
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  EXPECT_FALSE(DescriptorOpen(handle));
  // PLNINIT clears the last code but keeps the error state, whereas PLNABORT sets both to 0.
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_RECV_WAIT_FIRST);  // kept by PLNINIT
}

TEST_F(PlnEntry, BadStateQueuesItsLineThenFails) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  const int16_t unserved = PLN_STATE_SEND_OPEN + 1;  // the gap before PLN_STATE_SEND_READ
  // Written straight into the record to put the driver in state 201, between the open and read
  // steps.
  Record().State = unserved;
  EXPECT_EQ(PLNDRIVER(), 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_BAD_STATE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), unserved);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  // The line naming the state comes first and keeps its trailing newline as part of the text; the
  // usual failure line follows.
  EXPECT_EQ(DrainLines(), (std::vector<std::string>{"INTERNAL ERROR: Bad state = 201\n",
                                                    "plnDriver: Error=-705 (State=201)"}));
  EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
  // An answer of 1 means there is nothing left to drive.
  EXPECT_EQ(PLNDRIVER(), 1);  // idle now
}

}  // namespace
}  // namespace plain_test
