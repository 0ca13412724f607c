// Every fault point of a plain-text send and of a capture, one run each, on
// a simulated cable whose far end the test plays (holding the send once
// with XOFF; sending the capture's text in pieces, honouring XON/XOFF, then
// the end byte). In run k the k-th call of one kind fails:
//
// - the engine's k-th port operation answers PORT_ERR_SYSTEM once, or the
//   line goes away for good at it (PORT_ERR_HARDWARE);
// - the engine's k-th file call meets each file fault that fits it
//   (EACCES, ENOSPC, EIO, a short read or write, a lock held, no locks).
//
// k runs from 1 until a run completes without reaching its fault. Every
// run ends as documented: with the code of the failed call where the
// engine acts on its answer (-701 and -702 for file faults), completely
// where it passes the answer over or the fault changes nothing (a short
// read or write, a failed close); a capture's file is a prefix of the text
// (all of it on success), a send's far end got a prefix of the file and,
// on success, all of it and the end byte; after PLNABORT no descriptor is
// left behind.
#include <gtest/gtest.h>
#include <plnxfer.h>
#include <portsvc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faulty_file_calls.h"
#include "open_descriptors.h"
#include "operation_faults.h"
#include "test_files.h"
#include "text_control.h"

namespace {

using Bytes = std::vector<uint8_t>;
using portsvc::Operation;
using xfer_test::FaultyFileCalls;
using xfer_test::FileCall;
using xfer_test::FileFault;

constexpr int16_t kEngine = 0, kFar = 1;
constexpr int16_t kQueue = 256;  // small, so that a capture holds the far end back
constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCan = 0x18, kEnd = 0x1A;
constexpr uint32_t kBoundMs = 20000;
constexpr uint64_t kMostFaultPoints = 50000;

struct Outcome {
  int16_t code = 1;  // 1: still running at the bound
  bool reached = false;
  int16_t stateAtFault = -1;
  Operation op = Operation::GetByte;
  bool timedOut = false;
  bool reported = false;  // "*** N bytes ..." with the whole count
  Bytes farGot;           // a send: what reached the far end
  Bytes file;             // a capture: its file
  int descriptorsBefore = 0, descriptorsAfter = 0;
};

// Whether the engine acts on the answer of op in the state the driver call
// began in: every read, the bytes of the text and the end byte, and the
// count that decides whether a capture's first byte has come. XON and
// XOFF, the counts of the flow checks and the clears are passed over.
bool ActsOn(bool send, Operation op, int16_t state) {
  if (send) return op == Operation::GetByte || op == Operation::PutByte;
  return op == Operation::GetByte ||
         (op == Operation::RxCount && state == PLN_STATE_RECV_WAIT_FIRST);
}

class PlainFaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    pln::ResetTextControl();
    text_ = xfer_test::PatternBytes(1100, 5);
    // The capture's text carries no byte the engine or the far end reads
    // as a control.
    for (uint8_t &b : text_)
      if (b == kXon || b == kXoff || b == kCan || b == kEnd || b == 0) b = '.';
    source_ = dir_.File("source.txt");
    capture_ = dir_.File("capture.txt");
    ASSERT_TRUE(xfer_test::WriteFileBytes(source_, text_));
  }
  void TearDown() override {
    portsvc::clearOperationFault();
    pln::ResetTextControl();
    PortClockReal();
  }

  Outcome Run(bool send, const std::function<void()> &plant, const std::function<bool()> &reached) {
    Outcome o;
    std::remove(capture_.c_str());
    PortClockSimulate(5000);
    static unsigned serial = 0;
    const std::string cable = "sim://plainsweep" + std::to_string(++serial);
    EXPECT_EQ(PortOpen(kEngine, (cable + "?rxq=" + std::to_string(kQueue)).c_str(), 0), 0);
    EXPECT_EQ(PortOpen(kFar, cable.c_str(), 0), 0);
    PLNINIT(kEngine, kQueue, 1);
    char line[81];
    while (PLNGETMESSAGE(line, sizeof line) == 1) {
    }
    o.descriptorsBefore = xfer_test::OpenDescriptorCount();
    plant();
    if (send) {
      PLNSTARTTX(source_.c_str(), 0, kEnd, 0);
    } else {
      PLNSTARTRX(capture_.c_str(), kEnd, 1, 1, 0);
    }
    const uint32_t start = PortTickCount();
    size_t sent = 0;
    bool held = false, endSent = false;
    for (;;) {
      const uint32_t now = PortTickCount() - start;
      const auto before = static_cast<int16_t>(PLNGETPARAMETER(PLN_QUERY_STATE));
      if (before == PLN_STATE_IDLE) break;
      PLNDRIVER();
      if (!o.reached && reached()) {
        o.reached = true;
        o.stateAtFault = before;
      }
      while (PLNGETMESSAGE(line, sizeof line) == 1) {
        long n = 0;
        if (std::sscanf(line, "*** %ld bytes", &n) == 1)
          o.reported = n == static_cast<long>(text_.size());
      }
      // The far end.
      if (send) {
        if (now == 3) PortPutByte(kFar, kXoff);
        if (now == 30) PortPutByte(kFar, kXon);
        for (int16_t b; (b = PortGetByte(kFar)) >= 0;) o.farGot.push_back(static_cast<uint8_t>(b));
      } else {
        for (int16_t b; (b = PortGetByte(kFar)) >= 0;) {
          if (b == kXoff) held = true;
          if (b == kXon) held = false;
        }
        if (!held && now % 20 == 5 && sent < text_.size()) {
          const size_t n = std::min<size_t>(300, text_.size() - sent);
          PortWriteBlock(kFar, text_.data() + sent, static_cast<int16_t>(n));
          sent += n;
        } else if (!held && sent == text_.size() && !endSent) {
          PortPutByte(kFar, kEnd);
          endSent = true;
        }
      }
      if (PortTickCount() - start > kBoundMs) {
        o.timedOut = true;
        break;
      }
      PortClockAdvance(1);
    }
    o.code = static_cast<int16_t>(PLNGETPARAMETER(PLN_QUERY_LAST_CODE));
    if (send) {
      PortClockAdvance(5);
      for (int16_t b; (b = PortGetByte(kFar)) >= 0;) o.farGot.push_back(static_cast<uint8_t>(b));
    }
    o.op = portsvc::operationWatch().reachedOp;
    portsvc::clearOperationFault();
    PLNABORT();  // closes a file a failure left open
    o.descriptorsAfter = xfer_test::OpenDescriptorCount();
    if (!send) xfer_test::ReadFileBytes(capture_, &o.file);
    PortClose(kEngine);
    PortClose(kFar);
    PortClockReal();
    return o;
  }

  // What every run must show.
  void CheckCommon(bool send, const Outcome &o) {
    EXPECT_FALSE(o.timedOut) << "no end within " << kBoundMs << " ms";
    EXPECT_EQ(o.descriptorsAfter, o.descriptorsBefore) << "descriptors left behind";
    if (send) {
      // The far end got a prefix of the text, then perhaps the end byte,
      // then perhaps the CAN bytes of a failure.
      Bytes want = text_;
      want.push_back(kEnd);
      size_t k = 0;
      while (k < o.farGot.size() && k < want.size() && o.farGot[k] == want[k]) ++k;
      for (size_t i = k; i < o.farGot.size(); ++i)
        ASSERT_EQ(o.farGot[i], kCan) << "byte " << i << " at the far end is out of order";
      if (o.code == 0) {
        EXPECT_EQ(k, want.size()) << "a send that succeeded put out " << k << " bytes";
      }
    } else {
      const bool prefix =
          o.file.size() <= text_.size() && std::equal(o.file.begin(), o.file.end(), text_.begin());
      EXPECT_TRUE(prefix) << "the capture's file is no prefix of the text";
      if (o.code == 0) {
        EXPECT_EQ(o.file.size(), text_.size()) << "a capture that succeeded";
      }
    }
    if (o.code == 0) {
      EXPECT_TRUE(o.reported) << "a transfer that succeeded did not report its whole count";
    }
  }

  xfer_test::TempDir dir_;
  Bytes text_;
  std::string source_, capture_;
};

