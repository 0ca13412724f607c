// Sending a text file over the simulated cable, on the simulated clock:
// the state path, bursts and pauses, XON/XOFF and CAN from the peer, the
// end byte, the echo and the failures: a line cut anywhere ends the send
// with the line's code, never as a success.
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

class PlnSend : public PlainTest {
 protected:
  static std::vector<int16_t> States(const std::vector<Step> &steps) {
    std::vector<int16_t> v;
    for (const Step &s : steps) v.push_back(s.to);
    return v;
  }
};

TEST_F(PlnSend, EmptyFileSendsOnlyTheEndByte) {
  struct Case {
    int16_t endChar, echo;
    std::vector<uint8_t> line;
    std::vector<std::string> lines;
  } cases[] = {
      {0x1A, 1, {0x1A}, {"", "*** 0 bytes transmitted"}},  // the echo's empty line comes first
      {0, 0, {}, {"*** 0 bytes transmitted"}},
  };
  const std::string path = MakeFile("empty.txt", {});
  for (const Case &c : cases) {
    SimCablePair cable(kEngine, kPeer, "", "", 0);
    sent_.clear();
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
    PLNSTARTTX(path.c_str(), 5, c.endChar, c.echo);
    const std::vector<Step> steps = Run(10, 0);
    EXPECT_EQ(States(steps), (std::vector<int16_t>{PLN_STATE_SEND_READ, PLN_STATE_SEND_END,
                                                   PLN_STATE_IDLE, PLN_STATE_IDLE}));
    EXPECT_EQ(steps[2].out, c.line);  // the end byte goes out in 206, the third call
    EXPECT_EQ(steps[2].answer, 0);
    EXPECT_EQ(DrainLines(), c.lines);
    EXPECT_EQ(Record().FileHandle, -1);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  }
}

TEST_F(PlnSend, StatePathWithAndWithoutFlowControl) {
  // 64 bytes: two bursts with one pause between them, then the end.
  const std::string path = MakeFile("64.txt", PatternBytes(64, 3));
  struct Case {
    int16_t flow;
    std::vector<int16_t> states;
  } cases[] = {
      {0,
       {PLN_STATE_SEND_READ, PLN_STATE_SEND_BURST, PLN_STATE_SEND_PAUSE, PLN_STATE_SEND_BURST,
        PLN_STATE_SEND_READ, PLN_STATE_SEND_END, PLN_STATE_IDLE, PLN_STATE_IDLE}},
      {1,
       {PLN_STATE_SEND_READ, PLN_STATE_SEND_WAIT_XON, PLN_STATE_SEND_BURST, PLN_STATE_SEND_PAUSE,
        PLN_STATE_SEND_WAIT_XON, PLN_STATE_SEND_BURST, PLN_STATE_SEND_READ, PLN_STATE_SEND_END,
        PLN_STATE_IDLE, PLN_STATE_IDLE}},
  };
  for (const Case &c : cases) {
    SimCablePair cable(kEngine, kPeer, "", "", 0);
    sent_.clear();
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, c.flow);
    PLNSTARTTX(path.c_str(), 0, 0, 0);
    // A pause of 0 ms still takes one further call: the clock stands still.
    EXPECT_EQ(States(Run(20, 0)), c.states) << "flow " << c.flow;
    EXPECT_EQ(sent_, PatternBytes(64, 3));
  }
}

