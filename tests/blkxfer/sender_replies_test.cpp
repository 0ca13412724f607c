// How the sender takes the receiver's replies and faults on the line: NAK
// counting and the retry limit, the fall back to 128-byte blocks, CAN, stray
// replies, a port that fails, and seeded noise on the cable.
#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include <gtest/gtest.h>

#include "sender_harness.h"

namespace sender_test {
namespace {

// Refuses the block with number `num` `count` times, then lets it pass.
ScriptedReceiver::Override NakBlock(uint8_t num, int count, int *done) {
  return [=](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && u.num == num && *done < count) {
      ++*done;
      return std::vector<uint8_t>{kNak};
    }
    return std::nullopt;
  };
}

class NakCount : public SenderRig, public ::testing::WithParamInterface<int> {};

TEST_P(NakCount, BlockGoesOutAgainUntilTheFourthNak) {
  const int naks = GetParam();
  const std::string path = MakeFile("n", 400, 4);
  int done = 0;
  rx.override = NakBlock(2, naks, &done);
  Start(path, 0, 0);
  const int32_t code = Run();
  std::vector<const Unit *> twos;
  for (const Unit *b : rx.Blocks())
    if (b->num == 2) twos.push_back(b);
  if (naks < 4) {
    EXPECT_EQ(code, 0);
    EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(400, 4)));
    EXPECT_EQ(twos.size(), static_cast<size_t>(naks + 1));
  } else {
    EXPECT_EQ(code, BLK_ERR_RETRY_LIMIT);
    EXPECT_EQ(twos.size(), 4u);  // four transmissions, not five
    EXPECT_TRUE(Logged("!COM1: Error -311 (Retry limit exceeded) @ State=0"));
  }
  for (const Unit *b : twos) {  // sent again from Buffer, byte for byte
    EXPECT_EQ(b->data, twos[0]->data);
    EXPECT_EQ(b->check, twos[0]->check);
  }
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_ERROR_COUNT), std::min(naks, 4));
  // NAK lines are written at every debug level.
  EXPECT_EQ(LoggedCount("COM1: Packet 2 NAKed"), static_cast<size_t>(std::min(naks, 4)));
}

INSTANTIATE_TEST_SUITE_P(Naks, NakCount, ::testing::Values(0, 1, 3, 4));

TEST_F(SenderRig, NaksSpreadOverBlocksDoNotAddUpToTheRetryLimit) {
  const std::string path = MakeFile("n", 128 * 6, 4);
  rx.override = [n = std::vector<int>(8, 0)](
                    const Unit &u, size_t) mutable -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && n[u.num] < 3) {
      ++n[u.num];
      return std::vector<uint8_t>{kNak};
    }
    return std::nullopt;
  };
  Start(path, 0, 0);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_ERROR_COUNT), 18);
  EXPECT_EQ(rx.files[0].bytes, Bytes(128 * 6, 4));
}

TEST_F(SenderRig, ThirdNakInAFileSwitchesTo128ByteBlocksUntilTheNextFile) {
  const std::string a = MakeFile("a", 5000, 1), b = MakeFile("b", 3000, 2);
  int done = 0;
  auto nak = NakBlock(1, 3, &done);
  bool inA = true;
  rx.override = [&](const Unit &u, size_t i) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kEot) inA = false;
    if (inA) return nak(u, i);
    return std::nullopt;
  };
  Start(a + "," + b, 1, 1);
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(rx.files.size(), 2u);
  EXPECT_EQ(rx.files[0].bytes, Bytes(5000, 1));
  EXPECT_EQ(rx.files[1].bytes, Bytes(3000, 2));
  std::vector<std::pair<int, size_t>> seen;
  for (const Unit *u : rx.Blocks()) seen.emplace_back(u->num, u->data.size());
  std::vector<std::pair<int, size_t>> want = {{0, 128}, {1, 1024}, {1, 1024}, {1, 1024}, {1, 1024}};
  // The rest of a: (5000 - 1024) / 128 = 31.06 -> 32 blocks of 128.
  for (int n = 2; n <= 33; ++n) want.emplace_back(n, 128);
  want.push_back({0, 128});
  want.push_back({1, 1024});
  want.push_back({2, 1024});
  for (int n = 3; n <= 10; ++n) want.emplace_back(n, 128);  // 952 bytes left
  want.push_back({0, 128});
  EXPECT_EQ(seen, want);
}

