// PLNINIT, PLNSTARTTX and PLNSTARTRX: the longest name taken, a longer
// one refused whole, and a file a failed transfer held closed by PLNINIT.
#include <cstring>

#include "message_queue.h"
#include "plain_fixture.h"
#include "sim_cable.h"

namespace plain_test {
namespace {

using PlnStart = PlainTest;

TEST_F(PlnStart, NameOf1023CharactersIsTakenLongerIsRefusedWithoutCutting) {
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  const std::string longest(1023, 'n');
  PLNSTARTRX(longest.c_str(), 0, 1, 1, 0);
  std::vector<char> buf(1100, '#');
  EXPECT_EQ(PLNGETFILENAME(buf.data(), static_cast<int16_t>(buf.size())), 1023);
  EXPECT_EQ(std::string(buf.data()), longest);

  // One more character: no cut name is ever opened or created. The next
  // driver call ends the transfer with -701, in both directions.
  // A name whose first 1023 characters name another file: .../cut.txt
  std::string tooLong = File("");
  while (tooLong.size() + 2 + 8 <= 1024) tooLong += "./";
  while (tooLong.size() + 8 < 1024) tooLong += "/";
  tooLong += "cut.txtX";
  ASSERT_EQ(tooLong.size(), 1024u);
  SimCablePair cable(kEngine, kPeer, "", "", 0);
  for (int direction = 0; direction < 2; ++direction) {
    if (direction == 0) {
      PLNSTARTRX(tooLong.c_str(), 0, 1, 1, 0);
    } else {
      PLNSTARTTX(tooLong.c_str(), 0, 0, 0);
    }
    EXPECT_EQ(PLNGETFILENAME(buf.data(), static_cast<int16_t>(buf.size())), 0);
    EXPECT_EQ(PLNDRIVER(), 1);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PLN_ERR_CANNOT_OPEN);
    EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE),
              direction == 0 ? PLN_STATE_RECV_CLEAR : PLN_STATE_SEND_OPEN);
    EXPECT_EQ(DrainLines(), std::vector<std::string>{"plnDriver: Cannot open file"});
    EXPECT_EQ(TakeBytes(kPeer), std::vector<uint8_t>(6, 0x18));
  }
  EXPECT_FALSE(std::filesystem::exists(File("cut.txt")));
  EXPECT_FALSE(std::filesystem::exists(File("cut.txtX")));
}

TEST_F(PlnStart, InitClosesAFileThatAFailedTransferHeld) {
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);  // no port open: every operation fails
  PLNSTARTRX(File("cap.txt").c_str(), 0, 1, 1, 0);
  EXPECT_EQ(PLNDRIVER(), 0);
  EXPECT_EQ(PLNDRIVER(), 0);
  const int16_t handle = Record().FileHandle;
  EXPECT_EQ(PLNDRIVER(), 1);  // "Port not open"
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), PORT_ERR_NOT_OPEN);
  ASSERT_TRUE(DescriptorOpen(handle));
  PLNINIT(kEngine, PORTSVC_RX_QUEUE_SIZE, 0);
  EXPECT_FALSE(DescriptorOpen(handle));
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_LAST_CODE), 0);
  EXPECT_EQ(PLNGETPARAMETER(PLN_QUERY_ERROR_STATE), PLN_STATE_RECV_WAIT_FIRST);  // kept by PLNINIT
}

}  // namespace
}  // namespace plain_test
