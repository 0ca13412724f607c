// What the sender puts on the line: block sizes and lead bytes, numbering,
// check values, filler, header blocks and the end-of-batch block, for
// single files and batches, against a scripted far end on the simulated
// cable.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sender_harness.h"

namespace sender_test {
namespace {

// One row of the table behind SingleFile: a file size and the two sender inputs that shape the
// line, the 1K option and the start character, with the data size of each block they must produce
// in order. A 1024-byte block is expected only while at least that much of the file is left, so
// 1500 bytes with the option on give one block of 1024, and the remaining 476 go as four of 128.
struct SingleCase {
  const char *label;
  size_t size;
  int16_t oneK;
  uint8_t start;
  std::vector<size_t> blockSizes;
};

// GoogleTest prints a failing parameter through this overload, so the label appears instead of a
// dump of the struct.
void PrintTo(const SingleCase &c, std::ostream *os) { *os << c.label; }

class SingleFile : public SenderRig, public ::testing::WithParamInterface<SingleCase> {};

// Sends one file without a header and checks each block against the row, then the totals the port
// reports against what the far end counted.
TEST_P(SingleFile, BlocksCheckValuesAndFillerAreExact) {
  const SingleCase &c = GetParam();
  const std::string path = MakeFile("data.bin", c.size, 3);
  rx.starts = {c.start};
  Start(path, c.oneK, 0);
  ASSERT_EQ(Run(), 0);

  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), c.blockSizes.size());
  uint32_t wire = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Unit &b = *blocks[i];
    SCOPED_TRACE("block " + std::to_string(i + 1));
    EXPECT_EQ(b.data.size(), c.blockSizes[i]);
    // The lead byte tells the receiver how long the block is, so it has to agree with the data
    // size just checked.
    EXPECT_EQ(b.lead, c.blockSizes[i] == 1024 ? kStx : kSoh);
    EXPECT_EQ(b.num, (i + 1) & 0xFF);
    EXPECT_EQ(b.cmp, 255 - ((i + 1) & 0xFF));
    // The start character picks the check type: NAK asks for a one-byte checksum, the other one
    // for a two-byte CRC.
    EXPECT_EQ(b.check.size(), c.start == kNak ? 1u : 2u);
    EXPECT_TRUE(b.checkOk);
    // Three bytes come before the data: lead, number and complement. For crc_300 the sum is 3 x (3
    // + 128 + 2) = 399, and the EOT makes the expected total 400.
    wire += static_cast<uint32_t>(3 + b.data.size() + b.check.size());
  }
  ASSERT_EQ(rx.files.size(), 1u);
  // No size is announced in this mode, so the receiver keeps the filler: a 300-byte file arrives
  // as 384 bytes.
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(c.size, 3)));
  EXPECT_EQ(rx.Count(Unit::kEot), 1u);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_FILE_SIZE), static_cast<int32_t>(c.size));
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_TX_TOTAL),
            static_cast<int32_t>(wire + 1));  // blocks and one EOT
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_LAST_TX), kEot);
  EXPECT_EQ(Pc().FileHandle, 0) << "file left open";
}

// The labels become part of the test names, so a new row needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SingleFile,
    ::testing::Values(
        SingleCase{"crc_300", 300, 0, kCrcStart, {128, 128, 128}},
        SingleCase{"onek_1500", 1500, 1, kCrcStart, {1024, 128, 128, 128, 128}},
        SingleCase{"onek_exact_1024_checksum", 1024, 1, kNak, {1024}},
        SingleCase{"one_byte_checksum", 1, 0, kNak, {128}},
        SingleCase{"onek_2100_checksum", 2100, 1, kNak, {1024, 1024, 128}},
        SingleCase{"onek_small_file", 1023, 1, kCrcStart, {128, 128, 128, 128, 128, 128, 128, 128}},
        SingleCase{"block_multiple", 256, 0, kCrcStart, {128, 128}}),
    [](const auto &param) { return std::string(param.param.label); });

