// BLKSTARTTX, the files the sender refuses, and the sender's log lines at
// each debug level.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <gtest/gtest.h>

#include "sender_harness.h"

namespace sender_test {
namespace {

TEST_F(SenderRig, PortOutsideTheRangeIsRefused) {
  EXPECT_EQ(BLKSTARTTX(2, "x", 0, 0), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKSTARTTX(-1, "x", 0, 0), BLK_ERR_PORT_RANGE);
  BLKRELEASE();
  EXPECT_EQ(BLKSTARTTX(0, "x", 0, 0), BLK_ERR_PORT_RANGE);
  ASSERT_EQ(BLKACQUIRE(0, 1), 0);
}

TEST_F(SenderRig, TextThatDoesNotFitIsRefusedAndChangesNothing) {
  BLKDEBUG(3);
  const std::string path = MakeFile("keep", 500);
  Start(path, 0, 0);
  for (int i = 0; i < 8; ++i) Step();
  const int32_t state = BLKGETPARAMETER(kTx, BLK_QUERY_STATE);
  const int32_t calls = BLKGETPARAMETER(kTx, BLK_QUERY_DRIVER_CALLS);
  const int16_t handle = Pc().FileHandle;
  ASSERT_GT(handle, 0);
  DrainLog();
  log.clear();

  const std::string tooLong(1024, 'n');
  EXPECT_EQ(BLKSTARTTX(kTx, tooLong.c_str(), 1, 1), PORT_ERR_RANGE);
  const std::string wayTooLong(5000, 'n');
  EXPECT_EQ(BLKSTARTTX(kTx, wayTooLong.c_str(), 1, 1), PORT_ERR_RANGE);
  DrainLog();
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), state);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_DRIVER_CALLS), calls);
  EXPECT_EQ(Pc().FileHandle, handle);
  char name[2048];
  EXPECT_EQ(BLKGETFILENAME(kTx, name, sizeof name), static_cast<int16_t>(path.size()));
  // The transfer under way goes on undisturbed.
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(500)));
}

TEST_F(SenderRig, LongestTextThatFitsIsTakenWhole) {
  const std::string text(1023, 'm');
  EXPECT_EQ(BLKSTARTTX(kTx, text.c_str(), 0, 0), 1);
  char name[2048];
  EXPECT_EQ(BLKGETFILENAME(kTx, name, sizeof name), 1023);
  EXPECT_EQ(std::string(name), text);
  EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);  // no such file; a whole name was tried
}

TEST_F(SenderRig, MissingFileIsAcceptedAtStartAndFailsOnTheSecondStep) {
  BLKDEBUG(1);
  const std::string path = dir.File("missing");
  EXPECT_EQ(BLKSTARTTX(kTx, path.c_str(), 1, 0), 1);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), BLK_STATE_TX_BEGIN);
  EXPECT_EQ(BLKDRIVER(kTx), BLK_STATE_TX_NEXT_FILE);
  EXPECT_EQ(BLKDRIVER(kTx), 0);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  DrainLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "COM1:blkStartTx:FileName='" + path + "' OneKflag=1 BatchFlag=0");
  EXPECT_EQ(log[1], "COM1: Opening '" + path + "'");
  EXPECT_EQ(log[2], "COM1: Error -302\n");
  EXPECT_EQ(log.back(), "!COM1: Error -302 (Cannot open file) @ State=0");
}

TEST_F(SenderRig, NullNameIsTheEmptyText) {
  BLKDEBUG(1);
  EXPECT_EQ(BLKSTARTTX(kTx, nullptr, 0, 0), 1);
  EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);
  EXPECT_TRUE(Logged("COM1:blkStartTx:FileName='' OneKflag=0 BatchFlag=0"));
  EXPECT_TRUE(Logged("COM1: Opening ''"));
}

TEST_F(SenderRig, OnlyTheLowEightBitsOfTheBatchFlagCount) {
  const std::string a = MakeFile("a", 10), b = MakeFile("b", 10);
  EXPECT_EQ(BLKSTARTTX(kTx, (a + "," + b).c_str(), 0, 256), 1);
  EXPECT_EQ(Pc().BatchFlag, 0);
  EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);  // one name, the comma included
  EXPECT_EQ(BLKSTARTTX(kTx, "", 0x100, 0x101), 1);
  EXPECT_EQ(Pc().OneKflag, 0x100);
  EXPECT_EQ(Pc().BatchFlag, 1);
}