TEST_F(SenderRig, CanInReplyToABlockCancelsAtOnce) {
  const std::string path = MakeFile("c", 1000);
  rx.override = [](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && u.num == 3) return std::vector<uint8_t>{kCan};
    return std::nullopt;
  };
  Start(path, 0, 0);
  EXPECT_EQ(Run(), BLK_ERR_CANCELLED);
  EXPECT_EQ(rx.Blocks().size(), 3u);
  EXPECT_EQ(Pc().FileHandle, 0);
  EXPECT_TRUE(Logged("!COM1: Error -309 (Cancelled by other end) @ State=0"));
}

TEST_F(SenderRig, CanWhileAwaitingTheStartOrTheEotReplyIsDropped) {
  const std::string path = MakeFile("c", 100, 3);
  rx.override = [](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kEot) return std::vector<uint8_t>{kCan, kNak, kCan, kAck};
    return std::nullopt;
  };
  rx.batch = false;
  ASSERT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
  rx.Put({kCan, 'q', kCan});
  for (int i = 0; i < 10; ++i) Step();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), BLK_STATE_TX_AWAIT_START);
  rx.SendStart();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(100, 3)));
}

TEST_F(SenderRig, FiveCansInARowEndTheTransferInAnyWait) {
  // Four CANs, another byte, four more: no run of five, the send goes on.
  // A run of five then ends it at once, while the start character is
  // awaited and while the EOT's reply is.
  struct Case {
    bool inEotWait;
  } cases[] = {{false}, {true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.inEotWait ? "awaiting the EOT's reply" : "awaiting the start character");
    const std::string path = MakeFile("c", 100, 3);
    rx = ScriptedReceiver{};
    rx.batch = false;
    const std::vector<uint8_t> run = {kCan, kCan, kCan, kCan, kCan};
    if (c.inEotWait)
      rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
        if (u.kind == Unit::kEot) return run;
        return std::nullopt;
      };
    ASSERT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
    rx.Put({kCan, kCan, kCan, kCan, 'q', kCan, kCan, kCan, kCan});
    for (int i = 0; i < 20; ++i) Step();
    ASSERT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), BLK_STATE_TX_AWAIT_START);
    if (c.inEotWait) {
      rx.SendStart();
    } else {
      rx.Put({'q'});
      for (int i = 0; i < 5; ++i) Step();
      rx.Put(run);
    }
    EXPECT_EQ(Run(), BLK_ERR_CANCELLED);
    EXPECT_EQ(rx.Blocks().size(), c.inEotWait ? 1u : 0u);
    EXPECT_EQ(Pc().FileHandle, 0);
  }
}

struct StrayCase {
  uint8_t reply;
  const char *line;
};

void PrintTo(const StrayCase &c, std::ostream *os) { *os << "reply " << int(c.reply); }

class StrayReply : public SenderRig, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayReply, IsOutOfSync) {
  BLKDEBUG(1);
  const std::string path = MakeFile("o", 300);
  const uint8_t reply = GetParam().reply;
  rx.override = [=](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && u.num == 2) return std::vector<uint8_t>{reply};
    return std::nullopt;
  };
  Start(path, 0, 0);
  EXPECT_EQ(Run(), BLK_ERR_OUT_OF_SYNC);
  EXPECT_TRUE(Logged(GetParam().line));
  EXPECT_EQ(rx.Blocks().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, StrayReply,
    ::testing::Values(StrayCase{'C', "COM1:Packet 2 expects ACK/NAK not 43H"},
                      StrayCase{0xFF, "COM1:Packet 2 expects ACK/NAK not ffffH"},
                      StrayCase{0x80, "COM1:Packet 2 expects ACK/NAK not ff80H"},
                      StrayCase{kEot, "COM1:Packet 2 expects ACK/NAK not 4H"}));

TEST_F(SenderRig, RepeatedStartCharactersDuringABlockAreDropped) {
  // A receiver that keeps sending 'C' until the first block arrives: the
  // extra ones must not be taken as the reply to the block.
  const std::string path = MakeFile("r", 300, 6);
  Start(path, 0, 0);
  rx.Put({kCrcStart, kCrcStart, kCrcStart});
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(300, 6)));
}