std::string Codes(const std::map<int, int> &codes) {
  std::ostringstream o;
  for (const auto &[c, n] : codes) o << ' ' << c << " x" << n;
  return o.str();
}

TEST_F(PlainFaultSweep, EveryPortOperationOfASendAndACaptureFailsInTurn) {
  for (bool send : {true, false}) {
    for (int16_t code : {int16_t{PORT_ERR_SYSTEM}, int16_t{PORT_ERR_HARDWARE}}) {
      std::map<int, int> codes;
      uint64_t k = 1;
      for (; k <= kMostFaultPoints; ++k) {
        const Outcome o = Run(
            send, [&] { portsvc::plantOperationFault(kEngine, k, code); },
            [] { return portsvc::operationWatch().reached; });
        SCOPED_TRACE(std::string(send ? "send" : "capture") + ": operation " + std::to_string(k) +
                     " answers " + std::to_string(code) + " (" + portsvc::operationName(o.op) +
                     " in state " + std::to_string(o.stateAtFault) + ")");
        CheckCommon(send, o);
        if (!o.reached) {
          EXPECT_EQ(o.code, 0) << "the run that reached no fault";
          break;
        }
        ++codes[o.code];
        if (ActsOn(send, o.op, o.stateAtFault)) {
          EXPECT_EQ(o.code, code) << "the failed answer was acted on";
        } else {
          EXPECT_TRUE(o.code == 0 || (code == PORT_ERR_HARDWARE && o.code == code))
              << "ended with " << o.code;
        }
        if (HasFailure()) return;
      }
      EXPECT_LE(k, kMostFaultPoints);
      std::printf("%s, operations answer %d: %llu runs, codes%s\n", send ? "send" : "capture", code,
                  static_cast<unsigned long long>(k - 1), Codes(codes).c_str());
    }
  }
}

