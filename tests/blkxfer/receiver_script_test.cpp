// The receiver against a scripted sender on a simulated cable: starting,
// single-file and batch receives, damaged and repeated blocks, and every way
// a receive ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "receiver_fixture.h"

namespace rx_test {
namespace {

using Receiver = ReceiverFixture;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

bool HasLine(const std::vector<std::string> &lines, const std::string &needle) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &l) { return l.find(needle) != std::string::npos; });
}

// ---- BLKSTARTRX -------------------------------------------------------------

TEST_F(Receiver, StartOutsideTheRangeChangesNothing) {
  EXPECT_EQ(BLKSTARTRX(1, "x", 'C', 0), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(BLKSTARTRX(-1, "x", 'C', 0), BLK_ERR_PORT_RANGE);
  EXPECT_EQ(Query(BLK_QUERY_STATE), 0);
  EXPECT_EQ(BLKSTARTRX(kRx, "x", 'C', 0), 1);
  EXPECT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_CLEAR_QUEUE);
}

TEST_F(Receiver, HostNamesAreTakenWholeOrRefused) {
  BLKDEBUG(1);
  std::string longest(1023, 'a');
  ASSERT_EQ(BLKSTARTRX(kRx, longest.c_str(), 'C', 0), 1);
  char name[1100];
  EXPECT_EQ(BLKGETFILENAME(kRx, name, sizeof name), 1023);
  EXPECT_EQ(std::string(name), longest);
  Lines();

  // One character more does not fit: refused, and nothing changes.
  std::string tooLong(1024, 'b');
  ASSERT_EQ(BLKSTARTRX(kRx, "short", 'C', 0), 1);
  Step();
  int16_t state = static_cast<int16_t>(Query(BLK_QUERY_STATE));
  Lines();
  EXPECT_EQ(BLKSTARTRX(kRx, tooLong.c_str(), 'C', 0), PORT_ERR_RANGE);
  EXPECT_EQ(BLKGETFILENAME(kRx, name, sizeof name), 5);
  EXPECT_EQ(Query(BLK_QUERY_STATE), state);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Receiver, NamesThatCountAsNone) {
  for (const char *given : {static_cast<const char *>(nullptr), "", " x", "*.*"}) {
    SCOPED_TRACE(given ? given : "(null)");
    ASSERT_EQ(BLKSTARTRX(kRx, given, 'C', 0), 1);
    char name[16] = "junk";
    EXPECT_EQ(BLKGETFILENAME(kRx, name, sizeof name), 0);
    // Single-file mode with no name cannot create its file: -302 at the
    // second step.
    EXPECT_EQ(Step(), BLK_STATE_RX_OPEN_FILE);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  }
}

TEST_F(Receiver, StartLineShowsTheNameAsPassed) {
  BLKDEBUG(1);
  Lines();
  ASSERT_EQ(BLKSTARTRX(kRx, "in.bin", 'C', 1), 1);
  ASSERT_EQ(BLKSTARTRX(kRx, nullptr, kNak, 0), 1);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "COM1:blkStartRx:FileName='in.bin' NCGchar=C BatchFlag=1");
  EXPECT_EQ(lines[1], std::string("COM1:blkStartRx:FileName='' NCGchar=\x15 BatchFlag=0"));
  BLKDEBUG(0);
  ASSERT_EQ(BLKSTARTRX(kRx, "in.bin", 'C', 1), 1);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Receiver, EachReceiveCountsItsOwnNaks) {
  StartAndPrompt("a.bin", 'C', 0);
  Bytes bad = Block(1, Text("x"), true);
  bad[10] ^= 1;
  EXPECT_EQ(Exchange(bad), Bytes{kNak});
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 1);
  ASSERT_EQ(BLKSTARTRX(kRx, "b.bin", 'C', 0), 1);
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 0);
  EXPECT_EQ(Query(BLK_QUERY_FILE_SIZE), 0);
}

// ---- single-file ------------------------------------------------------------

TEST_F(Receiver, SingleFileChecksumAndCrc) {
  Bytes data = xfer_test::PatternBytes(300, 7);
  for (uint8_t ncg : {kNak, static_cast<uint8_t>('C')}) {
    SCOPED_TRACE(static_cast<int>(ncg));
    bool crc = ncg != kNak;
    StartAndPrompt("out.bin", ncg, 0);
    for (int n = 1; n <= 3; ++n) {
      Bytes part = Slice(data, static_cast<size_t>(n - 1) * 128, 128);
      EXPECT_EQ(Exchange(Block(n, part, crc)), Bytes{kAck});
      EXPECT_EQ(Query(BLK_QUERY_PACKET), n + 1);
    }
    EXPECT_EQ(SendEot(), Bytes{kAck});
    EXPECT_EQ(DriveToEnd(), 0);
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
    EXPECT_EQ(Query(BLK_QUERY_FILE_SIZE), 0);  // single-file: the size is not known
    // The whole last block is written, its filler included.
    Bytes expect = data;
    expect.resize(384, 0x1A);
    EXPECT_EQ(FileText("out.bin"), std::string(expect.begin(), expect.end()));
  }
}