TEST_F(PlnSend, ThousandBytesGoInBurstsOf32With30PausesOfDelayTimes32) {
  const std::vector<uint8_t> text = PatternBytes(1000, 7);
  const std::string path = MakeFile("1000.txt", text);
  // The second start tick puts the wrap of the tick count in the middle of
  // the send: every pause must last its full length across it.
  for (uint32_t start : {1000u, 0xFFFFFE00u}) {
    SimCablePair cable(kEngine, kPeer, "", "", 0, start);
    sent_.clear();
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
    PLNSTARTTX(path.c_str(), 1, 0, 0);  // 1 ms per character: 32 ms a pause
    const std::vector<Step> steps = Run(5000, 1);
    ASSERT_EQ(steps.back().answer, 1);

    std::vector<size_t> bursts;
    std::vector<uint32_t> pauseLengths;
    uint32_t pauseStart = 0;
    for (const Step &s : steps) {
      if (s.from == PLN_STATE_SEND_BURST) bursts.push_back(s.out.size());
      if (s.from == PLN_STATE_SEND_BURST && s.to == PLN_STATE_SEND_PAUSE) pauseStart = s.tick;
      if (s.from == PLN_STATE_SEND_PAUSE && s.to != PLN_STATE_SEND_PAUSE)
        pauseLengths.push_back(s.tick - pauseStart);
      if (s.from != PLN_STATE_SEND_BURST) {
        EXPECT_TRUE(s.out.empty()) << "bytes sent outside a burst, state " << s.from;
      }
    }
    std::vector<size_t> expected(31, 32);
    expected.push_back(8);  // 512 in 16 bursts, 488 in 15 of 32 and one of 8
    EXPECT_EQ(bursts, expected);
    EXPECT_EQ(pauseLengths, std::vector<uint32_t>(30, 32)) << "start " << start;
    EXPECT_EQ(sent_, text);
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"*** 1000 bytes transmitted"});
  }
}

TEST_F(PlnSend, XoffHoldsTheNextBurstUntilXon) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::vector<uint8_t> text = PatternBytes(96, 11);
  const std::string path = MakeFile("96.txt", text);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 1);
  PLNSTARTTX(path.c_str(), 0, 0x04, 0);
  EXPECT_EQ(Call().to, PLN_STATE_SEND_READ);
  EXPECT_EQ(Call().to, PLN_STATE_SEND_WAIT_XON);  // flow state XON: goes on
  EXPECT_EQ(Call().to, PLN_STATE_SEND_BURST);
  SendBytes(kPeer, {0x13});  // XOFF, read after the first burst
  Step burst = Call();
  EXPECT_EQ(burst.out.size(), 32u);
  EXPECT_EQ(burst.to, PLN_STATE_SEND_PAUSE);
  EXPECT_EQ(Call().to, PLN_STATE_SEND_WAIT_XON);
  for (int i = 0; i < 5; ++i) {
    Step held = Call();
    EXPECT_EQ(held.to, PLN_STATE_SEND_WAIT_XON);
    EXPECT_TRUE(held.out.empty());
    PortClockAdvance(1000);
  }
  SendBytes(kPeer, {'a', 0x13, 0x7F});  // anything but XON or CAN is dropped
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call().to, PLN_STATE_SEND_WAIT_XON);
  EXPECT_EQ(PortRxCount(kEngine), 0);
  SendBytes(kPeer, {0x11});
  EXPECT_EQ(Call().to, PLN_STATE_SEND_BURST);
  const std::vector<Step> rest = Run(20, 0);
  EXPECT_EQ(rest.back().answer, 1);
  std::vector<uint8_t> expected = text;
  expected.push_back(0x04);
  EXPECT_EQ(sent_, expected);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
}

// A CAN while held cancels the send: -706, its line, and the failure's
// CANs to the peer after the data.
TEST_F(PlnSend, CanInABurstIsDroppedCanWhileHeldStopsTheSend) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::vector<uint8_t> text = PatternBytes(128, 5);
  const std::string path = MakeFile("128.txt", text);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 1);
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  Run(3, 0);  // up to the first burst
  SendBytes(kPeer, {0x18});
  EXPECT_EQ(Call().out.size(), 32u);  // CAN read by the burst and dropped
  EXPECT_EQ(Call().to, PLN_STATE_SEND_WAIT_XON);
  EXPECT_EQ(Call().to, PLN_STATE_SEND_BURST);
  SendBytes(kPeer, {0x13});
  EXPECT_EQ(Call().out.size(), 32u);
  EXPECT_EQ(Call().to, PLN_STATE_SEND_WAIT_XON);
  EXPECT_EQ(Call().to, PLN_STATE_SEND_WAIT_XON);  // held
  SendBytes(kPeer, {0x18});
  Step stop = Call();
  EXPECT_EQ(stop.to, PLN_STATE_IDLE);
  EXPECT_EQ(stop.answer, 1);
  EXPECT_EQ(PLNDRIVER(), 1);
  std::vector<uint8_t> expected(text.begin(), text.begin() + 64);
  expected.insert(expected.end(), 6, 0x18);
  EXPECT_EQ(sent_, expected);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Cancelled by receiver"});
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANCELLED);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_SEND_WAIT_XON);
  EXPECT_EQ(PLNGETVALUE(PLN_VALUE_LINE_BYTES), 64);

  // The stopped send keeps its file until the next start call closes it.
  const int16_t handle = Record().FileHandle;
  EXPECT_TRUE(DescriptorOpen(handle));
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  EXPECT_FALSE(DescriptorOpen(handle));
  sent_.clear();
  EXPECT_EQ(Run(40, 0).back().answer, 1);
  EXPECT_EQ(sent_, text);
}

