// The library's options and values: the line-end map and the line delay of
// a send, a capture with no end byte, five CANs in a row stopping a send
// under flow control, the byte counts and how each transfer ended.
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

class PlnOptions : public PlainTest {
 protected:
  // Runs a send of text to its end on a fresh cable; answers what the
  // peer took.
  std::vector<uint8_t> SendAll(const std::string &text, int16_t flow = 0) {
    SimCablePair cable(kEngine, kPeer, "", "", 0);
    sent_.clear();
    const std::string path = MakeFile("t.txt", std::vector<uint8_t>(text.begin(), text.end()));
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, flow);
    PLNSTARTTX(path.c_str(), 0, 0, 0);
    EXPECT_EQ(Run(2000).back().answer, 1);
    return sent_;
  }
  static std::string Text(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }
};

TEST_F(PlnOptions, LineEndsGoOutAsTheMapSays) {
  const std::string text = "a\nb\r\nc\r";
  const struct {
    int16_t map;
    std::string line;
  } cases[] = {
      {0, "a\nb\r\nc\r"},
      {PLN_MAP_LF_TO_CRLF, "a\r\nb\r\r\nc\r"},
      {PLN_MAP_LF_TO_CR, "a\rb\r\rc\r"},
      {PLN_MAP_DROP_LF, "ab\rc\r"},
      {PLN_MAP_CR_TO_LF, "a\nb\n\nc\n"},
      {PLN_MAP_CR_TO_CRLF, "a\nb\r\n\nc\r\n"},
      {PLN_MAP_DROP_CR, "a\nb\nc"},
      {PLN_MAP_DROP_CR | PLN_MAP_LF_TO_CRLF, "a\r\nb\r\nc"},  // any line end becomes CR LF
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.map);
    ASSERT_EQ(PLNSETOPTION(PLN_OPT_SEND_MAP, c.map), c.map);
    EXPECT_EQ(Text(SendAll(text)), c.line);
    EXPECT_EQ(PLNGETVALUE(PLN_VALUE_LINE_BYTES), static_cast<int32_t>(c.line.size()));
    EXPECT_EQ(PLNGETVALUE(PLN_VALUE_FILE_BYTES), static_cast<int32_t>(text.size()));
    EXPECT_EQ(PLNGETVALUE(PLN_VALUE_END_REASON), PLN_END_FILE);
    const std::vector<std::string> lines = DrainLines();
    EXPECT_EQ(lines.back(), "*** " + std::to_string(c.line.size()) + " bytes transmitted");
  }
  // Two ways for one byte, or a bit no map has, are refused; the map stays.
  const int bads[] = {PLN_MAP_LF_TO_CR | PLN_MAP_LF_TO_CRLF, PLN_MAP_DROP_CR | PLN_MAP_CR_TO_LF,
                      0x40, -1};
  for (int bad : bads)
    EXPECT_EQ(PLNSETOPTION(PLN_OPT_SEND_MAP, static_cast<int16_t>(bad)), PORT_ERR_RANGE) << bad;
  EXPECT_EQ(Text(SendAll("x\n")), "x\r\n");
  EXPECT_EQ(PLNSETOPTION(99, 0), -1);
}

TEST_F(PlnOptions, LineDelayPausesAfterEachLineEnd) {
  // 40 bytes per line: every line end falls inside a burst, and the last
  // one at the end of the file's piece.
  std::string text;
  for (int i = 0; i < 3; ++i) text += std::string(39, static_cast<char>('a' + i)) + "\n";
  ASSERT_EQ(PLNSETOPTION(PLN_OPT_LINE_DELAY, 50), 50);
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = MakeFile("lines.txt", std::vector<uint8_t>(text.begin(), text.end()));
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  std::vector<uint32_t> lineEnds, nextLine;  // ticks of each LF and of the byte after it
  bool afterLf = false;
  for (const Step &s : Run(2000)) {
    for (uint8_t b : s.out) {
      if (afterLf) nextLine.push_back(s.tick);
      afterLf = b == '\n';
      if (afterLf) lineEnds.push_back(s.tick);
    }
  }
  EXPECT_EQ(Text(sent_), text);
  ASSERT_EQ(lineEnds.size(), 3u);
  ASSERT_EQ(nextLine.size(), 2u);
  for (size_t i = 0; i < nextLine.size(); ++i) EXPECT_GE(nextLine[i] - lineEnds[i], 50u) << i;
  EXPECT_EQ(PLNGETVALUE(PLN_VALUE_END_REASON), PLN_END_FILE);
  EXPECT_EQ(PLNSETOPTION(PLN_OPT_LINE_DELAY, -1), PORT_ERR_RANGE);
}