TEST_F(Receiver, OneKBlocksCarryEitherCheck) {
  Bytes data = xfer_test::PatternBytes(2048, 3);
  for (bool crc : {false, true}) {
    StartAndPrompt("k.bin", crc ? 'C' : kNak, 0);
    EXPECT_EQ(Exchange(Block(1, Slice(data, 0, 1024), crc, 1024)), Bytes{kAck});
    EXPECT_EQ(Exchange(Block(2, Slice(data, 1024, 1024), crc, 1024)), Bytes{kAck});
    EXPECT_EQ(SendEot(), Bytes{kAck});
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
    EXPECT_EQ(FileText("k.bin"), std::string(data.begin(), data.end()));
  }
}

TEST_F(Receiver, EotFirstLeavesAnEmptyFile) {
  StartAndPrompt("e.bin", 'C', 0);
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(Query(BLK_QUERY_STATE), 0);
  EXPECT_EQ(FileText("e.bin"), "");
}

// Only a regular file is written: a FIFO (with a reader or without), a
// device or a socket at the name is refused at once, never waited on.
TEST_F(Receiver, TargetsThatAreNoRegularFileAreRefused) {
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  ASSERT_EQ(::mkfifo("read-fifo", 0600), 0);
  const int reader = ::open("read-fifo", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "sock");
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  for (const char *target : {"fifo", "read-fifo", "/dev/null", "sock"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(BLKSTARTRX(kRx, target, 'C', 0), 1);
    EXPECT_EQ(Step(), BLK_STATE_RX_OPEN_FILE);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  }
  char buf[8];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0) << "nothing went into the FIFO";
  ::close(reader);
  ::close(sock);
}

TEST_F(Receiver, CanEndsTheReceiveWithoutACancelBurst) {
  StartAndPrompt("c.bin", 'C', 0);
  Feed({kCan});
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_CANCELLED);
  // One byte was sent: too few for the cancel burst.
  EXPECT_TRUE(Replies().empty());
}

TEST_F(Receiver, NumberAndComplementMustSumTo255) {
  StartAndPrompt("n.bin", 'C', 0);
  Bytes good = Block(5, Text("x"), true);
  ASSERT_EQ(good[1], 0x05);
  ASSERT_EQ(good[2], 0xFA);
  Bytes bad = good;
  bad[2] = 0xFB;
  Feed(bad);
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_BAD_PACKET_NUMBER);
  Bytes replies = Replies();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), kNak), 0);
}

TEST_F(Receiver, DamagedBlockIsNakedThenStoredUnderTheSameNumber) {
  StartAndPrompt("d.bin", kNak, 0);
  Lines();
  Bytes good = Block(1, Text("payload"), false);
  Bytes bad = good;
  bad[3] ^= 0x40;
  EXPECT_EQ(Exchange(bad), Bytes{kNak});
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 1);
  EXPECT_EQ(Query(BLK_QUERY_PACKET), 1);
  std::vector<std::string> lines = Lines();  // DebugLevel 0: the NAK line still
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" COM1: NAK 1: Bad CS "), std::string::npos) << lines[0];
  EXPECT_EQ(Exchange(good), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_PACKET), 2);
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("d.bin").substr(0, 7), "payload");
  EXPECT_EQ(FileText("d.bin").size(), 128u);
}

TEST_F(Receiver, CrcMismatchInEitherByteIsNaked) {
  StartAndPrompt("d.bin", 'C', 0);
  Bytes good = Block(1, Text("z"), true);
  for (size_t at : {good.size() - 2, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    EXPECT_EQ(Exchange(bad), Bytes{kNak});
  }
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 2);
  EXPECT_EQ(Exchange(good), Bytes{kAck});
}

TEST_F(Receiver, AfterANakOnlyALeadByteMayFollow) {
  StartAndPrompt("s.bin", 'C', 0);
  Bytes bad = Block(1, Text("x"), true);
  bad[5] ^= 1;
  EXPECT_EQ(Exchange(bad), Bytes{kNak});
  Feed({'?'});
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_OUT_OF_SYNC);
}