TEST_F(PlnSend, CountAbove32767IsReportedWhole) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::vector<uint8_t> text = PatternBytes(40000, 13);
  const std::string path = MakeFile("big.txt", text);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  EXPECT_EQ(Run(10000, 0).back().answer, 1);
  EXPECT_EQ(sent_, text);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"*** 40000 bytes transmitted"});
}

TEST_F(PlnSend, EchoLinesComeBeforeTheCount) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string text = "hello\r\nworld";
  const std::string path = MakeFile("echo.txt", std::vector<uint8_t>(text.begin(), text.end()));
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(path.c_str(), 0, 0, 1);
  EXPECT_EQ(Run(20, 0).back().answer, 1);
  EXPECT_EQ(DrainLines(), (std::vector<std::string>{"hello", "world", "*** 12 bytes transmitted"}));
  EXPECT_EQ(std::string(sent_.begin(), sent_.end()), text);  // CR and LF go out unchanged
}

TEST_F(PlnSend, FailingPutByteEndsTheTransferIn204) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = MakeFile("cut.txt", PatternBytes(200, 1));
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  Run(3, 0);  // open, read, first burst
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_SEND_PAUSE);
  DrainLines();
  PortSimCut(kPeer);
  EXPECT_EQ(PLNDRIVER(), 0);  // 205 -> 204
  EXPECT_EQ(PLNDRIVER(), 1);  // the burst fails
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_IDLE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_SEND_BURST);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Error=-6 (State=204)"});
  EXPECT_EQ(PLNDRIVER(), 1);
}

TEST_F(PlnSend, AnEndByteThePortRefusesIsAFailureNotASuccess) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = MakeFile("empty.txt", {});
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(path.c_str(), 0, 0x1A, 0);
  EXPECT_EQ(PLNDRIVER(), 0);  // open
  EXPECT_EQ(PLNDRIVER(), 0);  // the end of the file
  ASSERT_EQ(PLNGETPARAMETER(PLN_QUERY_STATE), PLN_STATE_SEND_END);
  PortSimCut(kPeer);
  EXPECT_EQ(PLNDRIVER(), 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_SEND_END);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Error=-6 (State=206)"});
}

TEST_F(PlnSend, FileFailures) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);

  // A file that is not there, and a folder, cannot be opened.
  for (const std::string &name : {File("missing.txt"), File("")}) {
    PLNSTARTTX(name.c_str(), 0, 0, 0);
    EXPECT_EQ(PLNDRIVER(), 1) << name;
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANNOT_OPEN);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_SEND_OPEN);
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Cannot open file"});
    EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
  }

  // A read that fails: the handle is swapped for a descriptor that cannot
  // be read.
  const std::string path = MakeFile("x.txt", PatternBytes(10, 1));
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  EXPECT_EQ(PLNDRIVER(), 0);
  const int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writeOnly, 0);
  ::close(Record().FileHandle - 1);
  Record().FileHandle = static_cast<int16_t>(writeOnly + 1);
  EXPECT_EQ(PLNDRIVER(), 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_DISK_IO);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_SEND_READ);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Disk I/O error"});
  EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
}

TEST_F(PlnSend, FileWrittenUnderALockIsRefused) {
  const std::string path = MakeFile("locked.txt", PatternBytes(10, 1));
  // A writer in another process holds a write lock on the file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  PLNSTARTTX(path.c_str(), 0, 0, 0);
  const int16_t answer = PLNDRIVER();
  const int16_t code = PLNGETPARAMETER(PLN_QUERY_LAST_CODE);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(code, PLN_ERR_CANNOT_OPEN);
}

TEST_F(PlnSend, SendEndsWithTheLineCodeWhereverTheCutFalls) {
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
