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
#include "frame_fixture.h"
#include "port_control.h"

using PortTable = frame_test::FrameTest;

namespace {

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
    {"BLKGETPARAMETER", [](int16_t p) { return BLKGETPARAMETER(p, 0); }},
    {"BLKGETPARAMETER(13)", [](int16_t p) { return BLKGETPARAMETER(p, 13); }},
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
    EXPECT_EQ(c.call(port), -316) << c.name << " on port " << port;
}

}  // namespace

TEST_F(PortTable, BadRangesAreRefusedAndChangeNothing) {
  ASSERT_EQ(BLKACQUIRE(2, 4), 0);
  blk::Control(3).LastCode = -42;
  const int16_t ranges[][2] = {{5, 20}, {3, 2}, {-1, 4}, {20, 20}, {-5, -1}, {0, 20}};
  for (const auto &r : ranges) {
    EXPECT_EQ(BLKACQUIRE(r[0], r[1]), -316) << r[0] << ".." << r[1];
    EXPECT_EQ(blk::g_firstPort, 2);
    EXPECT_EQ(blk::g_lastPort, 4);
    EXPECT_EQ(BLKGETPARAMETER(3, 0), -42) << "the earlier block stays";
  }
}

TEST_F(PortTable, PortCheckOfEveryEntryPoint) {
  const int16_t noneAcquired[] = {-1, 0, 7, 19, 20, 99};
  for (int16_t port : noneAcquired) ExpectEveryCallRefuses(port);

  ASSERT_EQ(BLKACQUIRE(7, 7), 0);
  const int16_t outside[] = {-1, 0, 6, 8, 19, 20};
  for (int16_t port : outside) ExpectEveryCallRefuses(port);
  EXPECT_EQ(BLKGETPARAMETER(7, 11), 0) << "a refused BLKDRIVER counts no call";
  EXPECT_EQ(BLKDRIVER(7), 0);
  EXPECT_EQ(BLKGETPARAMETER(7, 11), 1);

  ASSERT_EQ(BLKRELEASE(), 0);
  const int16_t released[] = {-1, 0, 7, 19};
  for (int16_t port : released) ExpectEveryCallRefuses(port);
  EXPECT_EQ(BLKRELEASE(), -316);
}

TEST_F(PortTable, AllTwentyPortsGetTheirOwnFreshBlock) {
  ASSERT_EQ(BLKACQUIRE(0, 19), 0);
  for (int16_t port = 0; port < 20; ++port) {
    EXPECT_EQ(BLKDRIVER(port), 0);
    for (int i = 0; i < port; ++i) BLKDRIVER(port);
  }
  for (int16_t port = 0; port < 20; ++port) EXPECT_EQ(BLKGETPARAMETER(port, 11), port + 1);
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
  pc.LastCode = -311;
  pc.Packet = 300;
  pc.State = 213;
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
  } cases[] = {{0, -311}, {1, 0},    {2, 300}, {3, 213}, {4, 70000},   {5, 3},
               {6, 0},    {7, -128}, {8, -1},  {9, -1},  {10, 123456}, {11, 77},
               {12, 578}, {13, -1},  {-1, -1}, {52, -1}};
  for (const auto &c : cases) EXPECT_EQ(BLKGETPARAMETER(1, c.type), c.answer) << "type " << c.type;
}

TEST_F(PortTable, QueriesSixAndTwelveNeedNoPort) {
  const int16_t anyPort[] = {-1, 0, 99};
  for (int16_t port : anyPort) {
    EXPECT_EQ(BLKGETPARAMETER(port, 12), 578);
    EXPECT_EQ(BLKGETPARAMETER(port, 6), 0);
    EXPECT_EQ(BLKGETPARAMETER(port, 13), -316);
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
      {52, 0, -101},  {52, 1, 1},      {52, 10, 10},     {52, 11, -101},   {53, 255, -1},
      {53, 200, -56}, {53, 0x11A, 26}, {54, 90, 90},     {54, -3, -3},     {55, 250, 250},
      {55, -7, -7},   {56, 0, -101},   {56, 1, 1},       {56, 1023, 1023}, {56, 1024, -101},
      {57, -1, -101}, {57, 0, 0},      {57, 4999, 4999}, {57, 5000, -101}, {51, 1, -1},
      {58, 1, -1},    {0, 0, -1},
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

  EXPECT_EQ(BLKSETPARAMETER(0, 56, 1024), -101);
  EXPECT_EQ(blk::g_settings.MaxBurst, 1024) << "the load value survives a refused value";
  BLKSETPARAMETER(0, 56, 100);
  BLKSETPARAMETER(0, 56, 0);
  EXPECT_EQ(blk::g_settings.MaxBurst, 100);
  BLKSETPARAMETER(0, 54, 90);
  EXPECT_EQ(blk::g_settings.StartupTimeout, 90000);
  BLKSETPARAMETER(0, 54, -32768);
  EXPECT_EQ(blk::g_settings.StartupTimeout, -32768000);
  BLKSETPARAMETER(0, 53, 255);
  EXPECT_EQ(blk::g_settings.PadChar, 0xFF);
  BLKSETPARAMETER(0, 55, -2);
  EXPECT_EQ(blk::g_settings.TimeUnit, -2);
  BLKSETPARAMETER(0, 52, 7);
  BLKSETPARAMETER(0, 52, 11);
  EXPECT_EQ(blk::g_settings.WaitFactor, 7);
  BLKSETPARAMETER(0, 57, 300);
  BLKSETPARAMETER(0, 57, 5000);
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
  EXPECT_EQ(BLKACQUIRE(10, 13), -319);
  EXPECT_EQ(blk::g_firstPort, -1);
  EXPECT_EQ(blk::g_lastPort, -1);
  const int16_t none[] = {0, 1, 10, 11, 12, 13};
  for (int16_t port : none) EXPECT_EQ(BLKDRIVER(port), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKRELEASE(), -316);
  blk::FailBlockCreation(0);
  EXPECT_EQ(BLKACQUIRE(10, 13), 0);
}

// A file that a block holds when the blocks are given back is closed, by
// BLKRELEASE and by a second BLKACQUIRE alike, and the new blocks start
// fresh.
TEST_F(PortTable, ReacquireAndReleaseCloseTheFilesTheBlocksHold) {
  char path[] = "/tmp/frame_acquireXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(BLKACQUIRE(0, 2), 0);
    blk::PortControl &pc = blk::Control(1);
    pc.FileHandle = blk::FileOpenRead(path);
    ASSERT_GE(pc.FileHandle, 1);
    const int16_t handle = pc.FileHandle;
    pc.LastCode = -309;
    if (round == 0) {
      ASSERT_EQ(BLKACQUIRE(1, 3), 0);
      EXPECT_EQ(BLKGETPARAMETER(1, 0), 0) << "a fresh block";
    } else {
      ASSERT_EQ(BLKRELEASE(), 0);
    }
    EXPECT_EQ(blk::FileLength(handle), -1) << "the file was closed";
  }
  unlink(path);
}