// An EOT where the repetition of a refused block is due (the sender took the
// NAK for an ACK, or a damaged block's last byte was 0x04) would end the
// receive as a success without that block. It is out of sync instead, in
// both modes; a repetition that arrives first clears the way for the EOT.
TEST_F(Receiver, EotInPlaceOfARepeatedBlockIsOutOfSync) {
  for (int batch : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "batch " << batch);
    StartAndPrompt(batch ? nullptr : "e.bin", 'C', batch);
    if (batch) {
      ASSERT_EQ(Exchange(Header("e.bin", 200, true)), Bytes{kAck});
      ASSERT_EQ(DriveToReply(), Bytes{'C'});
    }
    Bytes good = Block(1, Text("one"), true);
    Bytes bad = good;
    bad[9] ^= 0x40;
    ASSERT_EQ(Exchange(bad), Bytes{kNak});
    Feed({kEot});
    EXPECT_EQ(DriveToEnd(), 0);
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_OUT_OF_SYNC);
    Bytes replies = Replies();  // the cancel burst, once more than 3 bytes went out
    EXPECT_EQ(std::count(replies.begin(), replies.end(), kAck), 0) << "the EOT is not acknowledged";
    EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), 0);
  }
  StartAndPrompt("f.bin", 'C', 0);
  Bytes good = Block(1, Text("one"), true);
  Bytes bad = good;
  bad[9] ^= 0x40;
  ASSERT_EQ(Exchange(bad), Bytes{kNak});
  ASSERT_EQ(Exchange(good), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(FileText("f.bin").substr(0, 3), "one");
}

TEST_F(Receiver, TenNaksInARowGiveUp) {
  StartAndPrompt("t.bin", 'C', 0);
  Bytes good = Block(1, Text("x"), true);
  // Nine bad attempts, then the good one: the count starts again per block.
  for (int i = 0; i < 9; ++i) {
    Bytes bad = good;
    bad[3 + i] ^= 0x10;
    ASSERT_EQ(Exchange(bad), Bytes{kNak}) << i;
  }
  EXPECT_EQ(Exchange(good), Bytes{kAck});
  Bytes next = Block(2, Text("y"), true);
  for (int i = 0; i < 10; ++i) {
    Bytes bad = next;
    bad[3 + i] ^= 0x10;
    Bytes reply = Exchange(bad);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], kNak) << i;
  }
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_RETRY_LIMIT);
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 19);
}

// ---- the number of a good block ---------------------------------------------

TEST_F(Receiver, RepeatedDataBlockIsAckedAndNotWrittenAgain) {
  StartAndPrompt("r.bin", 'C', 0);
  Bytes b1 = Block(1, Text("one"), true);
  EXPECT_EQ(Exchange(b1), Bytes{kAck});
  EXPECT_EQ(Exchange(b1), Bytes{kAck});  // the sender missed our ACK
  EXPECT_EQ(Query(BLK_QUERY_PACKET), 2);
  EXPECT_EQ(Exchange(Block(2, Text("two"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("r.bin").size(), 256u);
  EXPECT_EQ(FileText("r.bin").substr(128, 3), "two");
}

TEST_F(Receiver, BlockOutOfSequenceEndsTheReceive) {
  struct Case {
    int batch;
    std::vector<int> numbers;  // good blocks sent; the last is out of sequence
  } cases[] = {
      {0, {3}},        // before any block is stored nothing counts as last
      {0, {0}},        // block 0 is no header in single-file mode
      {0, {1, 3}},     // a gap
      {0, {1, 2, 1}},  // older than the block stored last
      {1, {1}},        // a data block where a header is awaited
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "batch " << c.batch << " last " << c.numbers.back());
    StartAndPrompt(c.batch ? nullptr : "o.bin", 'C', c.batch);
    for (size_t i = 0; i + 1 < c.numbers.size(); ++i) {
      ASSERT_EQ(Exchange(Block(c.numbers[i], Text("x"), true)), Bytes{kAck});
    }
    Feed(Block(c.numbers.back(), Text("x"), true));
    EXPECT_EQ(DriveToEnd(), 0);
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_OUT_OF_SYNC);
    Replies();
  }
}

TEST_F(Receiver, NumberingGoesOnPast255) {
  StartAndPrompt("big.bin", kNak, 0);
  Bytes expect;
  for (int n = 1; n <= 258; ++n) {
    Bytes part = xfer_test::PatternBytes(128, static_cast<uint32_t>(n));
    expect.insert(expect.end(), part.begin(), part.end());
    ASSERT_EQ(Exchange(Block(n, part, false)), Bytes{kAck}) << n;
  }
  // Block 258 went out as number 2; repeating it (number 2 again) is a
  // repetition, not block 2 of the file.
  EXPECT_EQ(Exchange(Block(258, Slice(expect, 257 * 128, 128), false)), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_PACKET), 259);
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("big.bin"), std::string(expect.begin(), expect.end()));
}

