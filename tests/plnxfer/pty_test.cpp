// End to end over a pseudo-terminal: the engine opens the pty slave with
// PortOpen, as it would a serial line, and the test works the master end as
// the other side. Everything runs in this one thread, so the test decides
// what the far side does between two driver calls; every loop has a hard
// limit on the real clock.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "plain_fixture.h"
#include "pty_pair.h"

namespace plain_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(20);

// The far side of the line: the master of a raw pty, read and written
// without waiting. The pair keeps its slave open too, so the line never
// reads as hung up while the engine's port is closed.
class FarEnd {
 public:
  FarEnd() {
    if (pty_.ok()) ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
  }
  bool ok() const { return pty_.ok(); }
  const std::string &path() const { return pty_.path(); }

  // Appends what the master can read now.
  void Read(std::vector<uint8_t> &into) const {
    uint8_t buf[4096];
    for (ssize_t r; (r = ::read(pty_.master(), buf, sizeof buf)) > 0;)
      into.insert(into.end(), buf, buf + r);
  }
  // Writes from bytes[at] on what the master takes now; moves at.
  void Write(const std::vector<uint8_t> &bytes, size_t &at) const {
    while (at < bytes.size()) {
      const ssize_t w = ::write(pty_.master(), bytes.data() + at, bytes.size() - at);
      if (w <= 0) return;
      at += static_cast<size_t>(w);
    }
  }
  void Put(uint8_t byte) const {
    size_t at = 0;
    const std::vector<uint8_t> one{byte};
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (at == 0 && Clock::now() < until) Write(one, at);
  }

 private:
  PtyPair pty_{PtyMode::kRaw};
};

class PlnPty : public PlainTest {
 protected:
  void SetUp() override {
    PlainTest::SetUp();
    ASSERT_TRUE(pty_.ok()) << "no pty";
    ASSERT_EQ(PortOpen(kEngine, pty_.path().c_str(), 115200), 0) << pty_.path();
  }
  void TearDown() override {
    PortClose(kEngine);
    PortClockReal();
    PlainTest::TearDown();
  }
  FarEnd pty_;
};

TEST_F(PlnPty, TextFileReachesAReaderThatHoldsItWithXoffWhole) {
  const std::vector<uint8_t> text =
      PatternBytes(20000, 17);  // every byte value, XON and XOFF included
  const std::string path = MakeFile("send.txt", text);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 1);
  PLNSTARTTX(path.c_str(), 0, 0x1A, 0);

  std::vector<uint8_t> got;
  size_t nextHold = 4000;
  bool holding = false;
  int xoffsSent = 0, holdsSeen = 0;
  bool heldBefore = false;
  int32_t countAtHold = -1;
  const auto until = Clock::now() + kLimit;
  int16_t answer = 0;
  while (Clock::now() < until) {
    answer = PLNDRIVER();
    if (answer != 0) break;
    pty_.Read(got);
    const pln::TextControl &t = Record();
    const bool held = t.State == PLN_STATE_SEND_WAIT_XON && t.FlowState == 0x13;
    if (held && !heldBefore) {
      ++holdsSeen;
      countAtHold = t.ByteCount;
    }
    if (held) {
      EXPECT_EQ(t.ByteCount, countAtHold) << "bytes handed to the port while held";
    }
    heldBefore = held;
    if (!holding && nextHold < text.size() && t.ByteCount >= static_cast<int32_t>(nextHold)) {
      // XOFF, and the test waits until it is in the sender's receive queue,
      // so that the sender meets it while it still has text to send.
      pty_.Put(0x13);
      const auto arrive = Clock::now() + std::chrono::seconds(5);
      while (PortRxCount(kEngine) < 1 && Clock::now() < arrive) {
      }
      holding = true;
      ++xoffsSent;
      nextHold += 4000;
    } else if (holding && held && PortTxCount(kEngine) == 0 &&
               got.size() == static_cast<size_t>(t.ByteCount)) {
      // Everything sent before the hold has arrived and nothing more comes:
      // a stray byte is dropped, then XON lets the sender go on.
      pty_.Put('z');
      pty_.Put(0x11);
      holding = false;
    }
  }
  const auto drainUntil = Clock::now() + std::chrono::seconds(5);
  while (got.size() < text.size() + 1 && Clock::now() < drainUntil) {
    PortTxCount(kEngine);  // lets the port move what it still holds
    pty_.Read(got);
  }
  ASSERT_EQ(answer, 1) << "send did not end in time";
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  EXPECT_EQ(xoffsSent, 4);
  EXPECT_EQ(holdsSeen, xoffsSent);
  std::vector<uint8_t> expected = text;
  expected.push_back(0x1A);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the text arrived changed";
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"*** 20000 bytes transmitted"});
}

TEST_F(PlnPty, TextWrittenIntoThePtyIsCapturedUntilEndByteCanOrSilence) {
  std::vector<uint8_t> text = PatternBytes(20000, 23);
  for (uint8_t &b : text) {
    if (b == 0x04 || b == 0x18) b = '\n';
  }
  struct Case {
    const char *name;
    std::vector<uint8_t> tail;  // what follows the text
    std::vector<std::string> lines;
  } cases[] = {
      {"end byte", {0x04, 'x', 'y'}, {"*** 20000 bytes received"}},
      {"CAN", {0x18, 'x'}, {"Cancelled by sender", "*** 20000 bytes received"}},
      {"silence", {}, {"*** 20000 bytes received"}},
  };
  for (const Case &c : cases) {
    // The waits run on the simulated clock; it moves only once the whole
    // text has been captured, so the kernel's pace cannot end the capture.
    PortClockSimulate(5000);
    const std::string path = File("capture.txt");
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
    PLNSTARTRX(path.c_str(), 0x04, 10, 1, 0);
    ASSERT_EQ(PLNDRIVER(), 0);  // 300 clears the queue: writing starts after it
    std::vector<uint8_t> stream = text;
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    size_t at = 0;
    const auto until = Clock::now() + kLimit;
    int16_t answer = 0;
    uint32_t silentMs = 0;
    while (Clock::now() < until) {
      pty_.Write(stream, at);
      answer = PLNDRIVER();
      if (answer != 0) break;
      if (at == stream.size() && Record().ByteCount == static_cast<int32_t>(text.size())) {
        PortClockAdvance(1);
        ++silentMs;
      }
    }
    ASSERT_EQ(answer, 1) << c.name << ": capture did not end in time";
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0) << c.name;
    EXPECT_EQ(FileBytes(path) == text, true) << c.name << ": the file differs from the text";
    EXPECT_EQ(DrainLines(), c.lines) << c.name;
    if (c.tail.empty()) {
      EXPECT_GT(silentMs, 1000u) << "ended before the idle wait was over";
    }
    // What followed the end is left on the line.
    PortRxClear(kEngine);
    PortClockReal();
  }
}

}  // namespace
}  // namespace plain_test
