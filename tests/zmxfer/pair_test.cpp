// Our sender and receiver on one simulated cable: sizes around the
// subpacket boundaries, batches with times and modes, the wire options
// (window, receiver buffer, ESCCTL, CRC-16) and the file events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "zm_pair.h"

namespace {

using namespace zmtest;

TEST(ZmPair, SizesArriveByteExact) {
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    ZmPair pair;
    pair.AddSource("f.bin", Pattern(size));
    ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
    EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
    EXPECT_EQ(pair.Received("f.bin"), pair.Source("f.bin"));
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_FILES_DONE), 1);
    EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_RESTARTS), 0);
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_TOTAL_BYTES), static_cast<int64_t>(size));
    const auto ends = ZmPair::OfKind(pair.rxEvents, ZM_EVENT_FILE_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].code, ZM_OK);
    EXPECT_EQ(ends[0].offset, static_cast<int64_t>(size));
    EXPECT_EQ(ends[0].size, static_cast<int64_t>(size));
    EXPECT_STREQ(ends[0].name, "f.bin");
  }
}

TEST(ZmPair, BatchKeepsTimesAndModes) {
  ZmPair pair;
  const char *names[] = {"one", "two.txt", "three.dat"};
  const mode_t modes[] = {0600, 0755, 0640};
  for (int i = 0; i < 3; ++i) {
    pair.AddSource(names[i], Pattern(3000 * static_cast<size_t>(i) + 7, static_cast<uint32_t>(i)));
    ASSERT_EQ(chmod(pair.out.File(names[i]).c_str(), modes[i]), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000 + i * 1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, pair.out.File(names[i]).c_str(), times, 0), 0);
  }
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_TRUE(pair.Run({names[0], names[1], names[2]})) << pair.Logs();
  EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
  EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_FILES_DONE), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(pair.Received(names[i]), pair.Source(names[i]));
    struct stat st {};
    ASSERT_EQ(stat(pair.in.File(names[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000 + i * 1000);
    EXPECT_EQ(st.st_mode & 07777, modes[i] & ~mask);
  }
  const auto begins = ZmPair::OfKind(pair.rxEvents, ZM_EVENT_FILE_BEGIN);
  ASSERT_EQ(begins.size(), 3u);
  EXPECT_EQ(begins[1].mtime, 1600000000 + 1000);
  EXPECT_EQ(begins[1].mode & 0777, 0755u);
}

TEST(ZmPair, NoTimesWhenTheReceiverIsToldSo) {
  ZmPair pair;
  pair.AddSource("f", Pattern(100));
  ASSERT_EQ(chmod(pair.out.File("f").c_str(), 0700), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, pair.out.File("f").c_str(), times, 0), 0);
  ASSERT_EQ(ZMSETPARAMETER(kRx, ZM_SET_KEEP_TIMES, 0), 0);
  ASSERT_TRUE(pair.Run({"f"})) << pair.Logs();
  struct stat st {};
  ASSERT_EQ(stat(pair.in.File("f").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1000000000);
}

// The settings that change the wire, each byte-exact, each seen in what
// the sender chose.
TEST(ZmPair, WireOptions) {
  struct Case {
    const char *name;
    int16_t port;
    int16_t setting;
    int32_t value;
    int16_t query;     // asked of the sender afterwards
    int64_t expected;  // its answer
  };
  const Case cases[] = {
      {"receiver buffer: windowed", kRx, ZM_SET_RX_BUFFER, 4096, ZM_QUERY_WINDOW, 4096},
      {"sender window", kTx, ZM_SET_WINDOW, 2048, ZM_QUERY_WINDOW, 2048},
      {"crc-16 only", kRx, ZM_SET_CRC32, 0, ZM_QUERY_CRC32, 0},
      {"crc-32 by default", kRx, ZM_SET_CRC32, 1, ZM_QUERY_CRC32, 1},
      {"escctl asked by the receiver", kRx, ZM_SET_ESCCTL, 1, ZM_QUERY_WINDOW, 0},
      {"escctl set on the sender", kTx, ZM_SET_ESCCTL, 1, ZM_QUERY_WINDOW, 0},
      {"small subpackets", kTx, ZM_SET_SUBPACKET, 64, ZM_QUERY_RESTARTS, 0},
      {"large subpackets", kTx, ZM_SET_SUBPACKET, 8192, ZM_QUERY_RESTARTS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ZmPair pair;
    pair.AddSource("f.bin", Pattern(50000));
    ASSERT_EQ(ZMSETPARAMETER(c.port, c.setting, c.value), c.value);
    ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
    EXPECT_EQ(pair.Received("f.bin"), pair.Source("f.bin"));
    EXPECT_EQ(ZMGETPARAMETER(kTx, c.query), c.expected);
  }
}

// A window smaller than the line's round trip holds the sender back: it
// still finishes, with the receiver's acknowledgements moving it on.
TEST(ZmPair, WindowOverALongLine) {
  ZmPair pair("latency=40", "latency=40", 115200);
  pair.AddSource("f.bin", Pattern(20000));
  ASSERT_EQ(ZMSETPARAMETER(kTx, ZM_SET_WINDOW, 1024), 1024);
  ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
  EXPECT_EQ(pair.Received("f.bin"), pair.Source("f.bin"));
  EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_RESTARTS), 0) << pair.Logs();
}