TEST_F(SenderRig, StartOverClosesTheFileAndResetsTheCounters) {
  const std::string a = MakeFile("a", 3000, 1), b = MakeFile("b", 200, 2);
  Start(a, 0, 0);
  for (int i = 0; i < 40; ++i) Step();
  ASSERT_GT(Pc().FileHandle, 0);
  ASSERT_GT(BLKGETPARAMETER(kTx, BLK_QUERY_TX_TOTAL), 0);
  const int32_t lastCode = BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE);
  // A new start drops the old transfer without a word to the peer.
  rx = ScriptedReceiver{};
  PortRxClear(kRx);
  EXPECT_EQ(BLKSTARTTX(kTx, b.c_str(), 0, 0), 1);
  EXPECT_EQ(Pc().FileHandle, 0);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), BLK_STATE_TX_BEGIN);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), lastCode);
  const int16_t counters[] = {BLK_QUERY_RX_TOTAL, BLK_QUERY_TX_TOTAL, BLK_QUERY_DRIVER_CALLS};
  for (int16_t q : counters) EXPECT_EQ(BLKGETPARAMETER(kTx, q), 0) << "query " << q;
  EXPECT_EQ(Pc().Pending, -1);
  EXPECT_EQ(Pc().SleepUntil, 0u);
  EXPECT_EQ(Pc().Deadline, 0u);
  rx.SendStart();
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(200, 2)));
}

// Start characters already waiting when a file's start is awaited: the
// latest chooses the check. A NAK left on the line by an earlier transfer
// ahead of this receiver's 'C' chose the checksum, and a receiver that had
// fallen back from 'C' to NAK got CRC-16 blocks. (What the engine itself
// held from an earlier transfer goes at the start: see StartOver above.)
TEST_F(SenderRig, LatestStartCharacterWaitingChoosesTheCheck) {
  struct Case {
    const char *name;
    std::vector<uint8_t> before;  // on the line ahead of the receiver's start character
    uint8_t start;
  } cases[] = {
      {"'C' twice, then NAK", {kCrcStart, kCrcStart}, kNak},
      {"noise and a stale 'C', then NAK", {0x41, kCrcStart, 0x00}, kNak},
      {"a stale NAK, then 'C'", {kNak}, kCrcStart},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeFile("l" + std::to_string(++n), 300, 3);
    Reopen("", "");
    rx = ScriptedReceiver{};
    rx.starts = {c.start};
    rx.Put(c.before);
    Start(path, 0, 0);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Pc().NCGchar, c.start);
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(300, 3)));
    for (const Unit *b : rx.Blocks()) EXPECT_TRUE(b->checkOk) << "block " << int{b->num};
    EXPECT_EQ(rx.Blocks().size(), 3u) << "each block once";
  }
}

TEST_F(SenderRig, PreviousCodeStaysUntilTheNextTransferEnds) {
  EXPECT_EQ(BLKSTARTTX(kTx, dir.File("none").c_str(), 0, 0), 1);
  EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);
  const std::string a = MakeFile("a", 10);
  Start(a, 0, 0);
  Step();
  Step();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  EXPECT_EQ(Run(), 0);
}

// Files whose size cannot be announced, and things that are no regular
// file, are refused when they are opened.
TEST_F(SenderRig, DirectoryFifoAndTooLargeFileAreRefused) {
  std::vector<std::string> paths = {dir.Path()};
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  paths.push_back(fifo);
  const std::string huge = dir.File("huge");
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const bool sparse = ::ftruncate(fd, off_t{1} << 31) == 0;
    ::close(fd);
    if (sparse) paths.push_back(huge);
  }
  for (const auto &p : paths) {
    for (int16_t batch = 0; batch <= 1; ++batch) {
      SCOPED_TRACE(p + (batch ? " batch" : " single"));
      rx = ScriptedReceiver{};
      EXPECT_EQ(BLKSTARTTX(kTx, p.c_str(), 0, batch), 1);
      EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);
      EXPECT_EQ(Pc().FileHandle, 0);
      EXPECT_TRUE(rx.units.empty());
    }
  }
}