TEST_F(SenderRig, PortThatFailsEndsTheTransferWithItsCode) {
  const std::string path = MakeFile("f", 2000);
  Start(path, 1, 0);
  int16_t r;
  while ((r = Step()) != 0) {
    if (BLKGETPARAMETER(kTx, BLK_QUERY_PACKET) == 2 && r == BLK_STATE_TX_FILL_BLOCK) {
      ASSERT_EQ(PortSimCut(kTx), 0);
    }
  }
  PortSimStats st{};
  ASSERT_EQ(PortSimGetStats(kTx, &st), 0);
  EXPECT_EQ(st.cut, 1u);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_TRUE(Logged("!COM1: Port Error -6 (Hardware) @ State=0"));
  EXPECT_EQ(Pc().FileHandle, 0);
  EXPECT_EQ(rx.Blocks().size(), 1u);
}

TEST_F(SenderRig, LineThatFailsBetweenBurstsEndsTheTransferWithItsCode) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 50), 50);
  const std::string path = MakeFile("f", 128);
  Start(path, 0, 0);
  int16_t r;
  while ((r = Step()) != BLK_STATE_TX_BURST) ASSERT_NE(r, 0);
  ASSERT_EQ(Step(), BLK_STATE_TX_BURST);  // first burst of 50 handed over
  const int32_t sent = BLKGETPARAMETER(kTx, BLK_QUERY_TX_TOTAL);
  ASSERT_EQ(PortSimCut(kTx), 0);
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), PORT_ERR_HARDWARE);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_TX_TOTAL), sent)
      << "a burst the port refused is not counted as sent";
  EXPECT_EQ(Pc().FileHandle, 0);
}

TEST_F(SenderRig, FileThatShrinksWhileItIsSentFailsWithDiskRead) {
  const std::string path = MakeFile("s", 1000);
  Start(path, 0, 0);
  bool cut = false;
  int16_t r;
  while ((r = Step()) != 0) {
    if (!cut && BLKGETPARAMETER(kTx, BLK_QUERY_PACKET) == 2 && r == BLK_STATE_TX_FILL_BLOCK) {
      ASSERT_EQ(::truncate(path.c_str(), 128), 0);
      cut = true;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_DISK_READ);
  EXPECT_EQ(rx.Blocks().size(), 1u);
  EXPECT_EQ(Pc().FileHandle, 0);
}

// Scripted faults on the line to the receiver: the damaged block is refused
// and sent again, and the file arrives byte for byte.
struct LineFault {
  const char *label;
  const char *option;
  uint8_t start;
};
void PrintTo(const LineFault &f, std::ostream *os) { *os << f.label; }

class ScriptedLineFault : public SenderRig, public ::testing::WithParamInterface<LineFault> {};

TEST_P(ScriptedLineFault, DamagedBlockIsSentAgain) {
  Reopen(GetParam().option, "");
  const std::string path = MakeFile("d", 600, 2);
  rx.partialTimeoutMs = 400;  // longer than the quarter-unit pause
  rx.starts = {GetParam().start};
  Start(path, 0, 0);
  EXPECT_EQ(Run(), 0);
  PortSimStats st{};
  ASSERT_EQ(PortSimGetStats(kTx, &st), 0);
  EXPECT_EQ(st.flipped + st.dropped + st.duplicated + st.inserted, 1u)
      << "the fault did not happen";
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_ERROR_COUNT), 1);  // one NAK
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(600, 2)));
}

INSTANTIATE_TEST_SUITE_P(Faults, ScriptedLineFault,
                         ::testing::Values(LineFault{"flip_crc", "at=200:flip", kCrcStart},
                                           LineFault{"flip_checksum", "at=200:flip", kNak},
                                           LineFault{"drop_data", "at=300:drop", kCrcStart},
                                           LineFault{"insert_data", "at=150:insert:21", kCrcStart},
                                           LineFault{"flip_check_value", "at=131:flip", kCrcStart}),
                         [](const auto &param) { return std::string(param.param.label); });

