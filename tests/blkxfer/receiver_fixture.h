// A receiver on port 0 of a simulated cable, with a scripted sender on port 1
// and the simulated clock. The test feeds the sender's bytes, drives the
// receiver call by call and reads what the receiver sent back.
#ifndef XFER_TEST_RECEIVER_FIXTURE_H
#define XFER_TEST_RECEIVER_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "peer_process.h"
#include "portsvc.h"
#include "reference_wire.h"

namespace rx_test {

using Bytes = std::vector<uint8_t>;

using refpeer::kAck, refpeer::kCan, refpeer::kEot, refpeer::kNak, refpeer::kPad, refpeer::kSoh,
    refpeer::kStx;

// One block on the wire: lead byte, number, complement, data (padded with
// pad to 128 or 1024 bytes), then the checksum or the CRC high byte first.
inline Bytes Block(int number, Bytes data, bool crc, size_t size = 128, uint8_t pad = kPad) {
  data.resize(size, pad);
  return refpeer::FrameBlock(static_cast<uint8_t>(number), data, crc);
}

// The data field of a header block: content, zeros after it.
inline Bytes HeaderField(const std::string &content) {
  Bytes f(content.begin(), content.end());
  f.resize(128, 0);
  return f;
}

inline Bytes Header(const std::string &name, long size, bool crc) {
  std::string content = name;
  content.push_back('\0');
  content += std::to_string(size);
  return Block(0, HeaderField(content), crc, 128, 0);
}

inline Bytes Slice(const Bytes &b, size_t from, size_t n) {
  from = std::min(from, b.size());
  n = std::min(n, b.size() - from);
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

class ReceiverFixture : public ::testing::Test {
 public:
  static constexpr int16_t kRx = 0;    // the receiver's port (blkxfer and portsvc)
  static constexpr int16_t kPeer = 1;  // the scripted sender's end
  static constexpr int32_t kTimeUnit = 100;

 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_EQ(::getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
    PortClockSimulate(100000);
    static int cable = 0;
    std::string device = "sim://rx" + std::to_string(::getpid()) + "_" + std::to_string(++cable);
    ASSERT_EQ(PortOpen(kRx, device.c_str(), 0), 0);
    ASSERT_EQ(PortOpen(kPeer, device.c_str(), 0), 0);
    ASSERT_EQ(BLKACQUIRE(0, 0), 0);
    BLKDEBUG(0);
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 4);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, kTimeUnit);
    BLKSETPARAMETER(0, BLK_SET_FILE_INFO, 0);
  }

  void TearDown() override {
    BLKRELEASE();
    PortClose(kRx);
    PortClose(kPeer);
    PortClockReal();
    if (oldCwd_[0] != '\0') (void)::chdir(oldCwd_);
  }

  // One driver call; the log lines it wrote are kept in log_, so that a
  // busy log never loses them.
  int16_t Step() {
    int16_t r = BLKDRIVER(kRx);
    DrainLog();
    return r;
  }

  void DrainLog() {
    char line[128];
    while (BLKGETMESSAGE(kRx, line, sizeof line) == 1) log_.emplace_back(line);
  }

  void Feed(const Bytes &bytes) {
    ASSERT_EQ(PortWriteBlock(kPeer, bytes.data(), static_cast<int16_t>(bytes.size())),
              static_cast<int16_t>(bytes.size()));
  }

  // What the receiver sent that has reached the sender's end.
  Bytes Replies() {
    Bytes out;
    for (int16_t b; (b = PortGetByte(kPeer)) >= 0;) out.push_back(static_cast<uint8_t>(b));
    return out;
  }

  // Drives until a reply arrives or the receive ends (at most maxCalls
  // calls); answers the replies.
  Bytes DriveToReply(int maxCalls = 200) {
    Bytes got;
    for (int i = 0; i < maxCalls && got.empty(); ++i) {
      int16_t r = Step();
      got = Replies();
      if (r == 0 || r == BLK_ERR_TIMED_OUT) break;
    }
    return got;
  }

  // An EOT ends a file only once the line has been quiet after it for a
  // tenth of a time unit.
  static constexpr uint32_t kEotQuiet = kTimeUnit / 10;

  // Feeds an EOT, lets the line stay quiet past kEotQuiet and drives to the
  // reply.
  Bytes SendEot() {
    Feed({refpeer::kEot});
    for (int i = 0; i < 5; ++i) Step();
    PortClockAdvance(kEotQuiet + 1);
    return DriveToReply();
  }

  // Feeds bytes, then drives to the reply.
  Bytes Exchange(const Bytes &bytes) {
    Feed(bytes);
    return DriveToReply();
  }

  // Drives until the receive ends; answers the last driver result.
  int16_t DriveToEnd(int maxCalls = 500) {
    int16_t r = 1;
    for (int i = 0; i < maxCalls && r != 0 && r != BLK_ERR_TIMED_OUT; ++i) r = Step();
    return r;
  }

  int32_t Query(int16_t type) { return BLKGETPARAMETER(kRx, type); }

  // The log lines written since the last call.
  std::vector<std::string> Lines() {
    DrainLog();
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }

  // Names of the files in the receive folder.
  std::vector<std::string> Files() { return xfer_test::ListFolder(dir_.Path()); }

  std::string FileText(const std::string &name) {
    Bytes b;
    if (!xfer_test::ReadFileBytes(dir_.File(name), &b)) return "<none>";
    return std::string(b.begin(), b.end());
  }
  bool FileExists(const std::string &name) { return ::access(dir_.File(name).c_str(), F_OK) == 0; }

  // Starts a receive and drives to its first start character.
  void StartAndPrompt(const char *name, uint8_t ncg, int batch) {
    ASSERT_EQ(BLKSTARTRX(kRx, name, ncg, static_cast<int16_t>(batch)), 1);
    ASSERT_EQ(DriveToReply(), Bytes{ncg});
  }

  xfer_test::TempDir dir_;
  std::vector<std::string> log_;
  char oldCwd_[4096] = {};
};

}  // namespace rx_test

#endif
