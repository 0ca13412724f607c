// The simulated cable's faults: scripted faults land on the chosen byte,
// random faults are counted and match what arrives, and a seed replays the
// same bytes at the same ticks however the host calls.
#include <gtest/gtest.h>
#include <portsvc.h>

#include <string>
#include <vector>

#include "sim_cable.h"

namespace {

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  return bytes;
}

std::vector<uint8_t> drain(int16_t port) {
  std::vector<uint8_t> got;
  uint8_t block[512];
  for (int16_t n; (n = PortReadBlock(port, block, sizeof block)) > 0;)
    got.insert(got.end(), block, block + n);
  return got;
}

void writeAll(int16_t port, const std::vector<uint8_t> &data) {
  for (size_t off = 0; off < data.size(); off += 8000) {
    const auto n = static_cast<int16_t>(std::min<size_t>(8000, data.size() - off));
    ASSERT_EQ(PortWriteBlock(port, data.data() + off, n), n);
  }
}

TEST(SimFaults, ScriptedFaultsHitTheChosenBytesOfTheirDirection) {
  SimCablePair cable(0, 1, "at=3:flip:0x80&at=5:drop&at=7:dup&at=9:insert:0x55&at=9:flip",
                     "at=0:drop", 0);
  ASSERT_TRUE(cable.ok());
  const std::vector<uint8_t> data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  writeAll(0, data);
  const std::vector<uint8_t> expected = {0, 1, 2, 3 ^ 0x80, 4, 6, 7, 7, 8, 9 ^ 0x01, 0x55, 10, 11};
  EXPECT_EQ(drain(1), expected);
  PortSimStats s{};
  ASSERT_EQ(PortSimGetStats(0, &s), 0);
  EXPECT_EQ(s.sent, 12u);
  EXPECT_EQ(s.flipped, 2u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.duplicated, 1u);
  EXPECT_EQ(s.inserted, 1u);
  EXPECT_EQ(s.noise, 0u);
  EXPECT_EQ(s.cut, 0u);

  // The other direction has its own script: its first byte is lost.
  writeAll(1, {'a', 'b'});
  EXPECT_EQ(drain(0), (std::vector<uint8_t>{'b'}));
  ASSERT_EQ(PortSimGetStats(1, &s), 0);
  EXPECT_EQ(s.dropped, 1u);
}

struct RandomFaultCase {
  const char *options;
  uint32_t PortSimStats::*counter;
  double expectedPerByte;
};

TEST(SimFaults, RandomFaultsAreCountedAndMatchWhatArrives) {
  const RandomFaultCase cases[] = {
      {"flip=0.01", &PortSimStats::flipped, 0.01},
      {"drop=0.01", &PortSimStats::dropped, 0.01},
      {"dup=0.01", &PortSimStats::duplicated, 0.01},
      {"insert=0.01", &PortSimStats::inserted, 0.01},
      {"burst=0.002&burstlen=5", &PortSimStats::noise, 0.01},
  };
  const size_t n = 20000;
  const std::vector<uint8_t> data = counting(n);
  for (const RandomFaultCase &c : cases) {
    SimCablePair cable(0, 1, std::string(c.options) + "&seed=11", "", 0);
    ASSERT_TRUE(cable.ok());
    std::vector<uint8_t> got;
    for (size_t off = 0; off < n; off += 4000) {
      writeAll(0, std::vector<uint8_t>(data.begin() + off, data.begin() + off + 4000));
      const std::vector<uint8_t> part = drain(1);
      got.insert(got.end(), part.begin(), part.end());
    }
    PortSimStats s{};
    ASSERT_EQ(PortSimGetStats(0, &s), 0);
    const uint32_t count = s.*c.counter;
    EXPECT_EQ(s.sent, n) << c.options;
    EXPECT_GT(count, c.expectedPerByte * n * 0.6) << c.options;
    EXPECT_LT(count, c.expectedPerByte * n * 1.4) << c.options;
    EXPECT_EQ(s.flipped + s.dropped + s.duplicated + s.inserted + s.noise, count) << c.options;

    if (c.counter == &PortSimStats::flipped || c.counter == &PortSimStats::noise) {
      ASSERT_EQ(got.size(), n) << c.options;
      size_t differing = 0;
      for (size_t i = 0; i < n; ++i) {
        if (got[i] != data[i]) {
          ++differing;
          // A flip changes exactly one bit.
          if (c.counter == &PortSimStats::flipped) {
            EXPECT_EQ(__builtin_popcount(got[i] ^ data[i]), 1);
          }
        }
      }
      if (c.counter == &PortSimStats::flipped) {
        EXPECT_EQ(differing, count);
      } else {
        EXPECT_GT(differing, count * 9 / 10);  // noise may match the byte it replaces (1 in 256)
      }
    } else if (c.counter == &PortSimStats::dropped) {
      EXPECT_EQ(got.size(), n - count);
    } else {
      EXPECT_EQ(got.size(), n + count) << c.options;
    }
  }
}

struct Capture {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ticks;
  PortSimStats stats{};
};

const char *const kAllFaults =
    "latency=2&flip=0.003&drop=0.003&dup=0.003&insert=0.003&burst=0.001&burstlen=3";