TEST_F(PlainFaultSweep, EveryFileCallOfASendAndACaptureMeetsEachFaultInTurn) {
  for (bool send : {true, false}) {
    FaultyFileCalls files;
    const Outcome clean = Run(
        send, [&] { files.Reset(); }, [] { return false; });
    CheckCommon(send, clean);
    ASSERT_EQ(clean.code, 0);
    const std::vector<FileCall> calls = files.Log();
    ASSERT_FALSE(calls.empty());
    std::map<int, int> codes;
    for (uint64_t k = 1; k <= calls.size(); ++k) {
      const FileCall call = calls[k - 1];
      for (FileFault fault : FaultyFileCalls::FaultsFor(call)) {
        SCOPED_TRACE(std::string(send ? "send" : "capture") + ": file call " + std::to_string(k) +
                     " (" + xfer_test::FileCallName(call) + ") meets " +
                     xfer_test::FileFaultName(fault));
        const Outcome o = Run(
            send,
            [&] {
              files.Reset();
              files.FailCall(k, fault);
            },
            [&] { return files.Reached(); });
        ASSERT_TRUE(o.reached);
        CheckCommon(send, o);
        ++codes[o.code];
        const bool harmless =
            fault == FileFault::kShort || fault == FileFault::kNoLocks || call == FileCall::kClose;
        const int16_t want = harmless ? PLN_OK
                             : call == FileCall::kRead || call == FileCall::kWrite
                                 ? PLN_ERR_DISK_IO
                                 : PLN_ERR_CANNOT_OPEN;
        EXPECT_EQ(o.code, want);
        if (HasFailure()) return;
      }
    }
    std::printf("%s, %zu file calls: codes%s\n", send ? "send" : "capture", calls.size(),
                Codes(codes).c_str());
  }
}

}  // namespace
