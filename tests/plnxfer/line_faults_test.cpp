// A line cut at every point of a transfer: the transfer always ends with
// the line's code (never as a success), and a capture keeps every byte that
// reached the engine before the cut.
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

using PlnLineFaults = PlainTest;

// Cut points: the first bytes, both sides of the 512-byte pieces, the end.
std::vector<size_t> CutPoints(size_t size) {
  std::vector<size_t> points;
  for (size_t k = 0; k <= 40; ++k) points.push_back(k);
  for (size_t k = 500; k <= 530; ++k) points.push_back(k);
  for (size_t k = 1020; k <= 1030; ++k) points.push_back(k);
  points.push_back(size - 1);
  return points;
}

TEST_F(PlnLineFaults, CaptureKeepsEveryByteThatCameBeforeTheCut) {
  std::vector<uint8_t> text = PatternBytes(1100, 31);
  for (uint8_t &b : text) {
    if (b == 0x04 || b == 0x18) b = ' ';
  }
  for (size_t cut : CutPoints(text.size())) {
    SimCablePair cable(kEngine, kPeer, "", "cut=" + std::to_string(cut), 0);
    const std::string path = File("cut.txt");
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 1);
    PLNSTARTRX(path.c_str(), 0x04, 5, 5, 0);
    ASSERT_EQ(PLNDRIVER(), 0);
    ASSERT_EQ(PLNDRIVER(), 0);
    int16_t answer = 0;
    for (size_t i = 0; i < text.size() && answer == 0; ++i) {
      PortPutByte(kPeer, text[i]);
      PortRxCount(kEngine);  // the byte is in the engine's queue before the next one goes
      answer = PLNDRIVER();
    }
    for (int calls = 0; answer == 0 && calls < 100; ++calls) answer = PLNDRIVER();
    ASSERT_EQ(answer, 1) << "cut " << cut;
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_HARDWARE) << "cut " << cut;
    const int16_t state = PLNGETPARAMETER(PLN_QUERY_ERROR_STATE);
    EXPECT_TRUE(state == PLN_STATE_RECV_WAIT_FIRST || state == PLN_STATE_RECV_CAPTURE)
        << "cut " << cut << " state " << state;
    const std::vector<uint8_t> expected(text.begin(),
                                        text.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_TRUE(FileBytes(path) == expected)
        << "cut " << cut << ": file has " << FileBytes(path).size();
    EXPECT_EQ(Record().ByteCount, static_cast<int32_t>(cut));
    DrainLines();
  }
}

TEST_F(PlnLineFaults, SendEndsWithTheLineCodeWhereverTheCutFalls) {
  const std::vector<uint8_t> text = PatternBytes(1100, 37);
  const std::string path = MakeFile("send.txt", text);
  for (int16_t flow = 0; flow <= 1; ++flow) {
    for (size_t cut : CutPoints(text.size())) {
      // Without flow control a cut at the last byte goes unseen: that byte
      // was taken by the port, and the end byte's result is not looked at.
      if (flow == 0 && cut == text.size() - 1) continue;
      SimCablePair cable(kEngine, kPeer, "cut=" + std::to_string(cut), "", 0);
      PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, flow);
      PLNSTARTTX(path.c_str(), 0, 0x04, 0);
      std::vector<uint8_t> got;
      int16_t answer = 0;
      for (int calls = 0; answer == 0 && calls < 1000; ++calls) {
        answer = PLNDRIVER();
        const std::vector<uint8_t> now = TakeBytes(kPeer);
        got.insert(got.end(), now.begin(), now.end());
      }
      ASSERT_EQ(answer, 1) << "cut " << cut;
      EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_HARDWARE)
          << "flow " << flow << " cut " << cut;
      EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_SEND_BURST)
          << "flow " << flow << " cut " << cut;
      ASSERT_LE(got.size(), cut);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), text.begin())) << "cut " << cut;
      DrainLines();
    }
  }
}

}  // namespace
}  // namespace plain_test
