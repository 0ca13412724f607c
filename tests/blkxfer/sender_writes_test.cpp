// How many writes a block takes: a block that goes at once (one burst, no
// hold of its check value) reaches the line in one write, lead bytes, data
// and check value together; the lead bytes, bursts and a held check value
// of other blocks go in a write for each step. The bytes are the same either way. The line is a
// fake put straight into the port table, which counts its writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "installed_line.h"
#include "line_backend.h"
#include "port_table.h"
#include "portsvc.h"
#include "test_files.h"

namespace {

constexpr int16_t kPort = 0;
constexpr uint8_t kAck = 0x06;

struct CountingLine : portsvc::LineBackend {
  std::vector<uint8_t> incoming;  // what the far end has sent, taken whole by a read
  std::vector<uint8_t> written;
  int writes = 0;

  int32_t readSome(uint8_t *buffer, int32_t max, portsvc::LineError &) override {
    const auto n = static_cast<int32_t>(std::min<size_t>(incoming.size(), max));
    std::copy(incoming.begin(), incoming.begin() + n, buffer);
    incoming.erase(incoming.begin(), incoming.begin() + n);
    return n;
  }
  int32_t writeSome(const uint8_t *buffer, int32_t count, portsvc::LineError &) override {
    ++writes;
    written.insert(written.end(), buffer, buffer + count);
    return count;
  }
  bool sendReady() override { return true; }
  void close() override {}
};

CountingLine &OpenCountingLine() { return xfer_test::InstallLine<CountingLine>(kPort); }

struct Sent {
  std::vector<int> writesPerBlock;
  std::vector<uint8_t> bytes;
};

// XMODEM-1K of three whole blocks; every block is answered with an ACK as
// soon as the sender waits for the reply.
Sent SendThreeBlocks(const std::string &path, int16_t maxBurst, int16_t hold) {
  Sent out;
  EXPECT_EQ(BLKACQUIRE(kPort, 1), 0);
  if (maxBurst > 0) {
    EXPECT_EQ(BLKSETPARAMETER(kPort, BLK_SET_MAX_BURST, maxBurst), maxBurst);
  }
  EXPECT_EQ(BLKSETPARAMETER(kPort, BLK_SET_FIRST_BLOCK_HOLD, hold), hold);
  CountingLine &line = OpenCountingLine();
  EXPECT_EQ(BLKSTARTTX(kPort, path.c_str(), 1, 0), 1);
  line.incoming.push_back('C');
  int before = 0;
  PortClockSimulate(1000);
  for (int call = 0; call < 10000; ++call) {
    const int16_t state = BLKDRIVER(kPort);
    if (state <= 0) break;
    if (state == BLK_STATE_TX_AWAIT_REPLY && line.incoming.empty()) {
      out.writesPerBlock.push_back(line.writes - before);
      line.incoming.push_back(kAck);
    } else if (state == BLK_STATE_TX_AWAIT_EOT_ACK && line.incoming.empty()) {
      line.incoming.push_back(kAck);
    } else if (state == BLK_STATE_TX_NEXT_BLOCK || state == BLK_STATE_TX_SEND_EOT) {
      before = line.writes;
    }
    PortClockAdvance(1);
  }
  EXPECT_EQ(BLKGETPARAMETER(kPort, BLK_QUERY_LAST_CODE), BLK_OK);
  out.bytes = line.written;
  PortClose(kPort);
  PortClockReal();
  BLKRELEASE();
  return out;
}

TEST(SenderWrites, ABlockThatGoesAtOnceTakesOneWrite) {
  xfer_test::TempDir dir;
  const std::string path = dir.File("three.bin");
  ASSERT_TRUE(xfer_test::WriteFileBytes(path, xfer_test::PatternBytes(3 * 1024, 5)));

  const Sent whole = SendThreeBlocks(path, 0, 0);
  EXPECT_EQ(whole.writesPerBlock, (std::vector<int>{1, 1, 1}));

  // A held check value goes in a write of its own, on the first block
  // only, after the lead bytes' and the data's.
  const Sent held = SendThreeBlocks(path, 0, 5);
  EXPECT_EQ(held.writesPerBlock, (std::vector<int>{3, 1, 1}));
  EXPECT_EQ(held.bytes, whole.bytes);

  // Bursts of 512 (the setting stays for the rest of this program): the
  // lead bytes, each burst and the check value, each in its own step.
  const Sent bursts = SendThreeBlocks(path, 512, 0);
  EXPECT_EQ(bursts.writesPerBlock, (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(bursts.bytes, whole.bytes);

  // Lead bytes, block number, its complement, 1024 data bytes, CRC-16; then
  // the EOT.
  ASSERT_EQ(whole.bytes.size(), 3 * 1029u + 1);
  EXPECT_EQ(whole.bytes[0], 0x02);
  EXPECT_EQ(whole.bytes[1029], 0x02);
  EXPECT_EQ(whole.bytes[1030], 2);
  EXPECT_EQ(whole.bytes.back(), 0x04);
}

}  // namespace
