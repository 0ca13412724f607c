// Acquiring and releasing ports, the port check of every entry point, the
// settings and the queries.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "blkxfer.h"
#include "block_format.h"
#include "file_io.h"
#include "library_fixture.h"
#include "port_control.h"

using PortTable = library_test::LibraryTest;

namespace {

// The gap between the query types: no query.
constexpr int16_t kNoQuery = BLK_QUERY_FILE_BYTES - 1;

// Every entry point that takes a port, called on one port; each answers
// -316 when the port check fails.
struct PortCall {
  const char *name;
  std::function<int32_t(int16_t)> call;
};

const PortCall kPortCalls[] = {
    {"BLKGETFILENAME",
     [](int16_t p) {
       char b[8];
       return BLKGETFILENAME(p, b, sizeof b);
     }},
    {"BLKGETPARAMETER", [](int16_t p) { return BLKGETPARAMETER(p, BLK_QUERY_LAST_CODE); }},
    {"BLKGETPARAMETER(no query)", [](int16_t p) { return BLKGETPARAMETER(p, kNoQuery); }},
    {"BLKGETMESSAGE",
     [](int16_t p) {
       char b[8];
       return BLKGETMESSAGE(p, b, sizeof b);
     }},
    {"BLKABORT", [](int16_t p) { return BLKABORT(p); }},
    {"BLKDRIVER", [](int16_t p) { return BLKDRIVER(p); }},
    {"BLKSTARTTX", [](int16_t p) { return BLKSTARTTX(p, "x", 0, 0); }},
    {"BLKSTARTRX", [](int16_t p) { return BLKSTARTRX(p, "x", 'C', 0); }},
};

void ExpectEveryCallRefuses(int16_t port) {
  for (const PortCall &c : kPortCalls)
    EXPECT_EQ(c.call(port), BLK_ERR_PORT_RANGE) << c.name << " on port " << port;
}

}  // namespace

TEST_F(PortTable, BadRangesAreRefusedAndChangeNothing) {
  ASSERT_EQ(BLKACQUIRE(2, 4), 0);
  blk::Control(3).LastCode = -42;
  const int16_t ranges[][2] = {{5, 20}, {3, 2}, {-1, 4}, {20, 20}, {-5, -1}, {0, 20}};
  for (const auto &r : ranges) {
    EXPECT_EQ(BLKACQUIRE(r[0], r[1]), BLK_ERR_PORT_RANGE) << r[0] << ".." << r[1];
    EXPECT_EQ(blk::g_firstPort, 2);
    EXPECT_EQ(blk::g_lastPort, 4);
    EXPECT_EQ(BLKGETPARAMETER(3, BLK_QUERY_LAST_CODE), -42) << "the earlier block stays";
  }
}

TEST_F(PortTable, PortCheckOfEveryEntryPoint) {
  const int16_t noneAcquired[] = {-1, 0, 7, 19, 20, 99};
  for (int16_t port : noneAcquired) ExpectEveryCallRefuses(port);

  ASSERT_EQ(BLKACQUIRE(7, 7), 0);
  const int16_t outside[] = {-1, 0, 6, 8, 19, 20};
  for (int16_t port : outside) ExpectEveryCallRefuses(port);
  EXPECT_EQ(BLKGETPARAMETER(7, BLK_QUERY_DRIVER_CALLS), 0) << "a refused BLKDRIVER counts no call";
  EXPECT_EQ(BLKDRIVER(7), 0);
  EXPECT_EQ(BLKGETPARAMETER(7, BLK_QUERY_DRIVER_CALLS), 1);

  ASSERT_EQ(BLKRELEASE(), 0);
  const int16_t released[] = {-1, 0, 7, 19};
  for (int16_t port : released) ExpectEveryCallRefuses(port);
  EXPECT_EQ(BLKRELEASE(), BLK_ERR_PORT_RANGE);
}

TEST_F(PortTable, AllTwentyPortsGetTheirOwnFreshBlock) {
  ASSERT_EQ(BLKACQUIRE(0, 19), 0);
  for (int16_t port = 0; port < 20; ++port) {
    EXPECT_EQ(BLKDRIVER(port), 0);
    for (int i = 0; i < port; ++i) BLKDRIVER(port);
  }
  for (int16_t port = 0; port < 20; ++port)
    EXPECT_EQ(BLKGETPARAMETER(port, BLK_QUERY_DRIVER_CALLS), port + 1);
}

TEST_F(PortTable, FreshPortAnswersZeroToEveryQuery) {
  ASSERT_EQ(BLKACQUIRE(3, 5), 0);
  for (int16_t type = BLK_QUERY_LAST_CODE; type <= BLK_QUERY_DRIVER_CALLS; ++type)
    EXPECT_EQ(BLKGETPARAMETER(4, type), 0) << type;
  char name[16] = "junk";
  EXPECT_EQ(BLKGETFILENAME(4, name, sizeof name), 0);
  EXPECT_STREQ(name, "");
}

