// Damage on the simulated cable between our own ends: every early byte
// of either direction flipped or lost (the first headers, the ZFILE
// subpacket, the first ZRPOS and ZDATA), bytes in the middle of the data
// and in the ZRPOS that answers them, seeded faults of every kind, and a
// cut line. Every run that ends well is byte-exact; one that does not
// leaves a prefix of the source and says how much arrived.
#include <gtest/gtest.h>

#include <string>

#include "zm_pair.h"

namespace {

using namespace zmtest;

bool IsPrefix(const Bytes &part, const Bytes &whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

void ExpectExact(ZmPair &pair, const char *name) {
  EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
  EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
  EXPECT_TRUE(pair.Received(name) == pair.Source(name)) << pair.Logs();
}

// Every fault point of the first 160 bytes each way: the startup, ZFILE
// and its subpacket, the receiver's ZRINITs and ZRPOS, the ZDATA header.
TEST(ZmDamage, EveryEarlyByteEachWay) {
  for (const char *kind : {"flip:0x10", "drop"}) {
    for (int direction = 0; direction < 2; ++direction) {
      for (int at = 0; at < 160; ++at) {
        SCOPED_TRACE(std::string(direction == 0 ? "sender's " : "receiver's ") + kind + " at " +
                     std::to_string(at));
        const std::string fault = "at=" + std::to_string(at) + ":" + kind;
        ZmPair pair(direction == 1 ? fault : "", direction == 0 ? fault : "");
        pair.AddSource("f.bin", Pattern(3000));
        ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
        ExpectExact(pair, "f.bin");
      }
    }
  }
}

// Damage inside the data: the receiver asks again from its last good
// offset, and the sender goes back there (the restart is reported).
TEST(ZmDamage, InTheDataAndInTheZrposThatAnswersIt) {
  struct Case {
    const char *name;
    std::string rx;  // faults on what the receiver sends
    std::string tx;  // faults on what the sender sends
  };
  const Case cases[] = {
      {"flip", "", "at=20000:flip"},
      {"drop", "", "at=20000:drop"},
      {"duplicate", "", "at=20000:dup"},
      {"insert", "", "at=20000:insert:0x2a"},
      {"noise burst", "", "at=20000:flip&at=20001:flip:0xff&at=20002:drop&at=20003:insert:0x18"},
      {"two apart", "", "at=20000:flip&at=60000:flip"},
      // The receiver's ZRPOS after the flip is lost or damaged too: it
      // asks again when the data it waits for does not come.
      {"ZRPOS flipped", "at=70:flip&at=71:flip&at=75:flip", "at=20000:flip"},
      {"ZRPOS dropped", "at=66:drop&at=70:drop&at=80:drop", "at=20000:flip"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZmPair pair(c.rx, c.tx);
    pair.AddSource("f.bin", Pattern(100000));
    ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
    ExpectExact(pair, "f.bin");
    EXPECT_GE(ZMGETPARAMETER(kTx, ZM_QUERY_RESTARTS), 1);
    const auto restarts = ZmPair::OfKind(pair.txEvents, ZM_EVENT_RESTART);
    ASSERT_FALSE(restarts.empty());
    EXPECT_GT(restarts[0].offset, 0);
    EXPECT_LT(restarts[0].offset, 20000);
  }
}

// Seeded faults of every kind both ways (rates drawn per seed, with more
// retries than the load value), then a healed line: each run finishes,
// byte-exact. A failing seed is printed by the trace.
TEST(ZmDamage, SeededFaultsThenAHealedLine) {
  int64_t restarts = 0;
  int64_t errors = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const double rate = 0.00005 * (seed % 4);
    const std::string faults =
        "seed=" + std::to_string(seed) + "&flip=" + std::to_string(rate) +
        "&drop=" + std::to_string(rate) + "&dup=" + std::to_string(rate / 2) +
        "&insert=" + std::to_string(rate / 2) + "&burst=" + std::to_string(rate / 4);
    ZmPair pair(faults, faults);
    for (int16_t port : {kRx, kTx}) ASSERT_EQ(ZMSETPARAMETER(port, ZM_SET_RETRIES, 100), 100);
    pair.AddSource("a", Pattern(150000, seed));
    pair.AddSource("b", Pattern(777, seed + 1));
    ASSERT_TRUE(pair.Run({"a", "b"}, 1200000, [](uint32_t ms) {
      if (ms == 60000) {
        PortSimSetFaults(kRx, "");
        PortSimSetFaults(kTx, "");
      }
    })) << pair.Logs();
    ExpectExact(pair, "a");
    ExpectExact(pair, "b");
    restarts += ZMGETPARAMETER(kTx, ZM_QUERY_RESTARTS);
    errors += ZMGETPARAMETER(kRx, ZM_QUERY_ERRORS) + ZMGETPARAMETER(kTx, ZM_QUERY_ERRORS);
  }
  // The faults did strike.
  EXPECT_GT(restarts, 12);
  EXPECT_GT(errors, 12);
}

// A cut line: both ends fail, the received file is a prefix of the source,
// and the receiver's end event says how many bytes it holds.
TEST(ZmDamage, CutLineLeavesAPrefix) {
  for (int cutAt : {200, 30000, 90000}) {
    SCOPED_TRACE(cutAt);
    ZmPair pair("", "cut=" + std::to_string(cutAt));
    pair.AddSource("f.bin", Pattern(100000));
    ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
    EXPECT_NE(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK);
    EXPECT_NE(ZMGETPARAMETER(kTx, ZM_QUERY_LAST_CODE), ZM_OK);
    const Bytes got = pair.Received("f.bin");
    EXPECT_TRUE(IsPrefix(got, pair.Source("f.bin")));
    const auto ends = ZmPair::OfKind(pair.rxEvents, ZM_EVENT_FILE_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].code, ZM_OK);
    EXPECT_EQ(ends[0].offset, static_cast<int64_t>(got.size()));
  }
}

}  // namespace
