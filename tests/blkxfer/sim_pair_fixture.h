// Both ends of the block engine in one process: port 0 receives and port 1
// sends, joined by a simulated cable on the simulated clock, in a folder of
// the test's own (the current folder while the test runs, with "src" made
// in it for the files to send).
#ifndef TESTS_BLKXFER_SIM_PAIR_FIXTURE_H
#define TESTS_BLKXFER_SIM_PAIR_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "blkxfer.h"
#include "peer_process.h"
#include "portsvc.h"

namespace library_test {

class SimPair : public ::testing::Test {
 protected:
  static constexpr int16_t kRx = 0;
  static constexpr int16_t kTx = 1;

  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    ASSERT_EQ(::getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
    ASSERT_EQ(::mkdir("src", 0700), 0);
    PortClockSimulate(5000);
    static int cable = 0;
    const std::string name =
        "sim://pair" + std::to_string(::getpid()) + "_" + std::to_string(++cable);
    ASSERT_EQ(PortOpen(kRx, name.c_str(), 0), 0);
    ASSERT_EQ(PortOpen(kTx, name.c_str(), 0), 0);
    ASSERT_EQ(BLKACQUIRE(0, 1), 0);
    BLKDEBUG(0);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, 100);
  }
  void TearDown() override {
    BLKRELEASE();
    PortClose(kRx);
    PortClose(kTx);
    PortClockReal();
    if (oldCwd_[0] != '\0') (void)::chdir(oldCwd_);
  }

  xfer_test::TempDir dir_;

 private:
  char oldCwd_[4096] = {};
};

}  // namespace library_test

#endif
