// Every fault point of a transfer, one run each. The engine's sender and
// receiver run against each other on a simulated cable; in run k the k-th
// call of one kind fails:
//
// - a port operation of the side under test (reads, writes, counts, clears
//   and readiness alike) answers PORT_ERR_SYSTEM once, or the line goes
//   away for good at it (PORT_ERR_HARDWARE);
// - a file call of either side (open, create, lock, stat, seek, read,
//   write, close) meets each file fault that fits it: EACCES, ENOSPC, EIO,
//   a short read or write, a lock held by a writer, no locks at all.
//
// k runs from 1 until a run completes without reaching its fault. Every
// run must end as documented: the side whose call failed ends with the code
// that call reports (a port code for a port answer the engine acts on, the
// file codes -302, -306, -317 for file faults) or, where the engine is
// documented to pass the answer over, completes or fails on what follows;
// the other side ends with one of its documented codes; whatever the
// receiver wrote is a prefix of what was sent (the whole of it once either
// side succeeded); no file is left open, no descriptor is left behind and
// each failure is in its port's log.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "blkxfer.h"
#include "faulty_file_calls.h"
#include "open_descriptors.h"
#include "operation_faults.h"
#include "port_control.h"
#include "portsvc.h"
#include "reference_wire.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using portsvc::Operation;
using xfer_test::FaultyFileCalls;
using xfer_test::FileCall;
using xfer_test::FileFault;

constexpr int16_t kTxPort = 0, kRxPort = 1;
constexpr int16_t kTimeUnit = 100;      // ms: short waits keep the runs short
constexpr int16_t kWaitFactor = 2;      // the receiver prompts every 200 ms
constexpr int16_t kStartupSeconds = 2;  // the sender waits 2 s for a start character
constexpr uint32_t kBoundMs = 60000;    // no run may take longer
constexpr uint64_t kMostFaultPoints = 20000;

struct Mode {
  const char *name;
  bool batch, oneK;
  uint8_t ncg;
  std::vector<size_t> sizes;
};
const Mode kModes[] = {
    {"XMODEM-1K", false, true, 'C', {1300}},
    {"XMODEM checksum", false, false, refpeer::kNak, {300}},
    {"YMODEM", true, true, 'C', {1100, 0}},
};

struct Outcome {
  int16_t code[2] = {1, 1};  // by port; 1: still running at the bound
  bool abandoned[2] = {false, false};
  bool reached = false;
  int16_t stateAtFault = -1;          // the state the call that reached the fault began in
  Operation op = Operation::GetByte;  // the port operation that met it
  bool timedOut = false;
  bool fileOpenAfter = false;
  int descriptorsBefore = 0, descriptorsAfter = 0;
  std::vector<std::string> log[2];
};

bool SenderCode(int16_t c) {
  return c == BLK_ERR_NO_START_CHAR || c == BLK_ERR_EOT_NOT_ACKED || c == BLK_ERR_CANCELLED ||
         c == BLK_ERR_OUT_OF_SYNC || c == BLK_ERR_RETRY_LIMIT || c == BLK_ERR_TIMED_OUT;
}
bool ReceiverCode(int16_t c) {
  return c == BLK_ERR_FILE_SHORT || c == BLK_ERR_CANCELLED || c == BLK_ERR_OUT_OF_SYNC ||
         c == BLK_ERR_RETRY_LIMIT || c == BLK_ERR_BAD_PACKET_NUMBER || c == BLK_ERR_TIMED_OUT;
}
bool ProtocolCode(int16_t port, int16_t c) {
  return port == kTxPort ? SenderCode(c) : ReceiverCode(c);
}