TEST_F(SenderRig, LastBlockFillerIsPadChar) {
  ASSERT_EQ(BLKSETPARAMETER(0, BLK_SET_PAD_CHAR, 0x55), 0x55);
  const std::string path = MakeFile("p.bin", 300, 4);
  Start(path, 0, 0);
  ASSERT_EQ(Run(), 0);
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), 3u);
  // 300 bytes fill two blocks and 44 bytes of the third, which leaves 84 bytes of filler to
  // compare.
  const std::vector<uint8_t> tail(blocks[2]->data.begin() + 44, blocks[2]->data.end());
  EXPECT_EQ(tail, std::vector<uint8_t>(84, 0x55));
}

// A header block: base name, NUL, size in decimal, zeros to the end.
std::vector<uint8_t> Header(const std::string &base, const std::string &size) {
  // For "f129" and "129" this gives 4 + 1 + 3 = 8 bytes and then 120 zeros. The resize would also
  // cut anything longer, so name and size must fit in 128 bytes together.
  std::vector<uint8_t> v(base.begin(), base.end());
  v.push_back(0);
  v.insert(v.end(), size.begin(), size.end());
  v.resize(128, 0);
  return v;
}

TEST_F(SenderRig, BatchAroundBlockBoundariesCutsAtAnnouncedSize) {
  const std::vector<size_t> sizes = {0, 1, 127, 128, 129, 1023, 1024, 1025, 3000};
  // The files sit in a subdirectory so that the header check shows the path is left out and only
  // the base name is sent.
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  std::string list;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) list += ",";
    // Each file has its own pattern number, i + 10, so contents that land under the wrong name are
    // noticed.
    list += MakeFile("sub/f" + std::to_string(sizes[i]), sizes[i], static_cast<uint32_t>(i + 10));
  }
  ASSERT_LT(list.size(), 1024u);
  Start(list, 1, 1);
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(rx.batchEnded);
  ASSERT_EQ(rx.files.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    EXPECT_EQ(rx.files[i].name, "f" + std::to_string(sizes[i]));
    EXPECT_EQ(rx.files[i].sizeText, std::to_string(sizes[i]));
    // The bytes must match without padding here: 129 bytes travel as two 128-byte blocks, and the
    // announced size drops the last 127.
    EXPECT_EQ(rx.files[i].bytes, Bytes(sizes[i], static_cast<uint32_t>(i + 10)));
  }
  // Headers are exact, every block 0 is a 128-byte SOH block, and the last
  // block of all is the end-of-batch block.
  size_t header = 0;
  const auto blocks = rx.Blocks();
  for (const Unit *b : blocks) {
    // Number 0 marks a header only because no file here is long enough to wrap: the largest, 3000
    // bytes, takes two blocks of 1024 and eight of 128.
    if (b->num != 0) continue;
    EXPECT_EQ(b->lead, kSoh);
    EXPECT_EQ(b->cmp, 0xFF);
    // The tenth block 0 has no file to match; it is the end-of-batch block, checked after the
    // loop.
    if (header < sizes.size()) {
      EXPECT_EQ(b->data,
                Header("f" + std::to_string(sizes[header]), std::to_string(sizes[header])));
    }
    ++header;
  }
  EXPECT_EQ(header, sizes.size() + 1);
  EXPECT_EQ(blocks.back()->num, 0);
  EXPECT_EQ(blocks.back()->data, std::vector<uint8_t>(128, 0));
  // A CRC that starts at zero stays zero over zero bytes, so both check bytes are 0.
  EXPECT_EQ(blocks.back()->check, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(rx.Count(Unit::kEot), sizes.size());
  // The empty file: header, fresh start character, EOT; no data block.
  EXPECT_EQ(blocks[0]->num, 0);
  // The first file is empty, so the second file's header comes straight after its own.
  EXPECT_EQ(blocks[1]->num, 0);
  EXPECT_EQ(Pc().FileHandle, 0);
}

