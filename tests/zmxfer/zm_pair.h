// Test fixture: our sender (port 1) and receiver (port 0) on the two ends
// of a simulated cable, on the simulated clock, with a folder for each
// side, and the events each side reported.
//
//   ZmPair pair("", "");                  // sim:// options per end
//   pair.AddSource("a.bin", Pattern(1000));
//   ASSERT_TRUE(pair.Run({"a.bin"}));     // both ends finished in time
//   EXPECT_EQ(pair.Received("a.bin"), pair.Source("a.bin"));
#ifndef XFER_TESTS_ZMXFER_ZM_PAIR_H
#define XFER_TESTS_ZMXFER_ZM_PAIR_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "open_descriptors.h"
#include "sim_cable.h"
#include "test_files.h"
#include "zmxfer.h"

namespace zmtest {

using Bytes = std::vector<uint8_t>;

constexpr int16_t kRx = 0;
constexpr int16_t kTx = 1;

// Bytes drawn from seed: every value appears, ZDLE and XON among them.
inline Bytes Pattern(size_t n, uint32_t seed = 7) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

struct ZmPair {
  explicit ZmPair(const std::string &rxOptions = "", const std::string &txOptions = "",
                  int32_t baud = 1000000)
      : cable(kRx, kTx, rxOptions, txOptions, baud) {
    EXPECT_TRUE(cable.ok());
    descriptorsBefore = xfer_test::OpenDescriptorCount();
    EXPECT_EQ(ZMACQUIRE(kRx, kTx), ZM_OK);
    EXPECT_EQ(ZMSETDIRECTORY(kRx, in.Path().c_str()), ZM_OK);
    // Short waits, so that a recovery by time-out costs little simulated time.
    for (int16_t port : {kRx, kTx}) EXPECT_EQ(ZMSETPARAMETER(port, ZM_SET_TIMEOUT, 2000), 2000);
  }
  // Every transfer, whatever its end, leaves no file open once released.
  ~ZmPair() {
    ZMRELEASE();
    EXPECT_EQ(xfer_test::OpenDescriptorCount(), descriptorsBefore) << "a descriptor was left open";
  }

  void AddSource(const std::string &name, const Bytes &bytes) {
    ASSERT_TRUE(xfer_test::WriteFileBytes(out.File(name), bytes));
  }
  Bytes Source(const std::string &name) const { return Read(out.File(name)); }
  Bytes Received(const std::string &name) const { return Read(in.File(name)); }
  static Bytes Read(const std::string &path) {
    Bytes b;
    EXPECT_TRUE(xfer_test::ReadFileBytes(path, &b)) << path;
    return b;
  }

  // Starts both ends (receiver first), hands the sender the files, and
  // drives both until both are idle or limitMs of simulated time passed.
  // between() runs after every millisecond (to change faults midway).
  bool Run(const std::vector<std::string> &names, uint32_t limitMs = 600000,
           const std::function<void(uint32_t)> &between = nullptr) {
    EXPECT_EQ(ZMSTARTRX(kRx), ZM_OK);
    EXPECT_EQ(ZMSTARTTX(kTx), ZM_OK);
    for (const std::string &n : names)
      EXPECT_EQ(ZMADDFILE(kTx, out.File(n).c_str(), nullptr), ZM_OK);
    EXPECT_EQ(ZMENDBATCH(kTx), ZM_OK);
    uint32_t elapsed = 0;
    const bool done = cable.runUntil(
        [&] {
          // Several driver rounds a millisecond, as a host that is woken
          // by its line would make.
          bool busy = false;
          for (int i = 0; i < 4; ++i) {
            busy = ZMDRIVER(kTx) == ZM_DRIVER_BUSY;
            busy = (ZMDRIVER(kRx) == ZM_DRIVER_BUSY) || busy;
            Drain();
          }
          if (between) between(elapsed++);
          return !busy;
        },
        limitMs);
    Drain();
    // Idle ends hold only the receive folder.
    if (done) {
      EXPECT_EQ(xfer_test::OpenDescriptorCount(), descriptorsBefore + 1);
    }
    return done;
  }

  void Drain() {
    ZMEvent e;
    while (ZMGETEVENT(kRx, &e) == 1) rxEvents.push_back(e);
    while (ZMGETEVENT(kTx, &e) == 1) txEvents.push_back(e);
    char line[81];
    while (ZMGETMESSAGE(kRx, line, sizeof line) == 1) rxLog += std::string("rx ") + line + "\n";
    while (ZMGETMESSAGE(kTx, line, sizeof line) == 1) txLog += std::string("tx ") + line + "\n";
  }

  // The events of one kind a side reported, in order.
  static std::vector<ZMEvent> OfKind(const std::vector<ZMEvent> &events, int16_t kind) {
    std::vector<ZMEvent> out;
    for (const ZMEvent &e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  std::string Logs() const { return rxLog + txLog; }

  SimCablePair cable;
  int descriptorsBefore = 0;
  xfer_test::TempDir out;  // the sender's files
  xfer_test::TempDir in;   // the receive folder
  std::vector<ZMEvent> rxEvents, txEvents;
  std::string rxLog, txLog;
};

}  // namespace zmtest

#endif