// Whether the engine acts on what the operation answers, in the state the
// driver call began in. The clears, PortTxCount and PortSendReady are
// passed over (PortSendReady reads as ready unless it answers 0); a count
// matters only where the receiver waits for a block's data.
bool ActsOn(Operation op, int16_t state) {
  switch (op) {
    case Operation::GetByte:
    case Operation::ReadBlock:
    case Operation::PutByte:
    case Operation::WriteBlock:
      return true;
    case Operation::RxCount:
      return state == BLK_STATE_RX_DATA;
    default:
      return false;
  }
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    src_ = dir_.File("src");
    out_ = dir_.File("out");
    std::filesystem::create_directory(src_);
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    BLKDEBUG(0);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, kTimeUnit);
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, kWaitFactor);
    BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, kStartupSeconds);
  }
  void TearDown() override {
    portsvc::clearOperationFault();
    BLKRELEASE();
    blk::g_settings = blk::Settings{};
    PortClockReal();
  }

  void WriteSources(const Mode &m) {
    files_.clear();
    for (size_t i = 0; i < m.sizes.size(); ++i) {
      files_.push_back({"f" + std::to_string(i) + ".bin",
                        xfer_test::PatternBytes(m.sizes[i], static_cast<uint32_t>(i + 1))});
      ASSERT_TRUE(xfer_test::WriteFileBytes(src_ + "/" + files_.back().name, files_.back().bytes));
    }
  }

  // One transfer; plant() puts the fault in place once both ends are set
  // up, reached() tells whether it has been met.
  Outcome Run(const Mode &m, const std::function<void()> &plant,
              const std::function<bool()> &reached) {
    Outcome o;
    std::error_code ec;
    std::filesystem::remove_all(out_, ec);
    std::filesystem::create_directory(out_);
    PortClockSimulate(1000);
    static unsigned serial = 0;
    const std::string cable = "sim://sweep" + std::to_string(++serial);
    EXPECT_EQ(PortOpen(kTxPort, cable.c_str(), 0), 0);
    EXPECT_EQ(PortOpen(kRxPort, cable.c_str(), 0), 0);
    EXPECT_EQ(BLKSETDIRECTORY(kRxPort, out_.c_str()), 0);
    for (int16_t p : {kTxPort, kRxPort}) library_log(p);
    o.descriptorsBefore = xfer_test::OpenDescriptorCount();

    std::string list;
    for (const auto &f : files_) list += (list.empty() ? "" : ",") + src_ + "/" + f.name;
    plant();
    EXPECT_EQ(BLKSTARTRX(kRxPort, m.batch ? nullptr : "got.bin", m.ncg, m.batch), 1);
    EXPECT_EQ(BLKSTARTTX(kTxPort, list.c_str(), m.oneK, m.batch), 1);
    if (reached()) {
      o.reached = true;
      o.stateAtFault = BLK_STATE_IDLE;
    }
    bool busy[2] = {true, true};
    uint32_t endedAt[2] = {0, 0};
    const uint32_t start = PortTickCount();
    while (busy[0] || busy[1]) {
      for (int16_t p : {kTxPort, kRxPort}) {
        if (!busy[p]) continue;
        const auto before = static_cast<int16_t>(BLKGETPARAMETER(p, BLK_QUERY_STATE));
        const int16_t r = BLKDRIVER(p);
        if (!o.reached && reached()) {
          o.reached = true;
          o.stateAtFault = before;
        }
        if (r == BLK_STATE_IDLE || r == BLK_ERR_TIMED_OUT) {
          busy[p] = false;
          endedAt[p] = PortTickCount();
          o.code[p] = static_cast<int16_t>(BLKGETPARAMETER(p, BLK_QUERY_LAST_CODE));
        }
      }
      // A receiver prompting with no deadline armed prompts until its host
      // gives up: once the sender has ended, this host gives up after a few
      // prompts.
      const blk::PortControl &rx = blk::Control(kRxPort);
      if (!busy[kTxPort] && busy[kRxPort] && !rx.Deadline.armed &&
          (rx.State == BLK_STATE_RX_SEND_START || rx.State == BLK_STATE_RX_AWAIT_LEAD) &&
          PortTickCount() - endedAt[kTxPort] > 3u * kWaitFactor * kTimeUnit) {
        BLKABORT(kRxPort);
        busy[kRxPort] = false;
        o.abandoned[kRxPort] = true;
      }
      if (PortTickCount() - start > kBoundMs) {
        o.timedOut = true;
        break;
      }
      PortClockAdvance(1);
    }
    for (int16_t p : {kTxPort, kRxPort}) {
      if (busy[p]) BLKABORT(p);
      o.fileOpenAfter = o.fileOpenAfter || blk::Control(p).FileHandle != 0;
      o.log[p] = library_log(p);
    }
    o.descriptorsAfter = xfer_test::OpenDescriptorCount();
    o.op = portsvc::operationWatch().reachedOp;
    portsvc::clearOperationFault();
    PortClose(kTxPort);
    PortClose(kRxPort);
    PortClockReal();
    return o;
  }

  static std::vector<std::string> library_log(int16_t port) {
    std::vector<std::string> lines;
    char line[128];
    while (BLKGETMESSAGE(port, line, sizeof line) == 1) lines.emplace_back(line);
    return lines;
  }

  // What the receiver holds against what was sent: "" when each file is a
  // prefix of its source (and whole when whole is set).
  std::string Received(const Mode &m, bool whole) {
    std::ostringstream o;
    for (const auto &f : files_) {
      const std::string target = m.batch ? f.name : "got.bin";
      Bytes want = f.bytes;
      if (!m.batch) want.resize((want.size() + 127) / 128 * 128, refpeer::kPad);
      Bytes got;
      if (!xfer_test::ReadFileBytes(out_ + "/" + target, &got)) {
        if (whole) o << target << " missing; ";
        continue;
      }
      const bool prefix =
          got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
      if (!prefix) o << target << ": " << got.size() << " bytes, not a prefix of its source; ";
      if (prefix && whole && got.size() != want.size())
        o << target << ": " << got.size() << " of " << want.size() << " bytes; ";
    }
    return o.str();
  }

  // What every run must show, whatever its fault.
  void CheckCommon(const Mode &m, const Outcome &o) {
    EXPECT_FALSE(o.timedOut) << "no end within " << kBoundMs << " ms";
    EXPECT_FALSE(o.fileOpenAfter) << "a file is still open after the end";
    EXPECT_EQ(o.descriptorsAfter, o.descriptorsBefore) << "descriptors left behind";
    EXPECT_EQ(Received(m, o.code[kTxPort] == 0 || o.code[kRxPort] == 0), "");
    for (int16_t p : {kTxPort, kRxPort}) {
      if (o.code[p] == 0 || o.abandoned[p]) continue;
      const std::string head =
          "COM" + std::to_string(p + 1) + ": Error " + std::to_string(o.code[p]);
      bool logged = false;
      for (const auto &l : o.log[p]) logged = logged || l.rfind(head, 0) == 0;
      EXPECT_TRUE(logged) << "no failure line for " << o.code[p] << " on port " << p;
    }
  }

  // The run that reached no fault: a clean transfer.
  void CheckClean(const Mode &m, const Outcome &o) {
    EXPECT_EQ(o.code[kTxPort], 0);
    EXPECT_EQ(o.code[kRxPort], 0);
    EXPECT_EQ(Received(m, true), "");
  }

  xfer_test::TempDir dir_;
  std::string src_, out_;
  std::vector<refpeer::RefFile> files_;
};