TEST_F(PortTable, QueriesAnswerFromTheBlock) {
  ASSERT_EQ(BLKACQUIRE(0, 1), 0);
  blk::PortControl &pc = blk::Control(1);
  pc.LastCode = BLK_ERR_RETRY_LIMIT;
  pc.Packet = 300;
  pc.State = BLK_STATE_TX_AWAIT_REPLY;
  pc.FileSize = 70000;
  pc.ErrorCount = 3;
  pc.LastRx = 0x80;
  pc.LastTx = 0xFF;
  pc.RxTotal = 0xFFFFFFFFu;
  pc.TxTotal = 123456;
  pc.DriverCalls = 77;
  const struct {
    int16_t type;
    int32_t answer;
  } cases[] = {{BLK_QUERY_LAST_CODE, BLK_ERR_RETRY_LIMIT},
               {BLK_QUERY_END_STATE, 0},
               {BLK_QUERY_PACKET, 300},
               {BLK_QUERY_STATE, BLK_STATE_TX_AWAIT_REPLY},
               {BLK_QUERY_FILE_SIZE, 70000},
               {BLK_QUERY_ERROR_COUNT, 3},
               {BLK_QUERY_ZERO, 0},
               {BLK_QUERY_LAST_RX, -128},
               {BLK_QUERY_LAST_TX, -1},
               {BLK_QUERY_RX_TOTAL, -1},
               {BLK_QUERY_TX_TOTAL, 123456},
               {BLK_QUERY_DRIVER_CALLS, 77},
               {BLK_QUERY_CONSTANT, BLK_QUERY_CONSTANT_VALUE},
               {kNoQuery, -1},
               {-1, -1},
               {BLK_SET_WAIT_FACTOR, -1}};  // a setting's type is no query
  for (const auto &c : cases) EXPECT_EQ(BLKGETPARAMETER(1, c.type), c.answer) << "type " << c.type;
}

TEST_F(PortTable, QueriesSixAndTwelveNeedNoPort) {
  const int16_t anyPort[] = {-1, 0, 99};
  for (int16_t port : anyPort) {
    EXPECT_EQ(BLKGETPARAMETER(port, BLK_QUERY_CONSTANT), 578);
    EXPECT_EQ(BLKGETPARAMETER(port, BLK_QUERY_ZERO), 0);
    EXPECT_EQ(BLKGETPARAMETER(port, kNoQuery), BLK_ERR_PORT_RANGE);
  }
}

TEST_F(PortTable, FileNameCopiesAtMostSizeBytes) {
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  blk::PortControl &pc = blk::Control(0);
  std::strcpy(pc.NameList, "A.TXT,B.TXT");
  pc.NameList[5] = '\0';
  pc.FileName = 6;  // the second name of a consumed list
  const struct {
    int16_t size;
    int16_t answer;
    const char *written;  // the bytes written, NUL included when it fits
    int writtenCount;
  } cases[] = {
      {16, 5, "B.TXT", 6}, {6, 5, "B.TXT", 6}, {5, 5, "B.TXT", 5},
      {3, 3, "B.T", 3},    {0, 0, "", 0},      {-4, 0, "", 0},
  };
  for (const auto &c : cases) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(BLKGETFILENAME(0, buffer, c.size), c.answer) << "size " << c.size;
    EXPECT_EQ(std::memcmp(buffer, c.written, static_cast<size_t>(c.writtenCount)), 0)
        << "size " << c.size;
    EXPECT_EQ(buffer[c.writtenCount], '#') << "nothing past the copy, size " << c.size;
  }
}

TEST_F(PortTable, SettingsTakeTheirRanges) {
  const struct {
    int16_t type, value, answer;
  } cases[] = {
      {BLK_SET_WAIT_FACTOR, 0, PORT_ERR_RANGE},
      {BLK_SET_WAIT_FACTOR, 1, 1},
      {BLK_SET_WAIT_FACTOR, 10, 10},
      {BLK_SET_WAIT_FACTOR, 11, PORT_ERR_RANGE},
      {BLK_SET_PAD_CHAR, 255, -1},
      {BLK_SET_PAD_CHAR, 200, -56},
      {BLK_SET_PAD_CHAR, 0x11A, 26},
      {BLK_SET_STARTUP_TIMEOUT, 90, 90},
      {BLK_SET_STARTUP_TIMEOUT, -3, -3},
      {BLK_SET_TIME_UNIT, 250, 250},
      {BLK_SET_TIME_UNIT, -7, -7},
      {BLK_SET_MAX_BURST, 0, PORT_ERR_RANGE},
      {BLK_SET_MAX_BURST, 1, 1},
      {BLK_SET_MAX_BURST, 1023, 1023},
      {BLK_SET_MAX_BURST, 1024, PORT_ERR_RANGE},
      {BLK_SET_BURST_SLEEP, -1, PORT_ERR_RANGE},
      {BLK_SET_BURST_SLEEP, 0, 0},
      {BLK_SET_BURST_SLEEP, 4999, 4999},
      {BLK_SET_BURST_SLEEP, 5000, PORT_ERR_RANGE},
      {BLK_SET_WAIT_FACTOR - 1, 1, -1},
      {BLK_SET_BURST_SLEEP + 1, 1, -1},
      {BLK_QUERY_LAST_CODE, 0, -1},  // a query's type is no setting
  };
  for (const auto &c : cases) {
    EXPECT_EQ(BLKSETPARAMETER(-5, c.type, c.value), c.answer) << c.type << " = " << c.value;
  }
}

