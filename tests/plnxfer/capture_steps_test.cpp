// Capturing text from the simulated cable into a file, on the simulated
// clock: the first-byte and idle waits (also across the wrap of the tick
// count), the end byte, CAN, the flow marks, and the failures: a line
// cut anywhere keeps every byte that came before the cut.
#include <signal.h>
#include <sys/resource.h>

#include "operation_faults.h"
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

class PlnCapture : public PlainTest {
 protected:
  // Starts a capture into path and runs it up to the wait for the first
  // byte (300 clear, 301 create).
  void StartCapture(const std::string &path, int16_t endChar, int16_t firstWait, int16_t idleWait,
                    int16_t echo = 0) {
    PLNSTARTRX(path.c_str(), endChar, firstWait, idleWait, echo);
    ASSERT_EQ(Call().to, PLN_STATE_RECV_CREATE);
    ASSERT_EQ(Call().to, PLN_STATE_RECV_WAIT_FIRST);
  }
  std::string FileText(const std::string &path) const {
    const std::vector<uint8_t> b = FileBytes(path);
    return std::string(b.begin(), b.end());
  }
};

TEST_F(PlnCapture, WaitsEndOnlyStrictlyAfterTheirLimitAlsoAcrossTheWrap) {
  // From 0xFFFFFF00 both the first wait and the idle wait span the wrap.
  for (uint32_t start : {1000u, 0xFFFFFF00u}) {
    for (bool withText : {false, true}) {
      SimCablePair cable(kEngine, kPeer, "", "", 0, start);
      const std::string path = File("wait.txt");
      PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
      StartCapture(path, 0x04, 1, 2, 1);
      const uint32_t mark = Record().MarkTime;
      if (withText) SendText(kPeer, "hi\r\nyou");
      const std::vector<Step> steps = Run(5000);
      ASSERT_EQ(steps.back().answer, 1);
      uint32_t ended = 0, lastWrite = 0;
      for (const Step &s : steps) {
        if (s.from == PLN_STATE_RECV_WRITE) lastWrite = s.tick;
        if (s.to == PLN_STATE_RECV_END && s.from != PLN_STATE_RECV_END) ended = s.tick;
      }
      if (withText) {
        // Silence counts from the write: more than 2000 ms.
        EXPECT_EQ(ended - lastWrite, 2001u) << "start " << start;
        EXPECT_EQ(FileText(path), "hi\r\nyou");
        EXPECT_EQ(DrainLines(), (std::vector<std::string>{"hi", "*** 7 bytes received", "you"}));
      } else {
        EXPECT_EQ(ended - mark, 1001u) << "start " << start;
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(FileText(path), "");
        EXPECT_EQ(DrainLines(), (std::vector<std::string>{"*** 0 bytes received", ""}));
      }
      EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
      EXPECT_EQ(Record().FileHandle, -1);
    }
  }
}

TEST_F(PlnCapture, EndByteAndCanEndTheCaptureUnstored) {
  struct Case {
    int16_t endChar;
    std::string arriving;
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {0x04, std::string("hello\x04world"), "hello", {"*** 5 bytes received"}},
      {0, std::string("ab\0cd", 5), "ab", {"*** 2 bytes received"}},  // EndChar 0 ends on a NUL
      {0x04,
       std::string("ab\x18"
                   "cd"),
       "ab",
       {"Cancelled by sender", "*** 2 bytes received"}},
      {0x18,
       std::string("ab\x18"
                   "cd"),
       "ab",
       {"*** 2 bytes received"}},  // the end byte test comes first
      {0x04, std::string("\x04"), "", {"*** 0 bytes received"}},
  };
  for (const Case &c : cases) {
    SimCablePair cable(kEngine, kPeer, "", "", 0);
    const std::string path = File("end.txt");
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
    StartCapture(path, c.endChar, 5, 5);
    SendText(kPeer, c.arriving);
    EXPECT_EQ(Call().to, PLN_STATE_RECV_CAPTURE);
    EXPECT_EQ(Call().to, PLN_STATE_RECV_END);  // within one capture step
    EXPECT_EQ(Call().to, PLN_STATE_IDLE);
    EXPECT_EQ(FileText(path), c.file);
    EXPECT_EQ(DrainLines(), c.lines);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  }
}