// A name whose base name is empty (a Linux file may be called x: or x\ )
// would go out as a header with an empty name, which the receiver
// takes for the end of the batch. It is refused before anything is sent;
// the same file goes whole in single-file mode, which sends no name.
TEST_F(SenderRig, BatchFileWithoutABaseNameIsRefused) {
  for (const char *name : {"x:", "x\\"}) {
    SCOPED_TRACE(name);
    const std::string path = MakeFile(name, 5);
    rx = ScriptedReceiver{};
    Start(path, 0, 1);
    EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);
    EXPECT_EQ(Pc().FileHandle, 0);
    EXPECT_TRUE(rx.units.empty());
    EXPECT_TRUE(Logged("COM1: Opening '" + path + "'"));
    log.clear();

    rx = ScriptedReceiver{};
    Start(path, 0, 0);
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(5)));
  }
}

// A batch announces the whole base name beside the size. A name too long
// for the 128-byte header block is refused before anything is sent: cut,
// it would be another name, and two long names could become one.
TEST_F(SenderRig, LongNamesGoWholeOrNotAtAll) {
  const std::string fits(124, 'f'), tooLong(125, 't');  // beside a two-digit size
  const std::string path = MakeFile(fits, 10);
  Start(path, 0, 1);
  EXPECT_EQ(Run(), 0);
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].name, fits);
  EXPECT_EQ(rx.files[0].sizeText, "10");

  rx = ScriptedReceiver{};
  log.clear();
  Start(MakeFile(tooLong, 10), 0, 1);
  EXPECT_EQ(Run(), blk::kErrCannotOpen);
  EXPECT_TRUE(rx.units.empty()) << "no header went out";
  EXPECT_EQ(Pc().FileHandle, 0);
  EXPECT_TRUE(Logged(("COM1: Name too long for a header block: " + tooLong).substr(0, 80)));
}

TEST_F(SenderRig, LargestFileIsAnnouncedWithItsWholeSize) {
  const std::string big = dir.File("big");
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const bool sparse = ::ftruncate(fd, (off_t{1} << 31) - 1) == 0;
  ::close(fd);
  if (!sparse) GTEST_SKIP() << "no sparse files here";
  bool headerSeen = false;
  rx.override = [&](const Unit &u, size_t) -> std::optional<std::vector<uint8_t>> {
    if (u.kind == Unit::kBlock && u.num == 1) return std::vector<uint8_t>{kCan};
    if (u.kind == Unit::kBlock && u.num == 0) headerSeen = true;
    return std::nullopt;
  };
  Start(big, 1, 1);
  EXPECT_EQ(Run(), BLK_ERR_CANCELLED);
  EXPECT_TRUE(headerSeen);
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].sizeText, "2147483647");
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_FILE_SIZE), 2147483647);
  EXPECT_EQ(rx.Blocks()[1]->data, std::vector<uint8_t>(1024, 0));
}

TEST_F(SenderRig, HeaderCarriesTimeAndModeWhenAsked) {
  const std::string path = MakeFile("dated.bin", 100);
  struct timespec times[2] = {{0, UTIME_OMIT}, {0x63A1B2C3, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(path.c_str(), 04750), 0);
  for (int16_t setting : {int16_t{1}, int16_t{0}}) {
    SCOPED_TRACE(setting);
    rx = ScriptedReceiver{};
    ASSERT_EQ(BLKSETPARAMETER(kTx, BLK_SET_FILE_INFO, setting), setting);
    Start(path, 1, 1);
    EXPECT_EQ(Run(), 0);
    ASSERT_EQ(rx.files.size(), 1u);
    EXPECT_EQ(rx.files[0].name, "dated.bin");
    // The set-user-ID bit stays home.
    EXPECT_EQ(rx.files[0].sizeText, setting ? "100 14350331303 100750" : "100");
    EXPECT_EQ(rx.files[0].bytes, Bytes(100));
  }
}

TEST_F(SenderRig, FileThatAnotherHoldsForWritingIsRefused) {
  // The sender takes a shared lock on the file it sends; a file that
  // another holds under an exclusive lock (a writer) is not opened.
  const std::string path = MakeFile("locked", 300);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
  EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);
  ::flock(fd, LOCK_UN);
  // Unlocked, it goes; while it is sent a writer cannot take the lock.
  rx = ScriptedReceiver{};
  Start(path, 0, 0);
  while (Pc().FileHandle <= 0) ASSERT_NE(Step(), 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock ends with the transfer";
  ::close(fd);
}

TEST_F(SenderRig, StartTakesTheFlowFlagFromThePort) {
  ASSERT_EQ(PortSimSetReady(kTx, 0), 0);
  EXPECT_EQ(BLKSTARTTX(kTx, "x", 0, 0), 1);
  EXPECT_EQ(Pc().FlowWait, 0);
  ASSERT_EQ(PortSimSetReady(kTx, 1), 0);
  EXPECT_EQ(BLKSTARTTX(kTx, "x", 0, 0), 1);
  EXPECT_EQ(Pc().FlowWait, 1);
}

// Drops the tick count that leads a line, so lines compare exactly.
std::vector<std::string> WithoutTicks(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const auto &l : lines) {
    if (l.find("blkDriver") != std::string::npos) continue;  // the driver's state trace
    size_t i = 0;
    while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i;
    out.push_back(i > 0 && i < l.size() && l[i] == ' ' ? l.substr(i + 1) : l);
  }
  return out;
}