TEST_F(PlnOptions, FiveCansInARowStopASendUnderFlowControl) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = MakeFile("can.txt", PatternBytes(2000, 5));
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 1);
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  Run(3, 0);  // up to the first burst
  // Four, another byte, then four more: each burst reads one, none stops.
  const uint8_t run[] = {0x18, 0x18, 0x18, 0x18, 'x', 0x18, 0x18, 0x18, 0x18};
  for (uint8_t b : run) {
    SendBytes(kPeer, {b});
    while (Call().from != PLN_STATE_SEND_BURST) {
    }
  }
  EXPECT_NE(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  SendBytes(kPeer, {0x18});
  while (Call().from != PLN_STATE_SEND_BURST) {
  }
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANCELLED);
  EXPECT_EQ(PLNGETVALUE(PLN_VALUE_END_REASON), PLN_END_CAN);
  // The data, then the six CANs that answer the cancel.
  EXPECT_EQ(PLNGETVALUE(PLN_VALUE_LINE_BYTES), 10 * 32);
  ASSERT_EQ(sent_.size(), 10u * 32u + 6u);
  EXPECT_EQ(std::vector<uint8_t>(sent_.end() - 6, sent_.end()), std::vector<uint8_t>(6, 0x18));
}

TEST_F(PlnOptions, CaptureWithoutAnEndByteAndHowEachCaptureEnded) {
  struct Case {
    int16_t captureEnd;
    std::string arriving;  // empty: nothing comes
    bool abort;
    std::string file;
    int32_t reason;
  } cases[] = {
      {1, std::string("ab\0cd", 5), false, "ab", PLN_END_END_BYTE},
      {0, std::string("ab\0cd", 5), false, std::string("ab\0cd", 5), PLN_END_SILENCE},
      {0,
       "ab\x18"
       "cd",
       false, "ab", PLN_END_CAN},
      {0, "", false, "", PLN_END_NO_DATA},
      {0, "abc", true, "abc", PLN_END_ABORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    SimCablePair cable(kEngine, kPeer, "", "", 0);
    ASSERT_EQ(PLNSETOPTION(PLN_OPT_CAPTURE_END, c.captureEnd), c.captureEnd);
    const std::string path = File("cap.txt");
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
    PLNSTARTRX(path.c_str(), 0, 1, 1, 0);
    EXPECT_EQ(PLNGETVALUE(PLN_VALUE_END_REASON), PLN_END_NONE);
    ASSERT_EQ(Call().to, PLN_STATE_RECV_CREATE);
    ASSERT_EQ(Call().to, PLN_STATE_RECV_WAIT_FIRST);
    SendText(kPeer, c.arriving);
    if (c.abort) {
      ASSERT_EQ(Call().to, PLN_STATE_RECV_CAPTURE);
      ASSERT_EQ(Call().to, PLN_STATE_RECV_WRITE);  // taken, not yet written
      PLNABORT();
    } else {
      EXPECT_EQ(Run(5000).back().answer, 1);
    }
    const std::vector<uint8_t> got = FileBytes(path);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.file);
    EXPECT_EQ(PLNGETVALUE(PLN_VALUE_FILE_BYTES), static_cast<int32_t>(c.file.size()));
    EXPECT_EQ(PLNGETVALUE(PLN_VALUE_LINE_BYTES), static_cast<int32_t>(c.file.size()));
    EXPECT_EQ(PLNGETVALUE(PLN_VALUE_END_REASON), c.reason);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  }
  EXPECT_EQ(PLNSETOPTION(PLN_OPT_CAPTURE_END, 2), PORT_ERR_RANGE);
  EXPECT_EQ(PLNGETVALUE(7), -1);
}

TEST_F(PlnOptions, AFailureIsTheEndReasonToo) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(File("missing.txt").c_str(), 0, 0, 0);
  EXPECT_EQ(Run(5).back().answer, 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANNOT_OPEN);
  EXPECT_EQ(PLNGETVALUE(PLN_VALUE_END_REASON), PLN_END_FAILED);
}

}  // namespace
}  // namespace plain_test