// Seeded noise in both directions, its rates drawn from the seed (and
// sometimes zero), seeds 1..16. Whatever happens, the sender either succeeds with every
// file intact or ends with one of its own codes; on a clean line it succeeds.
class SeededNoise : public SenderRig, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SeededNoise, EndsWithIntactFilesOrAKnownCode) {
  const uint32_t seed = GetParam();
  uint32_t x = seed * 747796405u + 2891336453u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  auto rate = [&](uint32_t scale) { return (next() % 2 == 0) ? 0.0 : (next() % scale) / 100000.0; };
  char fwd[256];
  std::snprintf(fwd, sizeof fwd, "seed=%u&flip=%.5f&drop=%.5f&dup=%.5f&insert=%.5f", seed, rate(60),
                rate(30), rate(30), rate(30));
  char back[256];
  std::snprintf(back, sizeof back, "seed=%u&flip=%.5f", seed + 1000,
                next() % 4 == 0 ? (next() % 200) / 100000.0 : 0.0);
  Reopen(fwd, back);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 2), 2);
  std::vector<std::vector<uint8_t>> want;
  std::string list;
  for (uint32_t i = 0; i < 3; ++i) {
    const size_t size = next() % 6000;
    list += (i ? "," : "") + MakeFile("f" + std::to_string(i), size, seed * 10 + i);
    want.push_back(Bytes(size, seed * 10 + i));
  }
  rx.partialTimeoutMs = 50;
  // CRC-16 only: two flips of one bit position in opposite directions leave
  // an arithmetic checksum unchanged, so noise can pass a checksum block
  // damaged; that is the check's limit, not the sender's.
  rx.starts = {kCrcStart};
  Start(list, static_cast<int16_t>(next() % 2), 1);
  const int32_t code = Run();
  PortSimStats st{}, sb{};
  ASSERT_EQ(PortSimGetStats(kTx, &st), 0);
  ASSERT_EQ(PortSimGetStats(kRx, &sb), 0);
  const uint32_t faults = st.flipped + st.dropped + st.duplicated + st.inserted + sb.flipped;
  SCOPED_TRACE(std::string(fwd) + " / " + back + " faults " + std::to_string(faults));
  if (faults == 0) {
    EXPECT_EQ(code, 0) << "a clean line must give success";
  }
  if (code == 0) {
    ASSERT_EQ(rx.files.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_TRUE(rx.files[i].bytes == want[i]) << "file " << i;
    EXPECT_TRUE(rx.batchEnded);
  } else {
    const std::vector<int32_t> known = {BLK_ERR_NO_START_CHAR, BLK_ERR_EOT_NOT_ACKED,
                                        BLK_ERR_CANCELLED,     BLK_ERR_OUT_OF_SYNC,
                                        BLK_ERR_RETRY_LIMIT,   BLK_ERR_TIMED_OUT};
    EXPECT_NE(std::find(known.begin(), known.end(), code), known.end()) << code;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededNoise, ::testing::Range(1u, 17u));

}  // namespace
}  // namespace sender_test

namespace sender_test {
namespace {

bool IsEndOfBatchBlock(const Unit &u) {
  return u.kind == Unit::kBlock && u.num == 0 && !u.data.empty() && u.data[0] == 0;
}

// A receiver that leaves once it has the end-of-batch block: its ACK never
// comes (not sent, lost, or the line goes with it). Every file was
// acknowledged, so the batch has succeeded all the same.
TEST_F(SenderRig, AnUnansweredEndOfBatchAfterEveryFileWasAcknowledgedIsNoFailure) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  const std::string a = MakeFile("a", 300, 1), b = MakeFile("b", 10, 2);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the line goes" : "no answer");
    rx = ScriptedReceiver{};
    log.clear();
    uint32_t sentAt = 0;
    rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
      if (!IsEndOfBatchBlock(u)) return std::nullopt;
      sentAt = PortTickCount();
      if (cut) PortSimCut(kRx);
      return std::vector<uint8_t>{};
    };
    Start(a + "," + b, 0, 1);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_FILES_DONE), 2);
    EXPECT_TRUE(Logged("COM1: the end of the batch was not ACKed; every file was"));
    // Within the EOT wait (one unit here), not the ten units of a data block.
    EXPECT_LE(PortTickCount() - sentAt, cut ? 2u : 102u);
  }
}

TEST_F(SenderRig, AnUnansweredDataBlockOfABatchStillTimesOut) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100), 100);
  rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && u.num == 1) return std::vector<uint8_t>{};
    return std::nullopt;
  };
  Start(MakeFile("d", 300, 1), 0, 1);
  EXPECT_EQ(Run(), BLK_ERR_TIMED_OUT);
}

}  // namespace
}  // namespace sender_test