TEST_F(SenderRig, HeaderAndDataBlocksTakeTheCheckTypeTheirStartCharacterAsked) {
  const std::string a = MakeFile("a", 200, 1), b = MakeFile("b", 1100, 2);
  rx.starts = {kNak, kCrcStart, kCrcStart, kNak,
               kNak};  // header a, data a, header b, data b, end-of-batch
  Start(a + "," + b, 1, 1);
  ASSERT_EQ(Run(), 0);
  std::vector<std::pair<int, size_t>> seen;  // number, check length
  for (const Unit *u : rx.Blocks()) seen.emplace_back(u->num, u->check.size());
  // File a, 200 bytes, takes two 128-byte blocks despite the 1K option; file b, 1100 bytes, takes
  // one of 1024 and one of 128 for the last 76. The check length changes only where a new start
  // character was asked for, never within a file's data.
  const std::vector<std::pair<int, size_t>> want = {{0, 1}, {1, 2}, {2, 2}, {0, 2},
                                                    {1, 1}, {2, 1}, {0, 1}};
  EXPECT_EQ(seen, want);
  ASSERT_EQ(rx.files.size(), 2u);
  EXPECT_EQ(rx.files[0].bytes, Bytes(200, 1));
  EXPECT_EQ(rx.files[1].bytes, Bytes(1100, 2));
  // A 1024-byte block with a checksum: the second file's first block.
  EXPECT_EQ(rx.Blocks()[4]->data.size(), 1024u);
  EXPECT_EQ(rx.Blocks()[4]->check.size(), 1u);
}

TEST_F(SenderRig, EmptyBatchTextSendsOnlyTheEndOfBatchBlock) {
  for (const char *text : {"", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(text ? "empty text" : "null name");
    // Both passes share the fixture, so the receiver and the log are emptied to keep the first
    // pass out of the second's counts.
    rx = ScriptedReceiver{};
    log.clear();
    rx.batch = true;
    ASSERT_EQ(BLKSTARTTX(kTx, text, 1, 1), 1);
    // Nothing goes out before the start character.
    for (int i = 0; i < 50; ++i) Step();
    EXPECT_TRUE(rx.units.empty());
    EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), BLK_STATE_TX_AWAIT_START);
    rx.SendStart();
    ASSERT_EQ(Run(), 0);
    ASSERT_EQ(rx.Blocks().size(), 1u);
    EXPECT_EQ(rx.Blocks()[0]->num, 0);
    EXPECT_EQ(rx.Blocks()[0]->data, std::vector<uint8_t>(128, 0));
    EXPECT_TRUE(rx.batchEnded);
    // An EOT closes a file, and no file was sent.
    EXPECT_EQ(rx.Count(Unit::kEot), 0u);
    EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_FILE_SIZE), 0);
    EXPECT_EQ(LoggedCount("COM1: Opening ''"), 0u);
  }
}

// A comma at the very end closes the list, unlike two commas in a row, which make an empty entry.
TEST_F(SenderRig, TrailingCommaAddsNoEntry) {
  const std::string a = MakeFile("a", 10, 1), b = MakeFile("b", 20, 2);
  Start(a + "," + b + ",", 0, 1);
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(rx.files.size(), 2u);
  EXPECT_EQ(rx.files[1].bytes, Bytes(20, 2));
  EXPECT_TRUE(rx.batchEnded);
}

// The batch stops at the empty name: a has already arrived whole, b is never reached, and no
// end-of-batch block follows.
TEST_F(SenderRig, EmptyEntryEndsTheBatchWithCannotOpen) {
  const std::string a = MakeFile("a", 10, 1), b = MakeFile("b", 20, 2);
  Start(a + ",," + b, 0, 1);
  EXPECT_EQ(Run(), BLK_ERR_CANNOT_OPEN);
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].name, "a");
  EXPECT_TRUE(Logged("COM1: Opening ''"));
  EXPECT_FALSE(rx.batchEnded);
}

