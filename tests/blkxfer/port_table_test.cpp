// Acquiring and releasing ports, the port check of every entry point, the
// CRC table filled at acquire, and the files a block holds at release.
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

// Every entry point that takes a port, called on one port; each answers
// -316 when the port check fails.
struct PortCall {
  const char *name;
  // Returns int32_t so that one signature holds both the 16-bit answers and the 32-bit ones of
  // BLKGETPARAMETER.
  std::function<int32_t(int16_t)> call;
};

const PortCall kPortCalls[] = {
    {"BLKGETFILENAME",
     [](int16_t p) {
       char b[8];
       return BLKGETFILENAME(p, b, sizeof b);
     }},
    {"BLKGETPARAMETER", [](int16_t p) { return BLKGETPARAMETER(p, BLK_QUERY_LAST_CODE); }},
    {"BLKGETPARAMETER(no query)",
     [](int16_t p) { return BLKGETPARAMETER(p, BLK_QUERY_FILE_BYTES - 1); }},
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

// The "no query" entry also has to answer -316 here, not -1: the port is checked before the query
// type.
void ExpectEveryCallRefuses(int16_t port) {
  for (const PortCall &c : kPortCalls)
    EXPECT_EQ(c.call(port), BLK_ERR_PORT_RANGE) << c.name << " on port " << port;
}

}  // namespace

TEST_F(PortTable, BadRangesAreRefusedAndChangeNothing) {
  ASSERT_EQ(BLKACQUIRE(2, 4), 0);
  // A mark that a newly created block would not hold, so finding it later shows that the refused
  // calls did not replace the block.
  blk::Control(3).LastCode = -42;
  // Valid ranges lie within 0 to 19 with first not above last. The pairs break this at the upper
  // end, by order, at the lower end, or wholly outside.
  const int16_t ranges[][2] = {{5, 20}, {3, 2}, {-1, 4}, {20, 20}, {-5, -1}, {0, 20}};
  for (const auto &r : ranges) {
    EXPECT_EQ(BLKACQUIRE(r[0], r[1]), BLK_ERR_PORT_RANGE) << r[0] << ".." << r[1];
    EXPECT_EQ(blk::g_firstPort, 2);
    EXPECT_EQ(blk::g_lastPort, 4);
    EXPECT_EQ(BLKGETPARAMETER(3, BLK_QUERY_LAST_CODE), -42) << "the earlier block stays";
  }
}

TEST_F(PortTable, PortCheckOfEveryEntryPoint) {
  // Nothing is acquired yet, so ports 0, 7 and 19 are refused too, although they are valid
  // numbers.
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
  // With nothing acquired, a second release is refused like any other call without a port.
  EXPECT_EQ(BLKRELEASE(), BLK_ERR_PORT_RANGE);
}

TEST_F(PortTable, AllTwentyPortsGetTheirOwnFreshBlock) {
  ASSERT_EQ(BLKACQUIRE(0, 19), 0);
  for (int16_t port = 0; port < 20; ++port) {
    EXPECT_EQ(BLKDRIVER(port), 0);
    // Port p gets p + 1 calls in all, for example 4 for port 3. As the counts all differ, ports
    // sharing a block would show.
    for (int i = 0; i < port; ++i) BLKDRIVER(port);
  }
  for (int16_t port = 0; port < 20; ++port)
    EXPECT_EQ(BLKGETPARAMETER(port, BLK_QUERY_DRIVER_CALLS), port + 1);
}

TEST_F(PortTable, AcquireFillsTheCrcTable) {
  // The table outlives the blocks, so an earlier test may have filled it. Overwriting it first
  // proves that this acquire does the work.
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
  // Unlike a refused range, a failed creation does not keep the earlier ports: 0 and 1 are gone as
  // well as the new ones.
  EXPECT_EQ(blk::g_firstPort, -1);
  EXPECT_EQ(blk::g_lastPort, -1);
  const int16_t none[] = {0, 1, 10, 11, 12, 13};
  for (int16_t port : none) EXPECT_EQ(BLKDRIVER(port), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKRELEASE(), BLK_ERR_PORT_RANGE);
  // Zero turns the forced failure off, and the same range can then be acquired.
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
  // Only the path is needed, since the library opens the file itself.
  close(fd);

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(BLKACQUIRE(0, 2), 0);
    blk::PortControl &pc = blk::Control(1);
    pc.FileHandle = blk::FileOpenRead(path);
    ASSERT_GE(pc.FileHandle, 1);
    // Copied because pc refers to a block that is given back below and must not be used after
    // that.
    const int16_t handle = pc.FileHandle;
    // A value other than 0, so that the 0 read after the second acquire can only come from a new
    // block.
    pc.LastCode = BLK_ERR_CANCELLED;
    if (round == 0) {
      ASSERT_EQ(BLKACQUIRE(1, 3), 0);
      EXPECT_EQ(BLKGETPARAMETER(1, BLK_QUERY_LAST_CODE), 0) << "a fresh block";
    } else {
      ASSERT_EQ(BLKRELEASE(), 0);
    }
    // No file is opened between the release and this call, so the old handle number cannot stand
    // for another file.
    EXPECT_EQ(blk::FileLength(handle), -1) << "the file was closed";
  }
  unlink(path);
}