TEST_F(Receiver, BatchCountPastAWrappingWidthNeverTurnsDataIntoAHeader) {
  // Block 65536 of a file carries number 0, as a header does; a 16-bit count
  // would be back at 0 there and take it for one.
  StartAndPrompt(nullptr, kNak, 1);
  EXPECT_EQ(Exchange(Header("wide.bin", 65537 * 128, false)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{kNak});
  Bytes data(128, 0x5A);
  Bytes block = Block(1, data, false);
  for (int n = 1; n <= 65537; ++n) {
    block[1] = static_cast<uint8_t>(n);
    block[2] = static_cast<uint8_t>(255 - (n & 0xFF));
    Feed(block);
    Bytes reply = DriveToReply();
    ASSERT_EQ(reply, Bytes{kAck}) << "block " << n;
  }
  EXPECT_EQ(SendEot(), Bytes{kAck});
  struct stat st {};
  ASSERT_EQ(::stat("wide.bin", &st), 0);
  EXPECT_EQ(st.st_size, 65537 * 128);
  EXPECT_EQ(Query(BLK_QUERY_ERROR_COUNT), 0);
}

// ---- batch --------------------------------------------------------------------

TEST_F(Receiver, BatchCutsEachFileAtItsAnnouncedSize) {
  StartAndPrompt(nullptr, 'C', 1);
  Bytes data = xfer_test::PatternBytes(300, 11);
  EXPECT_EQ(Exchange(Header("dir/sub:x\\a.txt", 300, true)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});  // the start character again, for the data
  EXPECT_EQ(Query(BLK_QUERY_FILE_SIZE), 300);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(Exchange(Block(n, Slice(data, static_cast<size_t>(n - 1) * 128, 128), true)),
              Bytes{kAck});
  }
  // A block past the announced size is acknowledged and writes nothing.
  EXPECT_EQ(Exchange(Block(4, Text("extra"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("a.txt"), std::string(data.begin(), data.end()));

  // Second file: the start loop asks for its header.
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(Header("b.txt", 12, true)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(Block(1, Text("hello, world!!!"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("b.txt"), "hello, world");

  // The empty name ends the batch, whatever the rest of the block holds.
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  Bytes end = HeaderField("");
  end[126] = '0';
  end[127] = ' ';
  EXPECT_EQ(Exchange(Block(0, end, true, 128, 0)), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_STATE), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
}

// A header block with the given text after the name's NUL.
Bytes HeaderWith(const std::string &name, const std::string &fields) {
  std::string content = name;
  content.push_back('\0');
  content += fields;
  return Block(0, HeaderField(content), true, 128, 0);
}

TEST_F(Receiver, FileInfoGivesTheFileItsTimeAndPermissions) {
  const mode_t oldMask = ::umask(022);
  struct Case {
    int16_t setting;
    const char *name;
    const char *fields;
    int64_t mtime;  // expected, 0: the time of writing
    mode_t mode;    // expected permission bits
  } cases[] = {
      {1, "t1", "5 14350331303 100640", 014350331303, 0640},
      {1, "t2", "5 14350331303 107777", 014350331303, 0755},  // no set-ID, no sticky; umask
      {1, "t3", "5 14350331303", 014350331303, 0644},         // no mode: as created
      {1, "t4", "5 1435033130x 100600", 0, 0644},             // malformed: neither
      {1, "t5", "5", 0, 0644},
      {0, "t6", "5 14350331303 100600", 0, 0644},  // off: nothing after the size is read
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_FILE_INFO, c.setting), c.setting);
    StartAndPrompt(nullptr, 'C', 1);
    EXPECT_EQ(Exchange(HeaderWith(c.name, c.fields)), Bytes{kAck});
    EXPECT_EQ(DriveToReply(), Bytes{'C'});
    EXPECT_EQ(Exchange(Block(1, Text("12345"), true)), Bytes{kAck});
    EXPECT_EQ(SendEot(), Bytes{kAck});
    EXPECT_EQ(DriveToReply(), Bytes{'C'});
    EXPECT_EQ(Exchange(Block(0, HeaderField(""), true, 128, 0)), Bytes{kAck});
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
    EXPECT_EQ(FileText(c.name), "12345");
    struct stat st {};
    ASSERT_EQ(::stat(dir_.File(c.name).c_str(), &st), 0);
    if (c.mtime != 0) {
      EXPECT_EQ(st.st_mtime, c.mtime);
    } else {
      EXPECT_GT(st.st_mtime, 1600000000) << "the time of writing";
    }
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  EXPECT_EQ(BLKSETPARAMETER(0, BLK_SET_FILE_INFO, 2), PORT_ERR_RANGE);
  BLKSETPARAMETER(0, BLK_SET_FILE_INFO, 0);
  ::umask(oldMask);
}

TEST_F(Receiver, FileInfoIsNotGivenToAFileThatEndsPartWay) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_FILE_INFO, 1), 1);
  StartAndPrompt(nullptr, 'C', 1);
  EXPECT_EQ(Exchange(HeaderWith("cut", "300 14350331303 100600")), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(Block(1, Text("part"), true)), Bytes{kAck});
  Feed({kCan});
  DriveToEnd();
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_CANCELLED);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("cut").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 014350331303);
  BLKSETPARAMETER(0, BLK_SET_FILE_INFO, 0);
}