TEST_F(SenderRig, NamesAreTakenExactlyAsTheyStandBetweenCommas) {
  // A blank after the comma belongs to the next name.
  MakeFile("b", 20, 2);
  // Both "b" and " b" exist with different sizes, so a sender that trimmed the blank would still
  // find a file, but 20 bytes instead of 30.
  MakeFile(" b", 30, 3);
  MakeFile("a", 10, 1);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The names have to be relative: with a full path the blank would stand before the directory,
  // not before the file name.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  Start("a, b", 0, 1);
  const int32_t code = Run();
  // The result is kept and the directory restored before it is checked, so a failed assertion
  // further down can't leave later tests in the wrong place.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(rx.files.size(), 2u);
  EXPECT_EQ(rx.files[1].name, " b");
  EXPECT_EQ(rx.files[1].bytes, Bytes(30, 3));
}

TEST_F(SenderRig, SingleFileNameMayHoldACommaAndIsSentWhole) {
  const std::string path = MakeFile("x,y", 140, 5);
  // This decoy would be opened if the name were split at its comma, and its 10 bytes would give
  // the mistake away.
  MakeFile("x", 10, 6);
  Start(path, 0, 0);
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(rx.files.size(), 1u);
  EXPECT_EQ(rx.files[0].bytes, PadTo128(Bytes(140, 5)));
  char name[64];
  EXPECT_EQ(BLKGETFILENAME(kTx, name, sizeof name), static_cast<int16_t>(path.size()));
  EXPECT_EQ(std::string(name), path);
}

TEST_F(SenderRig, FileNameQueryFollowsTheBatch) {
  const std::string a = MakeFile("a", 10, 1), b = MakeFile("b", 20, 2);
  Start(a + "," + b, 0, 1);
  char name[256];
  bool sawA = false, sawB = false;
  for (;;) {
    const int16_t r = Step();
    // The name is asked for after each step, the last one included, so the buffer ends with what
    // the port reports once the batch is over.
    BLKGETFILENAME(kTx, name, sizeof name);
    sawA |= std::string(name) == a;
    sawB |= std::string(name) == b;
    if (r == 0) break;
  }
  EXPECT_TRUE(sawA);
  EXPECT_TRUE(sawB);
  EXPECT_EQ(BLKGETFILENAME(kTx, name, sizeof name), 0) << "the end-of-batch pass has an empty name";
}

TEST_F(SenderRig, EmptyFileInSingleModeGoesAsAnEotAtOnce) {
  const std::string path = MakeFile("empty", 0);
  rx.batch = false;
  ASSERT_EQ(BLKSTARTTX(kTx, path.c_str(), 0, 0), 1);
  for (int i = 0; i < 40; ++i) Step();
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_STATE), BLK_STATE_TX_AWAIT_START);
  rx.SendStart();
  EXPECT_EQ(Run(), BLK_OK);
  EXPECT_TRUE(rx.Blocks().empty());
  ASSERT_EQ(rx.units.size(), 1u);
  EXPECT_EQ(rx.units[0].kind, Unit::kEot);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_FILES_DONE), 1);
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_FILE_BYTES), 0);
  EXPECT_EQ(Pc().FileHandle, 0);
}

TEST_F(SenderRig, BlockNumbersWrapOnTheWireOnly) {
  // 300 blocks: block 256 carries 0x00 / 0xFF, and the count goes on.
  BLKDEBUG(1);
  const std::string path = MakeFile("big", 300 * 128, 8);
  Start(path, 0, 0);
  ASSERT_EQ(Run(), 0);
  const auto blocks = rx.Blocks();
  ASSERT_EQ(blocks.size(), 300u);
  EXPECT_EQ(blocks[255]->num, 0x00);
  EXPECT_EQ(blocks[255]->cmp, 0xFF);
  EXPECT_EQ(blocks[256]->num, 0x01);
  // The port's count is not cut to a byte: the last block carries 300 & 0xFF = 44 on the line, but
  // the query answers 300.
  EXPECT_EQ(BLKGETPARAMETER(kTx, BLK_QUERY_PACKET), 300);
  EXPECT_EQ(LoggedCount("COM1: Packet 256 ACKed"), 1u);
  EXPECT_EQ(LoggedCount("COM1: Packet=256 Size=128"), 1u);
  EXPECT_EQ(rx.files[0].bytes, Bytes(300 * 128, 8));
}

