// Harness for the sender tests on the simulated cable: port 0 runs the
// engine's sender, port 1 is the far end, played by ScriptedReceiver, which
// takes the line apart into blocks and EOTs, checks them with its own check
// value code, answers like a receiver (or as a test tells it to) and puts
// the files back together. Everything runs on the simulated clock.
#ifndef XFER_TEST_SENDER_HARNESS_H
#define XFER_TEST_SENDER_HARNESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "peer_process.h"
#include "port_control.h"
#include "portsvc.h"
#include "reference_wire.h"

namespace sender_test {

using refpeer::Checksum;
using refpeer::Crc16;
using refpeer::kAck, refpeer::kCan, refpeer::kCrcStart, refpeer::kEot, refpeer::kNak, refpeer::kPad,
    refpeer::kSoh, refpeer::kStx;
using refpeer::PadTo128;

constexpr int16_t kTx = 0;  // engine end
constexpr int16_t kRx = 1;  // far end

// One thing the far end saw on the line.
struct Unit {
  enum Kind { kBlock, kEot, kOther } kind = kOther;
  uint8_t lead = 0, num = 0, cmp = 0;
  std::vector<uint8_t> data;
  std::vector<uint32_t> dataTicks;  // arrival tick of each data byte
  std::vector<uint8_t> check;       // 1 byte (checksum) or 2 (CRC, high first)
  bool checkOk = false;
  uint32_t leadTick = 0, lastDataTick = 0, checkTick = 0;
  uint8_t byte = 0;  // kOther, kEot
  uint32_t tick = 0;
  bool Valid() const { return kind == kBlock && checkOk && num + cmp == 255; }
};

struct ReceivedFile {
  std::string name;  // from the header (batch) or empty
  std::string sizeText;
  std::vector<uint8_t> bytes;
};

class ScriptedReceiver {
 public:
  // A reply for unit number index (counting every unit); nullopt keeps the
  // default reply.
  using Override = std::function<std::optional<std::vector<uint8_t>>(const Unit &, size_t index)>;

  int16_t port = kRx;  // the far end's port
  bool batch = false;
  std::vector<uint8_t> starts = {kCrcStart};  // start characters, in order; the last repeats
  Override override;
  bool answer = true;  // false: never reply (the far end has gone quiet)
  // A block cut short (bytes lost on the line) is given up after this much
  // silence and answered with NAK, as a receiver does; 0: wait for ever.
  uint32_t partialTimeoutMs = 0;
  size_t partialsDropped = 0;
  bool keepTicks = true;  // record each data byte's arrival tick
  // Asks for a file's data with a fresh start character once its header is
  // acknowledged (false: the call the sender had before stands).
  bool promptAfterHeader = true;

  std::vector<Unit> units;
  std::vector<ReceivedFile> files;
  bool batchEnded = false;
  size_t startsSent = 0;

  // Sends the next start character; the blocks that follow are expected
  // with the check type it asks for.
  void SendStart() {
    const uint8_t s = starts[std::min(startsSent, starts.size() - 1)];
    ++startsSent;
    checkType_ = s;
    PortPutByte(port, s);
  }

  void Put(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes) PortPutByte(port, b);
  }

  // Takes every byte waiting at the far end. Answers whether anything came.
  bool Poll() {
    bool any = false;
    for (;;) {
      const int16_t r = PortGetByte(port);
      if (r < 0) break;
      any = true;
      lastByteTick_ = PortTickCount();
      Feed(static_cast<uint8_t>(r), lastByteTick_);
    }
    if (!any && inBlock_ && partialTimeoutMs != 0 &&
        PortTickCount() - lastByteTick_ > partialTimeoutMs) {
      inBlock_ = false;
      ++partialsDropped;
      PortRxClear(port);
      if (answer) PortPutByte(port, kNak);
      any = true;
    }
    return any;
  }

  // Every block seen, in order of arrival.
  std::vector<const Unit *> Blocks() const {
    std::vector<const Unit *> v;
    for (const auto &u : units)
      if (u.kind == Unit::kBlock) v.push_back(&u);
    return v;
  }
  size_t Count(Unit::Kind k) const {
    size_t n = 0;
    for (const auto &u : units) n += u.kind == k;
    return n;
  }