TEST_F(Receiver, BatchEmptyFileAndChecksumMode) {
  StartAndPrompt(nullptr, kNak, 1);
  EXPECT_EQ(Exchange(Header("zero", 0, false)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{kNak});
  EXPECT_EQ(Exchange(Block(1, {}, false)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{kNak});
  EXPECT_EQ(Exchange(Block(0, HeaderField(""), false, 128, 0)), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  EXPECT_TRUE(FileExists("zero"));
  EXPECT_EQ(FileText("zero"), "");
}

TEST_F(Receiver, EndOfBatchFirstCreatesNoFile) {
  StartAndPrompt(nullptr, 'C', 1);
  EXPECT_EQ(Exchange(Block(0, HeaderField(""), true, 128, 0)), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  EXPECT_TRUE(Files().empty()) << ::testing::PrintToString(Files());
}

// A host's name for a batch takes one file: the second one would go over
// the first, so it is refused before anything of it is written.
TEST_F(Receiver, BatchWithAHostNameTakesItsFirstFileOnly) {
  StartAndPrompt("host.bin", 'C', 1);
  EXPECT_EQ(Exchange(Header("first", 5, true)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(Block(1, Text("11111"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), 1);
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  Feed(Header("second", 3, true));
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  const Bytes replies = Replies();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), kAck), 0) << "the header is not taken";
  EXPECT_EQ(FileText("host.bin"), "11111");
  EXPECT_FALSE(FileExists("first"));
  EXPECT_FALSE(FileExists("second"));
}

// A batch file whose EOT comes before its announced size (it shrank while
// it was sent, or blocks were lost) fails: no ACK for the EOT, -301, and the
// file keeps what arrived.
TEST_F(Receiver, BatchFileEndingBeforeItsSizeFails) {
  for (int blocks : {0, 1}) {
    SCOPED_TRACE(blocks);
    StartAndPrompt(nullptr, 'C', 1);
    EXPECT_EQ(Exchange(Header("s.bin", 300, true)), Bytes{kAck});
    EXPECT_EQ(DriveToReply(), Bytes{'C'});
    EXPECT_EQ(Query(BLK_QUERY_FILE_SIZE_KNOWN), 1);
    if (blocks) {
      EXPECT_EQ(Exchange(Block(1, Text("abc"), true)), Bytes{kAck});
    }
    const Bytes reply = SendEot();
    EXPECT_EQ(std::count(reply.begin(), reply.end(), kAck), 0);
    EXPECT_EQ(DriveToEnd(), 0);
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_FILE_SHORT);
    EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), 0);
    EXPECT_EQ(FileText("s.bin").size(), blocks ? 128u : 0u);
    Replies();
  }
}

// Noise that hits a block's lead byte: the receiver reads the rest of the
// block as stray bytes, or as a block at the wrong place. A 0x04 among them
// is no EOT, and the receive must not end as a success with the file empty
// or short.
TEST_F(Receiver, EotOutOfADamagedBlockEndsNoFile) {
  Bytes fours(128, 0x04);
  Bytes sumIsFour(128, 0x00);
  sumIsFour[0] = 0x04;  // the checksum, the block's last byte, is 0x04 too
  struct Case {
    const char *what;
    int batch;
    uint8_t ncg;
    Bytes data;
    uint8_t lead;  // what the line made of the lead byte
  } cases[] = {
      {"data of 0x04", 0, 'C', fours, 0x55},
      {"last byte 0x04", 0, kNak, sumIsFour, 0x55},
      {"lead byte became EOT", 0, 'C', fours, kEot},
      {"batch, first data block", 1, kNak, sumIsFour, 0x81},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool crc = c.ncg != kNak;
    StartAndPrompt(c.batch ? nullptr : "d.bin", c.ncg, c.batch);
    if (c.batch) {
      ASSERT_EQ(Exchange(Header("d.bin", 128, crc)), Bytes{kAck});
      ASSERT_EQ(DriveToReply(), Bytes{c.ncg});
    }
    Bytes damaged = Block(1, c.data, crc);
    damaged[0] = c.lead;
    damaged[1] ^= 0x20;  // and the number: no SOH where it stood
    Feed(damaged);
    Bytes replies;
    for (uint32_t ms = 0; ms < 2 * kTimeUnit; ++ms) {
      Step();
      Bytes r = Replies();
      replies.insert(replies.end(), r.begin(), r.end());
      PortClockAdvance(1);
    }
    EXPECT_EQ(std::count(replies.begin(), replies.end(), kAck), 0);
    EXPECT_EQ(Query(BLK_QUERY_STATE), BLK_STATE_RX_AWAIT_LEAD) << "still waiting for block 1";
    // The sender sends the block again, and then its EOT.
    EXPECT_EQ(Exchange(Block(1, c.data, crc)), Bytes{kAck});
    EXPECT_EQ(SendEot(), Bytes{kAck});
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
    EXPECT_EQ(FileText("d.bin"), std::string(c.data.begin(), c.data.end()));
    if (c.batch) {
      DriveToReply();
      Exchange(Block(0, HeaderField(""), crc, 128, 0));
    }
  }
}

// Within a file, a lost lead byte lets the block number 0x04 of block 4 in
// where a lead byte is due: the bytes after it show it is no EOT, and the
// receive fails instead of ending short.
TEST_F(Receiver, EotFollowedByMoreBytesWithinAFileIsOutOfSync) {
  StartAndPrompt("m.bin", 'C', 0);
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(Exchange(Block(n, Text("x"), true)), Bytes{kAck});
  Bytes fourth = Block(4, Text("y"), true);
  Feed(Slice(fourth, 1, fourth.size() - 1));  // the lead byte lost
  for (int i = 0; i < 5; ++i) Step();
  PortClockAdvance(kEotQuiet + 1);
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_OUT_OF_SYNC);
  const Bytes replies = Replies();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), kAck), 0);
}