TEST_F(SenderRig, LogLinesOfABatchAtEachDebugLevel) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  MakeFile("k", 100, 1);
  std::vector<uint8_t> data = Bytes(100, 1);
  data.resize(128, 0x1A);
  const uint16_t crc = Crc16(data.data(), 128);
  char crcText[16];
  std::snprintf(crcText, sizeof crcText, "%x", crc);
  std::vector<uint8_t> header = {'k', 0, '1', '0', '0'};
  header.resize(128, 0);
  const uint8_t headerSum = Checksum(header.data(), 128);
  char sumText[16];
  std::snprintf(sumText, sizeof sumText, "%x", headerSum);

  const std::vector<std::string> level2 = {
      "COM1:blkStartTx:FileName='k' OneKflag=0 BatchFlag=1",
      "COM1: Opening 'k'",
      "COM1:TX FileName='k' Size=100 ",
      "[S=21]",
      "COM1: Packet=0 Size=128",
      "Packet=0 Burst=128 Sleep=0",
      std::string("COM1: Sent packet 0 Size=128 NCG=\x15 CS=") + sumText,
      "COM1: Packet 0 ACKed",
      "COM1: 'Restart' after packet 0",
      "[S=67]",
      "COM1: Packet=1 Size=128",
      "Packet=1 Burst=128 Sleep=0",
      std::string("COM1: Sent packet 1 Size=128 NCG=C CRC=") + crcText,
      "COM1: Packet 1 ACKed",
      "COM1: EOT sent.",
      "COM1: EOT was ACKed",
      "COM1:TX FileName='' Size=0 ",
      "[S=67]",
      "COM1: Packet=0 Size=128",
      "Packet=0 Burst=128 Sleep=0",
      "COM1: Sent packet 0 Size=128 NCG=C CRC=0",
      "COM1: Packet 0 ACKed",
  };
  const std::vector<std::string> level1 = {
      "COM1:blkStartTx:FileName='k' OneKflag=0 BatchFlag=1",
      "COM1: Opening 'k'",
      "COM1:TX FileName='k' Size=100 ",
      "COM1: Packet=0 Size=128",
      "COM1: Packet 0 ACKed",
      "COM1: Packet=1 Size=128",
      "COM1: Packet 1 ACKed",
      "COM1: EOT sent.",
      "COM1: EOT was ACKed",
      "COM1:TX FileName='' Size=0 ",
      "COM1: Packet=0 Size=128",
      "COM1: Packet 0 ACKed",
  };
  const std::vector<std::string> level0 = {"COM1: Opening 'k'"};
  for (int level : {0, 1, 2, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    BLKDEBUG(static_cast<int16_t>(level));
    log.clear();
    rx = ScriptedReceiver{};
    rx.starts = {kNak, kCrcStart};
    Start("k", 0, 1);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(WithoutTicks(log), level >= 2 ? level2 : level == 1 ? level1 : level0);
    // The leading number of a line is the tick count when it was written.
    for (const auto &l : log) {
      if (!std::isdigit(static_cast<unsigned char>(l[0]))) continue;
      const unsigned long tick = std::stoul(l);
      EXPECT_GE(tick, 5000u);
      EXPECT_LE(tick, PortTickCount());
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
}  // namespace sender_test