 private:
  void Feed(uint8_t b, uint32_t tick) {
    if (!inBlock_) {
      if (b == kSoh || b == kStx) {
        inBlock_ = true;
        cur_ = Unit{};
        cur_.kind = Unit::kBlock;
        cur_.lead = b;
        cur_.leadTick = tick;
        need_ = 2 + (b == kStx ? 1024 : 128) + (checkType_ == kNak ? 1 : 2);
        got_ = 0;
        return;
      }
      Unit u;
      u.kind = b == kEot ? Unit::kEot : Unit::kOther;
      u.byte = b;
      u.tick = tick;
      Complete(u);
      return;
    }
    const size_t dataLen = cur_.lead == kStx ? 1024 : 128;
    if (got_ == 0) {
      cur_.num = b;
    } else if (got_ == 1) {
      cur_.cmp = b;
    } else if (got_ < 2 + dataLen) {
      cur_.data.push_back(b);
      if (keepTicks) cur_.dataTicks.push_back(tick);
      cur_.lastDataTick = tick;
    } else {
      cur_.check.push_back(b);
      cur_.checkTick = tick;
    }
    if (++got_ == need_) {
      inBlock_ = false;
      if (cur_.check.size() == 1) {
        cur_.checkOk = cur_.check[0] == Checksum(cur_.data.data(), cur_.data.size());
      } else {
        const uint16_t crc = Crc16(cur_.data.data(), cur_.data.size());
        cur_.checkOk = cur_.check[0] == (crc >> 8) && cur_.check[1] == (crc & 0xFF);
      }
      Complete(cur_);
    }
  }

  // The reply of a receiver that checks what it gets: ACK for a good block
  // with the number it expects (or a repeat of the last one), NAK
  // otherwise; ACK for EOT.
  std::vector<uint8_t> DefaultReply(const Unit &u) const {
    if (u.kind == Unit::kEot) return {kAck};
    if (u.kind != Unit::kBlock) return {};
    if (!u.Valid()) return {kNak};
    if (batch && !inFile_)
      return u.num == 0 ? std::vector<uint8_t>{kAck} : std::vector<uint8_t>{kNak};
    if (u.num == expect_ || u.num == static_cast<uint8_t>(expect_ - 1)) return {kAck};
    return {kNak};
  }

  void Complete(const Unit &u) {
    const size_t index = units.size();
    units.push_back(u);
    if (!answer) return;
    std::optional<std::vector<uint8_t>> reply;
    if (override) reply = override(u, index);
    if (!reply) reply = DefaultReply(u);
    for (uint8_t b : *reply) PortPutByte(port, b);
    const bool acked = !reply->empty() && (*reply)[0] == kAck;
    if (!acked) return;
    if (u.kind == Unit::kEot) {
      if (!files.empty() && batch && inFile_) {
        auto &f = files.back();
        const size_t size = std::stoul(f.sizeText.empty() ? "0" : f.sizeText);
        if (f.bytes.size() > size) f.bytes.resize(size);
      }
      inFile_ = false;
      expect_ = 1;
      if (batch) SendStartAfterReply();
      return;
    }
    if (!u.Valid()) return;
    if (batch && !inFile_) {
      if (u.num != 0) return;
      if (u.data[0] == 0) {
        batchEnded = true;
        return;
      }
      ReceivedFile f;
      size_t i = 0;
      while (i < u.data.size() && u.data[i] != 0) f.name.push_back(static_cast<char>(u.data[i++]));
      ++i;
      while (i < u.data.size() && u.data[i] != 0)
        f.sizeText.push_back(static_cast<char>(u.data[i++]));
      files.push_back(f);
      inFile_ = true;
      expect_ = 1;
      if (promptAfterHeader) SendStartAfterReply();
      return;
    }
    if (u.num != expect_) return;  // a repeat, already kept
    if (!batch && !inFile_) {
      files.push_back({});
      inFile_ = true;
    }
    ++expect_;
    if (!files.empty())
      files.back().bytes.insert(files.back().bytes.end(), u.data.begin(), u.data.end());
  }

  void SendStartAfterReply() { SendStart(); }

  uint32_t lastByteTick_ = 0;
  uint8_t expect_ = 1;  // number of the next data block
  bool inBlock_ = false;
  bool inFile_ = false;
  Unit cur_;
  size_t need_ = 0, got_ = 0;
  uint8_t checkType_ = kCrcStart;  // the start character sent last
};