// A sender that repeats its EOT before the quiet time is over still ends
// the file, once.
TEST_F(Receiver, RepeatedEotsWithinTheQuietTimeEndTheFileOnce) {
  StartAndPrompt("q.bin", 'C', 0);
  ASSERT_EQ(Exchange(Block(1, Text("q"), true)), Bytes{kAck});
  for (int i = 0; i < 3; ++i) {
    Feed({kEot});
    for (int k = 0; k < 3; ++k) Step();
    PortClockAdvance(kEotQuiet / 2);
  }
  EXPECT_TRUE(Replies().empty()) << "no ACK while EOTs keep coming";
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
}

TEST_F(Receiver, RepeatedEotIsAckedAndCompletesNoFurtherFile) {
  StartAndPrompt(nullptr, 'C', 1);
  EXPECT_EQ(Exchange(Header("e.txt", 1, true)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(Block(1, Text("e"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), 1);
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(SendEot(), Bytes{kAck});  // the sender missed our ACK
  EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), 1);
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(Block(0, HeaderField(""), true, 128, 0)), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(FileText("e.txt"), "e");
}

TEST_F(Receiver, RepeatedHeaderIsAckedAndPromptedAgain) {
  StartAndPrompt(nullptr, 'C', 1);
  Bytes header = Header("h.txt", 4, true);
  EXPECT_EQ(Exchange(header), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Exchange(header), Bytes{kAck});  // the sender missed the ACK
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Query(BLK_QUERY_PACKET), 1);
  EXPECT_EQ(Exchange(Block(1, Text("data"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("h.txt"), "data");
}

// A header block where a data block is awaited is a repetition only when
// it is the same header. Another file's header means the sender took a
// stale ACK for the EOT of the file in hand: when that file already holds
// every byte its header announced, nothing is lost, and the block is the
// next file's header (or the end of the batch); otherwise the receive ends,
// without an ACK that would let the next file's data into this one.
TEST_F(Receiver, AnotherFilesHeaderWhereADataBlockIsAwaited) {
  struct Case {
    const char *name;
    const char *size;  // a.txt's size in its header; nullptr: none
    int blocks;        // data blocks of a.txt taken before b.txt's header comes
    bool taken;        // b.txt's header is taken as the next file's
  } cases[] = {
      {"an empty file, whole", "0", 0, true}, {"4 bytes, none taken", "4", 0, false},
      {"4 bytes, whole", "4", 1, true},       {"300 bytes, 256 taken", "300", 2, false},
      {"size unknown", nullptr, 1, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool endOfBatch : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (endOfBatch ? ", then the end of the batch" : ""));
      const std::string dir = "d" + std::to_string(++n);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(BLKSETDIRECTORY(kRx, dir.c_str()), 0);
      StartAndPrompt(nullptr, 'C', 1);
      std::string field = "a.txt";
      field.push_back('\0');
      if (c.size != nullptr) field += c.size;
      EXPECT_EQ(Exchange(Block(0, HeaderField(field), true, 128, 0)), Bytes{kAck});
      EXPECT_EQ(DriveToReply(), Bytes{'C'});
      for (int k = 1; k <= c.blocks; ++k)
        EXPECT_EQ(Exchange(Block(k, Bytes(128, 'a'), true)), Bytes{kAck});
      Feed(endOfBatch ? Block(0, HeaderField(""), true, 128, 0) : Header("b.txt", 2, true));
      if (!c.taken) {
        EXPECT_EQ(DriveToEnd(), 0);
        EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_OUT_OF_SYNC);
        const Bytes replies = Replies();
        EXPECT_EQ(std::count(replies.begin(), replies.end(), kAck), 0) << "no ACK for b.txt";
        EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), 0);
        continue;
      }
      PortClockAdvance(kEotQuiet + 1);  // the end of a batch stands on a quiet line
      if (endOfBatch) {
        EXPECT_EQ(DriveToEnd(), 0);
        EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_OK);
        EXPECT_EQ(Replies(), Bytes{kAck});
      } else {
        EXPECT_EQ(DriveToReply(), Bytes{kAck});
        EXPECT_EQ(DriveToReply(), Bytes{'C'});
        EXPECT_EQ(Exchange(Block(1, Text("bb"), true)), Bytes{kAck});
        EXPECT_EQ(SendEot(), Bytes{kAck});
        EXPECT_EQ(FileText(dir + "/b.txt"), "bb");
      }
      EXPECT_EQ(Query(BLK_QUERY_FILES_DONE), endOfBatch ? 1 : 2);
      EXPECT_EQ(FileText(dir + "/a.txt"), std::string(c.blocks == 0 ? 0 : 4, 'a'));
      BLKABORT(kRx);
    }
  }
}

