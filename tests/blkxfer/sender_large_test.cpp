// Files of more blocks than a 16-bit count holds: the count goes on past
// 32767 and 65535 (low 8 bits on the wire, whole count in query 2, the log
// lines' %d as 16 bits), and the file arrives whole.
#include <gtest/gtest.h>

#include "sender_harness.h"

namespace sender_test {
namespace {

TEST_F(SenderRig, BatchFileOfMoreThan65535BlocksArrivesWhole) {
  constexpr size_t kBlocks = 65537;
  const size_t size = kBlocks * 128 - 5;
  const std::string path = MakeFile("many", size, 12);
  rx.keepTicks = false;
  Start(path, 0, 1);
  // Quiet until the interesting blocks, then the progress lines.
  bool logging = false;
  int32_t query2At32768 = 0, query2AtEnd = 0;
  const uint32_t begin = PortTickCount();
  int16_t r;
  while ((r = Step()) != 0) {
    const int64_t packet = Pc().Packet;
    const bool near = (packet >= 32767 && packet <= 32769) || (packet >= 65535 && packet <= 65537);
    if (near != logging) {
      BLKDEBUG(near ? 1 : 0);
      logging = near;
    }
    if (packet == 32768) query2At32768 = BLKGETPARAMETER(kTx, BLK_QUERY_PACKET);
    if (packet == 65537) query2AtEnd = BLKGETPARAMETER(kTx, BLK_QUERY_PACKET);
    ASSERT_LT(PortTickCount() - begin, 3600000u) << "no end";
  }
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(query2At32768, 32768);
  EXPECT_EQ(query2AtEnd, 65537);
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].sizeText, std::to_string(size));
  EXPECT_TRUE(rx.files[0].bytes == Bytes(size, 12)) << "file differs";
  EXPECT_TRUE(rx.batchEnded);
  // Block numbers on the wire: the low 8 bits of the whole count.
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), kBlocks + 2);  // header, data, end of batch
  EXPECT_EQ(blocks[32768]->num, 0x00);
  EXPECT_EQ(blocks[65536]->num, 0x00);
  EXPECT_EQ(blocks[65536]->data.size(), 128u);
  EXPECT_EQ(blocks[65537]->num, 0x01);
  // %d shows the count as a 16-bit value.
  EXPECT_EQ(LoggedCount("COM1: Packet=32767 Size=128"), 1u);
  EXPECT_EQ(LoggedCount("COM1: Packet=-32768 Size=128"), 1u);
  EXPECT_EQ(LoggedCount("COM1: Packet -32768 ACKed"), 1u);
  EXPECT_EQ(LoggedCount("COM1: Packet=0 Size=128"), 1u);
  EXPECT_EQ(LoggedCount("COM1: Packet=1 Size=128"), 1u);
}

}  // namespace
}  // namespace sender_test