TEST_F(PortTable, SettingsStoreWhatTheyTakeAndKeepOnRefusal) {
  EXPECT_EQ(blk::g_settings.WaitFactor, 4);
  EXPECT_EQ(blk::g_settings.PadChar, 0x1A);
  EXPECT_EQ(blk::g_settings.StartupTimeout, 60000);
  EXPECT_EQ(blk::g_settings.TimeUnit, 1000);
  EXPECT_EQ(blk::g_settings.MaxBurst, 1024);
  EXPECT_EQ(blk::g_settings.BurstSleep, 0);

  EXPECT_EQ(BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 1024), PORT_ERR_RANGE);
  EXPECT_EQ(blk::g_settings.MaxBurst, 1024) << "the load value survives a refused value";
  BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 100);
  BLKSETPARAMETER(0, BLK_SET_MAX_BURST, 0);
  EXPECT_EQ(blk::g_settings.MaxBurst, 100);
  BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, 90);
  EXPECT_EQ(blk::g_settings.StartupTimeout, 90000);
  BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, -32768);
  EXPECT_EQ(blk::g_settings.StartupTimeout, -32768000);
  BLKSETPARAMETER(0, BLK_SET_PAD_CHAR, 255);
  EXPECT_EQ(blk::g_settings.PadChar, 0xFF);
  BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, -2);
  EXPECT_EQ(blk::g_settings.TimeUnit, -2);
  BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 7);
  BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, 11);
  EXPECT_EQ(blk::g_settings.WaitFactor, 7);
  BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 300);
  BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, 5000);
  EXPECT_EQ(blk::g_settings.BurstSleep, 300);

  ASSERT_EQ(BLKACQUIRE(0, 3), 0);
  ASSERT_EQ(BLKRELEASE(), 0);
  EXPECT_EQ(blk::g_settings.WaitFactor, 7) << "acquiring and releasing keeps the settings";
  EXPECT_EQ(blk::g_settings.BurstSleep, 300);
}

TEST_F(PortTable, DebugLevelTakesTheLowTwoBits) {
  const int16_t cases[][2] = {{0, 0}, {1, 1},  {3, 3},      {4, 0},
                              {6, 2}, {-1, 3}, {-32768, 0}, {32767, 3}};
  for (const auto &c : cases) {
    EXPECT_EQ(BLKDEBUG(c[0]), c[1]) << c[0];
    EXPECT_EQ(blk::g_settings.DebugLevel, c[1]);
  }
}

TEST_F(PortTable, AcquireFillsTheCrcTable) {
  std::memset(blk::CrcTable, 0xAB, sizeof blk::CrcTable);
  ASSERT_EQ(BLKACQUIRE(0, 0), 0);
  EXPECT_EQ(blk::CrcTable[0], 0x0000);
  EXPECT_EQ(blk::CrcTable[1], 0x1021);
  EXPECT_EQ(blk::CrcTable[255], 0x1EF0);
}

TEST_F(PortTable, FailedCreationLeavesNoPortAcquired) {
  ASSERT_EQ(BLKACQUIRE(0, 1), 0);
  blk::FailBlockCreation(3);  // the third of four blocks
  EXPECT_EQ(BLKACQUIRE(10, 13), BLK_ERR_NO_MEMORY);
  EXPECT_EQ(blk::g_firstPort, -1);
  EXPECT_EQ(blk::g_lastPort, -1);
  const int16_t none[] = {0, 1, 10, 11, 12, 13};
  for (int16_t port : none) EXPECT_EQ(BLKDRIVER(port), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKRELEASE(), BLK_ERR_PORT_RANGE);
  blk::FailBlockCreation(0);
  EXPECT_EQ(BLKACQUIRE(10, 13), 0);
}

// A file that a block holds when the blocks are given back is closed, by
// BLKRELEASE and by a second BLKACQUIRE alike, and the new blocks start
// fresh.
TEST_F(PortTable, ReacquireAndReleaseCloseTheFilesTheBlocksHold) {
  char path[] = "/tmp/port_table_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(BLKACQUIRE(0, 2), 0);
    blk::PortControl &pc = blk::Control(1);
    pc.FileHandle = blk::FileOpenRead(path);
    ASSERT_GE(pc.FileHandle, 1);
    const int16_t handle = pc.FileHandle;
    pc.LastCode = BLK_ERR_CANCELLED;
    if (round == 0) {
      ASSERT_EQ(BLKACQUIRE(1, 3), 0);
      EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_LAST_CODE), 0) << "a fresh block";
    } else {
      ASSERT_EQ(BLKRELEASE(), 0);
    }
    EXPECT_EQ(blk::FileLength(handle), -1) << "the file was closed";
  }
  unlink(path);
}