// Two ports send at once, their driver calls interleaved: each keeps to its
// own block, file and line.
TEST(SenderPorts, TwoPortsSendSideBySide) {
  xfer_test::TempDir dir;
  // The settings are global, so values from an earlier test are replaced by the defaults first.
  blk::g_settings = blk::Settings{};
  PortClockSimulate(1000);
  ASSERT_EQ(BLKACQUIRE(0, 3), 0);
  // Ports opened on the same name are the two ends of one cable: 0 sends to 1, and 2 sends to 3.
  ASSERT_EQ(PortOpen(0, "sim://sideA", 0), 0);
  ASSERT_EQ(PortOpen(1, "sim://sideA", 0), 0);
  ASSERT_EQ(PortOpen(2, "sim://sideB", 0), 0);
  ASSERT_EQ(PortOpen(3, "sim://sideB", 0), 0);
  const std::string a = dir.File("a"), b1 = dir.File("b1"), b2 = dir.File("b2");
  ASSERT_TRUE(xfer_test::WriteFileBytes(a, xfer_test::PatternBytes(5000, 1)));
  ASSERT_TRUE(xfer_test::WriteFileBytes(b1, xfer_test::PatternBytes(3000, 2)));
  ASSERT_TRUE(xfer_test::WriteFileBytes(b2, xfer_test::PatternBytes(700, 3)));
  ScriptedReceiver ra, rb;
  ra.port = 1;
  rb.port = 3;
  rb.batch = true;
  rb.starts = {kNak};
  // The two transfers differ in mode, block size and check type, so state leaking from one port to
  // the other would show.
  ASSERT_EQ(BLKSTARTTX(0, a.c_str(), 1, 0), 1);
  ASSERT_EQ(BLKSTARTTX(2, (b1 + "," + b2).c_str(), 0, 1), 1);
  ra.SendStart();
  rb.SendStart();
  int16_t r0 = 1, r2 = 1;
  // The guard turns a stalled transfer into failed checks below instead of an endless loop.
  for (int guard = 0; (r0 != 0 || r2 != 0) && guard < 100000; ++guard) {
    // A port that has answered 0 is finished and isn't driven again while the other goes on.
    if (r0 != 0) r0 = BLKDRIVER(0);
    if (r2 != 0) r2 = BLKDRIVER(2);
    ra.Poll();
    rb.Poll();
    PortClockAdvance(1);
  }
  EXPECT_EQ(BLKGETPARAMETER(0, BLK_QUERY_LAST_CODE), 0);
  EXPECT_EQ(BLKGETPARAMETER(2, BLK_QUERY_LAST_CODE), 0);
  ASSERT_EQ(ra.files.size(), 1u);
  // Single mode keeps the filler, so 5000 bytes arrive as 5120; the batch files below are cut to
  // their exact sizes.
  EXPECT_EQ(ra.files[0].bytes, PadTo128(xfer_test::PatternBytes(5000, 1)));
  ASSERT_EQ(rb.files.size(), 2u);
  EXPECT_EQ(rb.files[0].bytes, xfer_test::PatternBytes(3000, 2));
  EXPECT_EQ(rb.files[1].bytes, xfer_test::PatternBytes(700, 3));
  for (int16_t p = 0; p < 4; ++p) PortClose(p);
  BLKRELEASE();
  PortClockReal();
}

}  // namespace
}  // namespace sender_test