// Port 0 (engine) and port 1 (far end) joined by a simulated cable, on the
// simulated clock, with the library's settings at their load values.
class SenderRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    blk::g_settings = blk::Settings{};
    BLKDEBUG(0);
    PortClockSimulate(5000);
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    ASSERT_EQ(PortOpen(kTx, "sim://sender", 0), 0);
    ASSERT_EQ(PortOpen(kRx, "sim://sender", 0), 0);
  }
  void TearDown() override {
    PortClose(kTx);
    PortClose(kRx);
    BLKRELEASE();
    blk::g_settings = blk::Settings{};
    BLKDEBUG(0);
    PortClockReal();
  }

  // Closes both ends and joins them by a fresh cable whose ends take the
  // given sim:// options (see portsvc.h), e.g. "at=200:flip".
  // baud 0: every byte on the line at once.
  void Reopen(const std::string &txOptions, const std::string &rxOptions, int32_t baud = 0) {
    PortClose(kTx);
    PortClose(kRx);
    static int serial = 0;
    const std::string name = "sim://sender" + std::to_string(++serial);
    ASSERT_EQ(PortOpen(kTx, (name + (txOptions.empty() ? "" : "?" + txOptions)).c_str(), baud), 0)
        << txOptions;
    ASSERT_EQ(PortOpen(kRx, (name + (rxOptions.empty() ? "" : "?" + rxOptions)).c_str(), baud), 0)
        << rxOptions;
  }

  std::string MakeFile(const std::string &name, size_t size, uint32_t seed = 1) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(xfer_test::WriteFileBytes(path, xfer_test::PatternBytes(size, seed)));
    return path;
  }
  std::vector<uint8_t> Bytes(size_t size, uint32_t seed = 1) {
    return xfer_test::PatternBytes(size, seed);
  }

  // Starts the sender and sends the far end's first start character.
  void Start(const std::string &text, int16_t oneK, int16_t batch) {
    rx.batch = batch != 0;
    ASSERT_EQ(BLKSTARTTX(kTx, text.c_str(), oneK, batch), 1);
    rx.SendStart();
  }

  void DrainLog() {
    char line[128];
    while (BLKGETMESSAGE(kTx, line, sizeof line) == 1) log.emplace_back(line);
  }

  // One driver call, the far end's turn, the log drained; the clock moves
  // one millisecond when nothing else moved. Answers BLKDRIVER's result.
  int16_t Step() {
    const int16_t r = BLKDRIVER(kTx);
    ++steps;
    const bool moved = rx.Poll();
    DrainLog();
    const bool waiting = r == BLK_SLEEPING || r == BLK_STATE_TX_AWAIT_START ||
                         r == BLK_STATE_TX_AWAIT_EOT_ACK || r == BLK_STATE_TX_AWAIT_REPLY;
    if (!moved && waiting) PortClockAdvance(1);
    return r;
  }

  // Runs until the transfer ends (or maxMs of simulated time pass: a
  // failure). Answers the final code (query 0).
  int32_t Run(uint32_t maxMs = 4000000) {
    const uint32_t begin = PortTickCount();
    for (;;) {
      const int16_t r = Step();
      if (r == 0 || r == BLK_ERR_TIMED_OUT) break;
      if (PortTickCount() - begin > maxMs) {
        ADD_FAILURE() << "transfer did not end; state " << r;
        break;
      }
    }
    rx.Poll();
    DrainLog();
    return BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE);
  }

  bool Logged(const std::string &line) const {
    for (const auto &l : log)
      if (l == line) return true;
    return false;
  }
  // Lines that begin with prefix, after an optional leading tick count.
  size_t LoggedCount(const std::string &tail) const {
    size_t n = 0;
    for (const auto &l : log) {
      const size_t sp = l.find(' ');
      if (l == tail || (sp != std::string::npos && l.substr(sp + 1) == tail)) ++n;
    }
    return n;
  }

  blk::PortControl &Pc() { return blk::Control(kTx); }

  xfer_test::TempDir dir;
  ScriptedReceiver rx;
  std::vector<std::string> log;
  uint64_t steps = 0;
};

}  // namespace sender_test

#endif