TEST_F(Receiver, HeaderWithoutUsableSizeWritesWholeBlocks) {
  struct Case {
    std::string content;
    const char *name;
  } cases[] = {
      {std::string("nosize\0", 7), "nosize"},
      {std::string("blank\0 300", 10), "blank"},
      {std::string("huge\0"
                   "99999999999",
                   16),
       "huge"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StartAndPrompt(nullptr, 'C', 1);
    EXPECT_EQ(Exchange(Block(0, HeaderField(c.content), true, 128, 0)), Bytes{kAck});
    EXPECT_EQ(DriveToReply(), Bytes{'C'});
    EXPECT_EQ(Query(BLK_QUERY_FILE_SIZE), 0);
    EXPECT_EQ(Exchange(Block(1, Text("abc"), true)), Bytes{kAck});
    EXPECT_EQ(Exchange(Block(2, Text("def"), true)), Bytes{kAck});
    EXPECT_EQ(SendEot(), Bytes{kAck});
    EXPECT_EQ(FileText(c.name).size(), 256u);
    EXPECT_EQ(FileText(c.name).substr(128, 3), "def");
    EXPECT_EQ(DriveToReply(), Bytes{'C'});
    EXPECT_EQ(Exchange(Block(0, HeaderField(""), true, 128, 0)), Bytes{kAck});
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
  }
}

// The receiver takes the whole name the header block holds: without a NUL
// every byte of the block is name, less its directories.
TEST_F(Receiver, HeaderWithoutNulIsNamedByAllItsBytes) {
  StartAndPrompt(nullptr, 'C', 1);
  std::string name(128, 'n');
  name.replace(0, 8, "dir/abc_");
  EXPECT_EQ(Exchange(Block(0, Text(name), true, 128, 0)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  std::string expect = name.substr(4);
  char got[200];
  EXPECT_EQ(BLKGETFILENAME(kRx, got, sizeof got), 124);
  EXPECT_EQ(std::string(got), expect);
  EXPECT_EQ(Exchange(Block(1, Text("q"), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText(expect).size(), 128u);
}

TEST_F(Receiver, HeaderInA1024ByteBlock) {
  StartAndPrompt(nullptr, 'C', 1);
  std::string content = std::string(900, 'd') + "/long.bin";
  content += std::string(
      "\0"
      "130",
      4);
  Bytes field(content.begin(), content.end());
  EXPECT_EQ(Exchange(Block(0, field, true, 1024, 0)), Bytes{kAck});
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(Query(BLK_QUERY_FILE_SIZE), 130);
  Bytes data = xfer_test::PatternBytes(256, 4);
  EXPECT_EQ(Exchange(Block(1, Slice(data, 0, 128), true)), Bytes{kAck});
  EXPECT_EQ(Exchange(Block(2, Slice(data, 128, 128), true)), Bytes{kAck});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_EQ(FileText("long.bin"), std::string(data.begin(), data.begin() + 130));
}

// Names are taken whole: two long names that share their first 64
// characters stay two files.
TEST_F(Receiver, LongNamesAreTakenWhole) {
  const std::string common(100, 'L');
  StartAndPrompt(nullptr, 'C', 1);
  for (const std::string &name : {common + "-one", common + "-two"}) {
    ASSERT_EQ(Exchange(Header(name, 0, true)), Bytes{kAck});
    ASSERT_EQ(DriveToReply(), Bytes{'C'});
    char got[200];
    EXPECT_EQ(BLKGETFILENAME(kRx, got, sizeof got), static_cast<int16_t>(name.size()));
    ASSERT_EQ(SendEot(), Bytes{kAck});
    ASSERT_EQ(DriveToReply(), Bytes{'C'});
    EXPECT_TRUE(FileExists(name));
  }
  EXPECT_EQ(Exchange(Block(0, HeaderField(""), true, 128, 0)), Bytes{kAck});
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), 0);
}

TEST_F(Receiver, PeerNamesNeverLeaveTheReceiveFolder) {
  for (const char *peerName : {"..", ".", "dir/", "a/.."}) {
    SCOPED_TRACE(peerName);
    StartAndPrompt(nullptr, 'C', 1);
    Feed(Header(peerName, 3, true));
    EXPECT_EQ(DriveToEnd(), 0);
    EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
    Bytes replies = Replies();
    EXPECT_EQ(std::count(replies.begin(), replies.end(), kAck), 0);
  }
  // Separators go: the file lands here under its base name.
  StartAndPrompt(nullptr, 'C', 1);
  EXPECT_EQ(Exchange(Header("../../etc/x.cfg", 1, true)), Bytes{kAck});
  EXPECT_TRUE(FileExists("x.cfg"));
}

TEST_F(Receiver, PeerNamesNeverFollowALinkInTheCurrentFolder) {
  std::ofstream(dir_.File("target.txt")) << "keep";
  ASSERT_EQ(::symlink(dir_.File("target.txt").c_str(), dir_.File("link.txt").c_str()), 0);
  StartAndPrompt(nullptr, 'C', 1);
  Feed(Header("link.txt", 3, true));
  EXPECT_EQ(DriveToEnd(), 0);
  EXPECT_EQ(Query(BLK_QUERY_LAST_CODE), BLK_ERR_CANNOT_OPEN);
  EXPECT_EQ(FileText("target.txt"), "keep");
}

TEST_F(Receiver, ProgressLinesAtLevelOne) {
  BLKDEBUG(1);
  StartAndPrompt(nullptr, 'C', 1);
  Lines();
  EXPECT_EQ(Exchange(Header("p.txt", 0, true)), Bytes{kAck});
  std::vector<std::string> lines = Lines();
  EXPECT_TRUE(HasLine(lines, " COM1: Packet=0 Size=128")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasLine(lines, " COM1: Packet 0 ACKed"));
  EXPECT_TRUE(HasLine(lines, "COM1: Creating 'p.txt'"));
  EXPECT_EQ(DriveToReply(), Bytes{'C'});
  EXPECT_EQ(SendEot(), Bytes{kAck});
  EXPECT_TRUE(HasLine(Lines(), " COM1: ACKing EOT"));
}

TEST_F(Receiver, DetailLinesAtLevelTwo) {
  BLKDEBUG(2);
  StartAndPrompt("l.bin", kNak, 0);
  Lines();
  Feed({'x'});
  DriveToReply();
  std::vector<std::string> lines = Lines();
  EXPECT_TRUE(HasLine(lines, " COM1: Received x (78H)")) << ::testing::PrintToString(lines);
  Bytes b = Block(1, Text("a"), false);
  EXPECT_EQ(Exchange(b), Bytes{kAck});
  lines = Lines();
  EXPECT_TRUE(HasLine(lines, " [F=1]")) << ::testing::PrintToString(lines);
  char verdict[100];
  std::snprintf(verdict, sizeof verdict,
                " COM1: Packet: Expected=1, Got=1: Size=128 CS: Expected=%x, Got=%x", b.back(),
                b.back());
  EXPECT_TRUE(HasLine(lines, verdict)) << ::testing::PrintToString(lines);
  Bytes bad = Block(2, Text("a"), false);
  bad[2] = 0;
  Feed(bad);
  DriveToEnd();
  EXPECT_TRUE(HasLine(Lines(), " Packet 2: Got=2, Cmp=0"));
}

}  // namespace
}  // namespace rx_test