TEST_F(PlnCapture, ExistingFileIsTruncatedAndEveryByteValueButTheEndsPasses) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = MakeFile("old.txt", std::vector<uint8_t>(3000, 'o'));
  std::vector<uint8_t> all;
  for (int v = 0; v < 256; ++v) {
    if (v != 0x18 && v != 0x04) all.push_back(static_cast<uint8_t>(v));
  }
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  StartCapture(path, 0x04, 5, 1);
  SendBytes(kPeer, all);
  ASSERT_EQ(Run(3000).back().answer, 1);
  EXPECT_EQ(FileBytes(path), all);
}

TEST_F(PlnCapture, FlowMarksOfA1024ByteQueue) {
  // The engine's queue holds 1024 bytes; what does not fit waits on the
  // cable. XOFF goes out once 960 or more bytes wait, XON once 64 or fewer.
  struct Case {
    size_t arriving;
    int xoffStep, xonStep;  // capture step (1 = first) that sends it, 0 none
  } cases[] = {{959, 0, 0}, {960, 1, 2}, {1088, 1, 2}, {1089, 1, 3}};
  for (const Case &c : cases) {
    SimCablePair cable(kEngine, kPeer, "rxq=1024", "", 0);
    const std::string path = File("flow.txt");
    PLNINIT(kEngine, 1024, 1);
    StartCapture(path, 0x04, 5, 1);
    const std::vector<uint8_t> text = PatternBytes(c.arriving, 2);
    std::vector<uint8_t> clean;  // no end byte, no CAN in the text
    for (uint8_t b : text) clean.push_back(b == 0x04 || b == 0x18 ? uint8_t{'.'} : b);
    SendBytes(kPeer, clean);
    int captureStep = 0, xoffAt = 0, xonAt = 0;
    for (const Step &s : Run(3000)) {
      if (s.from == PLN_STATE_RECV_CAPTURE) ++captureStep;
      for (uint8_t b : s.out) {
        if (b == 0x13) {
          EXPECT_EQ(xoffAt, 0) << "second XOFF";
          xoffAt = captureStep;
        } else if (b == 0x11) {
          EXPECT_EQ(xonAt, 0) << "second XON";
          xonAt = captureStep;
        } else {
          ADD_FAILURE() << "unexpected byte " << int{b};
        }
      }
    }
    EXPECT_EQ(xoffAt, c.xoffStep) << c.arriving;
    EXPECT_EQ(xonAt, c.xonStep) << c.arriving;
    EXPECT_EQ(FileBytes(path), clean);
  }
}

TEST_F(PlnCapture, AnXonThePortRefusesGoesOutAtTheNextCheck) {
  SimCablePair cable(kEngine, kPeer, "rxq=1024", "", 0);
  const std::string path = File("flow.txt");
  PLNINIT(kEngine, 1024, 1);
  StartCapture(path, 0x04, 5, 1);
  std::vector<uint8_t> text = PatternBytes(1089, 2);
  for (uint8_t &b : text)
    if (b == 0x04 || b == 0x18) b = '.';
  SendBytes(kPeer, text);
  // The first byte put is the XOFF, the second the XON.
  portsvc::plantOperationFault(kEngine, portsvc::Operation::PutByte, 2, PORT_ERR_SYSTEM);
  std::vector<uint8_t> out;
  for (const Step &s : Run(3000)) out.insert(out.end(), s.out.begin(), s.out.end());
  EXPECT_TRUE(portsvc::operationWatch().reached);
  portsvc::clearOperationFault();
  EXPECT_EQ(out, (std::vector<uint8_t>{0x13, 0x11}));
  EXPECT_EQ(Record().FlowState, pln::kXon);
  EXPECT_EQ(FileBytes(path), text);
}

TEST_F(PlnCapture, CountAbove32767IsReportedWhole) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = File("big.txt");
  std::vector<uint8_t> text = PatternBytes(40000, 21);
  for (uint8_t &b : text) {
    if (b == 0x18 || b == 0x1A) b = '*';
  }
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 1);
  StartCapture(path, 0x1A, 5, 1);
  SendBytes(kPeer, text);
  ASSERT_EQ(Run(10000).back().answer, 1);
  EXPECT_EQ(FileBytes(path), text);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"*** 40000 bytes received"});
}

TEST_F(PlnCapture, BytesTakenBeforeALineFailureReachTheFile) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  const std::string path = File("partial.txt");
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  StartCapture(path, 0x04, 5, 5);
  SendText(kPeer, "partial");
  EXPECT_EQ(Call().to, PLN_STATE_RECV_CAPTURE);  // the bytes are in the receive queue now
  PortSimCut(kPeer);
  const Step fail = Call();
  EXPECT_EQ(fail.answer, 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE),
            PORT_ERR_HARDWARE);  // the line's code, not a disk code
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_RECV_CAPTURE);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Error=-6 (State=303)"});
  EXPECT_EQ(FileText(path), "partial");
}