// Sends data over a faulty 9600-baud cable; `stepwise` polls the receiver
// every millisecond (with extra calls in between) instead of sleeping in
// PortWait until the next arrival.
Capture transfer(uint64_t seed, const std::vector<uint8_t> &data, bool stepwise) {
  Capture run;
  SimCablePair cable(0, 1, std::string(kAllFaults) + "&seed=" + std::to_string(seed), "", 9600, 77);
  EXPECT_TRUE(cable.ok());
  writeAll(0, data);
  auto take = [&] {
    for (int16_t b; (b = PortGetByte(1)) >= 0;) {
      run.bytes.push_back(static_cast<uint8_t>(b));
      run.ticks.push_back(PortTickCount());
    }
  };
  const uint32_t limit = 77 + static_cast<uint32_t>(data.size()) * 2 + 100;
  while (static_cast<int32_t>(PortTickCount() - limit) < 0) {
    if (stepwise) {
      cable.advance(1);
      PortTxCount(0);
      PortSendReady(1);
    } else {
      PortWait(50);
    }
    take();
  }
  PortSimGetStats(0, &run.stats);
  return run;
}

TEST(SimFaults, SameSeedGivesTheSameBytesAndTicksHoweverTheHostCalls) {
  const std::vector<uint8_t> data = counting(3000);
  const Capture a = transfer(42, data, false);
  const Capture b = transfer(42, data, true);
  ASSERT_FALSE(a.bytes.empty());
  EXPECT_NE(a.bytes, data);  // the faults did something
  EXPECT_EQ(a.bytes, b.bytes);
  // PortWait wakes at a byte's arrival to the microsecond; the stepwise host
  // sees it at the first whole tick after: never later, at most 1 ms earlier.
  ASSERT_EQ(a.ticks.size(), b.ticks.size());
  for (size_t i = 0; i < a.ticks.size(); ++i) {
    EXPECT_LE(a.ticks[i], b.ticks[i]) << i;
    EXPECT_LE(b.ticks[i] - a.ticks[i], 1u) << i;
  }
  EXPECT_EQ(a.stats.flipped, b.stats.flipped);
  EXPECT_EQ(a.stats.noise, b.stats.noise);
  EXPECT_GT(a.stats.flipped, 0u);
  EXPECT_GT(a.stats.dropped, 0u);
  EXPECT_GT(a.stats.duplicated, 0u);
  EXPECT_GT(a.stats.inserted, 0u);
  EXPECT_GT(a.stats.noise, 0u);

  const Capture other = transfer(43, data, false);
  EXPECT_NE(other.bytes, a.bytes);
}

// Sends 300 bytes in three parts of 100 over a cable that starts with
// startOptions; its faults change to middle before the second part and to
// last before the third. Answers what arrived of each part.
std::vector<std::vector<uint8_t>> faultsChangedTwice(const char *startOptions, const char *middle,
                                                     const char *last) {
  SimCablePair cable(0, 1, startOptions, "", 0);
  EXPECT_TRUE(cable.ok());
  std::vector<std::vector<uint8_t>> parts;
  const std::vector<uint8_t> part = counting(100);
  for (const char *rates : {static_cast<const char *>(nullptr), middle, last}) {
    if (rates != nullptr) {
      EXPECT_EQ(PortSimSetFaults(0, rates), PORT_OK) << rates;
    }
    writeAll(0, part);
    parts.push_back(drain(1));
  }
  return parts;
}

TEST(SimFaults, FaultsChangedWhileTheCableRunsTakeEffectAtTheNextByteAndReplay) {
  const std::vector<uint8_t> part = counting(100);
  // A clean line turns into one that loses every byte, then heals.
  const auto parts = faultsChangedTwice("seed=3", "drop=1", "");
  EXPECT_EQ(parts[0], part);
  EXPECT_TRUE(parts[1].empty());
  EXPECT_EQ(parts[2], part);

  // Noise that starts and then stops; the same changes at the same bytes
  // give the same bytes again.
  const auto noisy = faultsChangedTwice("seed=3&flip=0.1&burst=0.05&burstlen=50", "flip=0.1", "");
  EXPECT_NE(noisy[0], part);
  EXPECT_NE(noisy[1], part);
  EXPECT_EQ(noisy[2], part) << "a burst under way ends with the change";
  EXPECT_EQ(faultsChangedTwice("seed=3&flip=0.1&burst=0.05&burstlen=50", "flip=0.1", ""), noisy);

  // Scripted faults go with the rest and come with the new text, counted
  // from the direction's first byte: byte 150 is lost, byte 250 no more.
  const auto scripted = faultsChangedTwice("at=250:drop", "at=150:drop", "");
  EXPECT_EQ(scripted[1].size(), 99u);
  EXPECT_EQ(scripted[2], part);
}

TEST(SimFaults, OnlyFaultOptionsChangeWhileTheCableRuns) {
  SimCablePair cable(0, 1, "", "", 0);
  ASSERT_TRUE(cable.ok());
  for (const char *bad : {"latency=5", "seed=2", "rxq=64", "flip=2", "drop=-0.1", "burstlen=0",
                          "at=3:bogus", "cut=x", "bogus=1", "flip"}) {
    EXPECT_EQ(PortSimSetFaults(0, bad), PORT_ERR_DEVICE) << bad;
  }
  // A refused text changes nothing.
  EXPECT_EQ(PortSimSetFaults(0, "drop=1&latency=5"), PORT_ERR_DEVICE);
  writeAll(0, counting(50));
  EXPECT_EQ(drain(1), counting(50));
  EXPECT_EQ(PortSimSetFaults(0, nullptr), PORT_OK);
}

TEST(SimFaults, EqualSeedsOnBothEndsStillGiveIndependentDirections) {
  SimCablePair cable(0, 1, "flip=0.05&seed=5", "flip=0.05&seed=5", 0);
  ASSERT_TRUE(cable.ok());
  const std::vector<uint8_t> data = counting(2000);
  writeAll(0, data);
  writeAll(1, data);
  EXPECT_NE(drain(1), drain(0));
}

}  // namespace