// On the benchmarks' paced line (115200 baud, 8 ms each way) a 1 MiB file
// of bytes of every value keeps the line full: at least 0.97 of the line
// rate goes to the file's bytes (escapes, subpacket ends and the
// handshakes take the rest).
TEST(ZmPair, PacedLineKeepsTheLineFull) {
  ZmPair pair("latency=8", "latency=8", 115200);
  pair.AddSource("f.bin", Pattern(1 << 20));
  const uint32_t start = PortTickCount();
  ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
  const double elapsedMs = PortTickCount() - start;
  const double lineMs = (1 << 20) * 10.0 / 115200 * 1000;
  EXPECT_EQ(pair.Received("f.bin"), pair.Source("f.bin"));
  EXPECT_GE(lineMs / elapsedMs, 0.97) << elapsedMs << " ms";
}

TEST(ZmPair, MissingFileEndsItselfAndTheBatchGoesOn) {
  ZmPair pair;
  pair.AddSource("there", Pattern(10));
  ASSERT_TRUE(pair.Run({"absent", "there"})) << pair.Logs();
  EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_LAST_CODE), ZM_ERR_CANNOT_OPEN);
  EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK);
  EXPECT_EQ(pair.Received("there"), pair.Source("there"));
  const auto ends = ZmPair::OfKind(pair.txEvents, ZM_EVENT_FILE_END);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].code, ZM_ERR_CANNOT_OPEN);
  EXPECT_EQ(ends[1].code, ZM_OK);
}

// Two transfers at once on four ports, driven in one thread, in opposite
// directions: each port keeps its own state, files and counters.
TEST(ZmPair, TwoTransfersSideBySide) {
  SimCablePair first(0, 1, "", "", 1000000);
  SimCablePair second(2, 3, "", "", 1000000);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(ZMACQUIRE(0, 3), ZM_OK);
  xfer_test::TempDir dirs[4];
  const Bytes one = Pattern(70000, 1), two = Pattern(50000, 2);
  ASSERT_TRUE(xfer_test::WriteFileBytes(dirs[1].File("one"), one));
  ASSERT_TRUE(xfer_test::WriteFileBytes(dirs[2].File("two"), two));
  ASSERT_EQ(ZMSETDIRECTORY(0, dirs[0].Path().c_str()), ZM_OK);
  ASSERT_EQ(ZMSETDIRECTORY(3, dirs[3].Path().c_str()), ZM_OK);
  ASSERT_EQ(ZMSETPARAMETER(3, ZM_SET_CRC32, 0), 0);
  ASSERT_EQ(ZMSTARTRX(0), ZM_OK);
  ASSERT_EQ(ZMSTARTRX(3), ZM_OK);
  ASSERT_EQ(ZMSTARTTX(1), ZM_OK);
  ASSERT_EQ(ZMSTARTTX(2), ZM_OK);
  ASSERT_EQ(ZMADDFILE(1, dirs[1].File("one").c_str(), nullptr), ZM_OK);
  ASSERT_EQ(ZMADDFILE(2, dirs[2].File("two").c_str(), nullptr), ZM_OK);
  ASSERT_EQ(ZMENDBATCH(1), ZM_OK);
  ASSERT_EQ(ZMENDBATCH(2), ZM_OK);
  ASSERT_TRUE(first.runUntil(
      [&] {
        bool busy = false;
        for (int16_t port = 0; port < 4; ++port) busy = (ZMDRIVER(port) == ZM_DRIVER_BUSY) || busy;
        second.pump();
        return !busy;
      },
      60000));
  for (int16_t port = 0; port < 4; ++port)
    EXPECT_EQ(ZMGETPARAMETER(port, ZM_QUERY_LAST_CODE), ZM_OK);
  EXPECT_TRUE(ZmPair::Read(dirs[0].File("one")) == one);
  EXPECT_TRUE(ZmPair::Read(dirs[3].File("two")) == two);
  EXPECT_EQ(ZMGETPARAMETER(0, ZM_QUERY_TOTAL_BYTES), 70000);
  EXPECT_EQ(ZMGETPARAMETER(3, ZM_QUERY_TOTAL_BYTES), 50000);
  EXPECT_EQ(ZMGETPARAMETER(1, ZM_QUERY_CRC32), 1);
  EXPECT_EQ(ZMGETPARAMETER(2, ZM_QUERY_CRC32), 0);
  char name[16];
  EXPECT_EQ(ZMGETFILENAME(3, name, sizeof name), 3);
  EXPECT_STREQ(name, "two");
  ZMRELEASE();
}

}  // namespace