TEST_F(PlnCapture, AbortKeepsTheBytesAlreadyTakenFromTheLine) {
  // An abort between the capture step and the write that follows it (or
  // the end step) still puts what was received into the file.
  struct Case {
    std::string arriving;
    int16_t heldIn;
  } cases[] = {{"abc", PLN_STATE_RECV_WRITE}, {"abc\x04", PLN_STATE_RECV_END}};
  for (const Case &c : cases) {
    SimCablePair cable(kEngine, kPeer, "", "", 0);
    const std::string path = File("aborted.txt");
    PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
    StartCapture(path, 0x04, 5, 5);
    SendText(kPeer, c.arriving);
    EXPECT_EQ(Call().to, PLN_STATE_RECV_CAPTURE);
    EXPECT_EQ(Call().to, c.heldIn);
    EXPECT_EQ(PLNABORT(), 0);
    EXPECT_EQ(Record().FileHandle, -1);
    EXPECT_EQ(FileText(path), "abc") << c.heldIn;
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"Aborting..."});
  }
}

TEST_F(PlnCapture, LineFailureWhileWaitingForTheFirstByteIsAFailure) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  StartCapture(File("none.txt"), 0x04, 5, 5);
  EXPECT_EQ(Call().to, PLN_STATE_RECV_WAIT_FIRST);
  PortSimCut(kPeer);
  EXPECT_EQ(Call().answer, 1);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_RECV_WAIT_FIRST);
}

TEST_F(PlnCapture, FileFailures) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);

  PLNSTARTRX(File("no/such/folder.txt").c_str(), 0x04, 5, 5, 0);
  EXPECT_EQ(Call().to, PLN_STATE_RECV_CREATE);
  Step open = Call();
  EXPECT_EQ(open.answer, 1);
  EXPECT_EQ(open.out, std::vector<uint8_t>(6, 0x18));
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANNOT_OPEN);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_RECV_CREATE);
  EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Cannot open file"});

  // A full disk (a file size limit of 0 makes every write of this process
  // fail, as a full disk does): the write of the write step, and the last
  // write of the end step (a failure there is reported too, not passed over
  // as a whole capture).
  struct Case {
    std::string arriving;
    int16_t failedIn;
  } cases[] = {{"abc", PLN_STATE_RECV_WRITE}, {"abc\x04", PLN_STATE_RECV_END}};
  int16_t failedHandle = -1;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  for (const Case &c : cases) {
    StartCapture(File("full.txt"), 0x04, 5, 5);
    // The file the failed capture before still held is closed by the start.
    if (failedHandle > 0) {
      EXPECT_FALSE(DescriptorOpen(failedHandle) && failedHandle != Record().FileHandle);
    }
    SendText(kPeer, c.arriving);
    const std::vector<Step> steps = Run(10);
    EXPECT_EQ(steps.back().answer, 1);
    EXPECT_EQ(steps.back().from, c.failedIn);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_DISK_IO);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), c.failedIn);
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Disk I/O error"});
    EXPECT_EQ(steps.back().out, std::vector<uint8_t>(6, 0x18));
    failedHandle = Record().FileHandle;
    EXPECT_TRUE(DescriptorOpen(failedHandle));  // kept after a failure
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);
  PLNABORT();
}

TEST_F(PlnCapture, EchoLinesAndCountComeOutInOrderAcrossTransfers) {
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  // A failed capture leaves a partial echo line; the next one continues it.
  StartCapture(File("a.txt"), 0x04, 5, 5, 1);
  SendText(kPeer, "one\ntw");
  EXPECT_EQ(Call().to, PLN_STATE_RECV_CAPTURE);
  EXPECT_EQ(Call().to, PLN_STATE_RECV_WRITE);
  EXPECT_EQ(PLNABORT(), 0);
  EXPECT_EQ(DrainLines(), (std::vector<std::string>{"one", "Aborting..."}));
  TakeBytes(kPeer);
  StartCapture(File("b.txt"), 0x04, 5, 5, 1);
  SendText(kPeer, "o\r\nthree\x04");
  EXPECT_EQ(Run(10).back().answer, 1);
  EXPECT_EQ(DrainLines(), (std::vector<std::string>{"two", "*** 8 bytes received", "three"}));
  EXPECT_EQ(FileText(File("b.txt")), "o\r\nthree");
}

TEST_F(PlnCapture, CaptureKeepsEveryByteThatCameBeforeTheCut) {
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

}  // namespace
}  // namespace plain_test