struct Tally {
  uint64_t runs = 0;
  std::map<int, int> codes;  // the faulty side's codes
  std::string Summary() const {
    std::ostringstream o;
    o << runs << " runs, codes";
    for (const auto &[c, n] : codes) o << ' ' << c << " x" << n;
    return o.str();
  }
};

// The k-th port operation of one side fails, for every k.
void SweepPort(const Mode &m, int16_t port, int16_t code, Tally &tally,
               const std::function<Outcome(const std::function<void()> &,
                                           const std::function<bool()> &)> &run) {
  for (uint64_t k = 1; k <= kMostFaultPoints; ++k) {
    const Outcome o = run([&] { portsvc::plantOperationFault(port, k, code); },
                          [] { return portsvc::operationWatch().reached; });
    const Operation op = o.op;
    SCOPED_TRACE(std::string(m.name) + ": operation " + std::to_string(k) + " of port " +
                 std::to_string(port) + " answers " + std::to_string(code) +
                 (o.reached ? std::string(" (") + portsvc::operationName(op) + " in state " +
                                  std::to_string(o.stateAtFault) + ")"
                            : std::string(" (not reached)")));
    if (!o.reached) return;
    ++tally.runs;
    ++tally.codes[o.code[port]];
    const int16_t got = o.code[port];
    const int16_t other = o.code[1 - port];
    if (ActsOn(op, o.stateAtFault)) {
      EXPECT_EQ(got, code) << "the failed answer was acted on";
    } else if (code == PORT_ERR_HARDWARE) {
      EXPECT_TRUE(got == code || got == 0) << "ended with " << got;
    } else {
      EXPECT_TRUE(got == 0 || ProtocolCode(port, got)) << "ended with " << got;
    }
    EXPECT_TRUE(other == 0 || o.abandoned[1 - port] || ProtocolCode(1 - port, other))
        << "the other side ended with " << other;
    if (::testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "more than " << kMostFaultPoints << " fault points";
}

TEST_F(FaultSweep, EveryPortOperationOfTheSenderAndTheReceiverFailsInTurn) {
  for (const Mode &m : kModes) {
    WriteSources(m);
    for (int16_t port : {kTxPort, kRxPort}) {
      for (int16_t code : {int16_t{PORT_ERR_SYSTEM}, int16_t{PORT_ERR_HARDWARE}}) {
        Tally tally;
        SweepPort(m, port, code, tally, [&](auto &plant, auto &reached) {
          Outcome o = Run(m, plant, reached);
          CheckCommon(m, o);
          if (!o.reached) CheckClean(m, o);
          return o;
        });
        std::printf("%s, %s port, answers %d: %s\n", m.name,
                    port == kTxPort ? "sender" : "receiver", code, tally.Summary().c_str());
        if (HasFailure()) return;
      }
    }
  }
}

// What a file fault on a call of a kind must end in: the side that made
// the call, and its code (0: both sides complete). after is the call made
// just before: a stat right after a create is the receiver's look at what
// it created.
struct FileExpectation {
  int16_t port;
  int16_t code;
};
FileExpectation Expected(FileCall call, FileCall after, FileFault fault) {
  if (fault == FileFault::kShort || fault == FileFault::kNoLocks || call == FileCall::kClose)
    return {kTxPort, 0};
  if (call == FileCall::kStat && after == FileCall::kCreate) return {kRxPort, BLK_ERR_CANNOT_OPEN};
  switch (call) {
    case FileCall::kOpen:
    case FileCall::kLock:
    case FileCall::kStat:
    case FileCall::kSeek:
      return {kTxPort, BLK_ERR_CANNOT_OPEN};
    case FileCall::kRead:
      return {kTxPort, BLK_ERR_DISK_READ};
    case FileCall::kCreate:
      return {kRxPort, BLK_ERR_CANNOT_OPEN};
    case FileCall::kWrite:
      return {kRxPort, BLK_ERR_DISK_WRITE};
    default:
      return {kTxPort, 1};  // not made during a transfer
  }
}

TEST_F(FaultSweep, EveryFileCallOfBothSidesMeetsEachFaultInTurn) {
  for (const Mode &m : kModes) {
    WriteSources(m);
    FaultyFileCalls files;
    // A clean run names the calls in their order.
    const Outcome clean = Run(
        m, [&] { files.Reset(); }, [] { return false; });
    CheckCommon(m, clean);
    CheckClean(m, clean);
    const std::vector<FileCall> calls = files.Log();
    ASSERT_FALSE(calls.empty());
    Tally tally;
    for (uint64_t k = 1; k <= calls.size(); ++k) {
      for (FileFault fault : FaultyFileCalls::FaultsFor(calls[k - 1])) {
        SCOPED_TRACE(std::string(m.name) + ": file call " + std::to_string(k) + " (" +
                     xfer_test::FileCallName(calls[k - 1]) + ") meets " +
                     xfer_test::FileFaultName(fault));
        const Outcome o = Run(
            m,
            [&] {
              files.Reset();
              files.FailCall(k, fault);
            },
            [&] { return files.Reached(); });
        ASSERT_TRUE(o.reached);
        ++tally.runs;
        CheckCommon(m, o);
        const FileExpectation want =
            Expected(calls[k - 1], k > 1 ? calls[k - 2] : FileCall::kOpen, fault);
        ++tally.codes[o.code[want.port]];
        if (want.code == 0) {
          CheckClean(m, o);
        } else {
          EXPECT_EQ(o.code[want.port], want.code);
          const int16_t other = o.code[1 - want.port];
          EXPECT_TRUE(other == 0 || o.abandoned[1 - want.port] ||
                      ProtocolCode(static_cast<int16_t>(1 - want.port), other))
              << "the other side ended with " << other;
        }
        if (HasFailure()) return;
      }
    }
    std::printf("%s, %zu file calls: %s\n", m.name, calls.size(), tally.Summary().c_str());
  }
}

}  // namespace
