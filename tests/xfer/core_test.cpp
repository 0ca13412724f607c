// The host program's pure pieces: showing names, parsing bytes, naming
// folders after devices, the progress row, and the staging folder's moves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine.h"
#include "engine_api.h"
#include "peer_process.h"
#include "progress.h"
#include "staging.h"
#include "text_util.h"
#include "xfer_process.h"

using namespace xfer;
using xfer_test::ReadText;
using xfer_test::TempDir;

namespace {

// Checks the host program's helpers in two ways. The text, progress and engine tests call a
// function with fixed input and compare the answer, while the staging tests move real files inside
// a temporary target folder. Those run through a fixture that is set up once for each of two ways
// of moving a file, so one test body covers both. Two settings outlive a single test, the engine's
// pad byte and the staging switch, and each is put back by the code that changed it.
TEST(XferText, EscapeLeavesNoControlCharacter) {
  EXPECT_EQ(Escape("fw.bin"), "fw.bin");
  // The length is given because the input is ten bytes with controls among them. The backslash is
  // doubled, so a name that really contains the four characters \x1B can't be mistaken for an
  // escaped ESC.
  EXPECT_EQ(Escape(std::string("a\x1b[2Jb\n\r\x7f\\", 10)), "a\\x1B[2Jb\\x0A\\x0D\\x7F\\\\");
  // Without the length the string would end at its NUL and be empty.
  EXPECT_EQ(Escape(std::string("\0x", 2)), "\\x00x");
  EXPECT_EQ(Escape("caf\xc3\xa9"), "caf\xc3\xa9");  // UTF-8 stays readable
}

TEST(XferText, ParseByteForms) {
  // A caret form flips bit 0x40 of the character after it: ^Z is 0x5A, giving 0x1A = 26, and ^? is
  // 0x3F, giving 0x7F = 127. Letters count as capitals first, or ^z (0x7A) would give 58.
  const std::pair<const char *, int> good[] = {
      {"0", 0},   {"26", 26}, {"255", 255}, {"0x1A", 26}, {"0XfF", 255}, {"^Z", 26},
      {"^z", 26}, {"^@", 0},  {"^[", 27},   {"^?", 127},  {"^_", 31},    {"0x0", 0}};
  // The comparison is with a filled optional, so a parsed 0 is told apart from a refusal.
  for (const auto &g : good) EXPECT_EQ(ParseByte(g.first), std::optional<int>(g.second)) << g.first;
  // The whole text has to be one number: a leading space, trailing letters and a prefix without
  // digits are refused, as are 256 and 0x100, the first values past a byte.
  for (const char *bad :
       {"", "256", "-1", "0x100", "0x", "^", "^1", "^ab", "12a", "x", " 1", "0x1G"})
    EXPECT_FALSE(ParseByte(bad).has_value()) << bad;
}

TEST(XferText, SafeDeviceNames) {
  // The leading /dev/ goes, and a run of other separators becomes one underscore, so :// gives a
  // single one. Names with nothing usable left become "port", and no result can climb out of the
  // folder it is created in.
  const std::pair<const char *, const char *> cases[] = {{"/dev/ttyUSB0", "ttyUSB0"},
                                                         {"/dev/pts/4", "pts_4"},
                                                         {"socket://host:4000", "socket_host_4000"},
                                                         {"-", "stdio"},
                                                         {"sim://a?flip=0.1", "sim_a_flip_0.1"},
                                                         {"..", "port"},
                                                         {"/", "port"},
                                                         {"../../etc", "etc"}};
  for (const auto &c : cases) EXPECT_EQ(SafeDeviceName(c.first), c.second) << c.first;
}

TEST(XferProgress, RowShowsBarBytesRateAndFitsTheWidth) {
  ProgressRow r;
  r.label = "/dev/ttyUSB0";
  r.name = "fw.bin";
  r.done = 512;
  r.total = 1024;
  r.rate = 2048;
  // 512 of 1024 bytes is 50%, which fills 10 of the bar's 20 cells. The width of 200 leaves room
  // for every part of the row.
  std::string line = Progress::FormatRow(r, 200);
  EXPECT_NE(line.find("[##########..........]"), std::string::npos) << line;
  EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
  EXPECT_NE(line.find("512 B of 1.0 KiB"), std::string::npos) << line;
  EXPECT_NE(line.find("left"), std::string::npos) << line;
  // A row is cut to one column less than the width, here 29 of 30, because filling the last column
  // makes many terminals wrap.
  EXPECT_EQ(Progress::FormatRow(r, 30).size(), 29u);
  // A status text takes the place of the bar and the numbers, even though done, total and rate are
  // still set.
  r.status = "waiting for the sender";
  EXPECT_EQ(Progress::FormatRow(r, 200), "/dev/ttyUSB0  fw.bin  waiting for the sender");
}

TEST(XferEngineSettings, EveryPadByteIsTakenAndAValueOutOfRangeRefused) {
  // The engine answers the pad byte it took as a signed byte: 0x9B comes
  // back as the same number as its out-of-range answer.
  for (int pad : {0x00, 0x1A, 0x9B, 0xFF}) {
    // Fresh settings for each round leave the pad byte as the only thing that varies.
    EngineSettings s;
    s.pad = pad;
    EXPECT_TRUE(ApplyEngineSettings(s)) << pad;
  }
  EngineSettings s;
  s.burst = 2000;
  EXPECT_FALSE(ApplyEngineSettings(s));
  // The last pad byte accepted above was 0xFF; tests that run later in the same process should
  // find 0x1A again.
  BLKSETPARAMETER(0, BLK_SET_PAD_CHAR, 0x1A);
}

// A target folder with a staging folder inside it.
class XferStaging : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set before the staging folder is created. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    Staging::UseLinkFallbackForTests(GetParam());
    ASSERT_TRUE(dir.Ok());
    std::string error;
    staging = Staging::Create(dir.Path(), error);
    ASSERT_TRUE(staging) << error;
  }
  // This runs even after a failed SetUp, so the static switch can't leak into another test.
  void TearDown() override { Staging::UseLinkFallbackForTests(false); }

  // Puts a file straight into the staging folder, as if a transfer had just written it there; Put
  // does the same for the target folder.
  void Stage(const std::string &name, const std::string &text) {
    ASSERT_TRUE(xfer_test::WriteFileBytes(staging->path() + "/" + name,
                                          std::vector<uint8_t>(text.begin(), text.end())));
  }
  void Put(const std::string &name, const std::string &text) {
    ASSERT_TRUE(
        xfer_test::WriteFileBytes(dir.File(name), std::vector<uint8_t>(text.begin(), text.end())));
  }
  std::vector<std::string> Entries() { return xfer_test::ListFolder(dir.Path()); }

  // Members are destroyed in reverse order, so staging goes while the folder around it still
  // exists. Keep dir declared first.
  TempDir dir;
  std::unique_ptr<Staging> staging;
};

TEST_P(XferStaging, FreshNameIsMovedIntoPlace) {
  Stage("a.txt", "new");
  Delivery d = staging->Deliver("a.txt", Collision::kKeep);
  EXPECT_TRUE(d.stored);
  EXPECT_EQ(d.finalName, "a.txt");
  EXPECT_EQ(ReadText(dir.File("a.txt")), "new");
}

TEST_P(XferStaging, ExistingFileIsKeptAndTheNewOneRefused) {
  Put("a.txt", "old");
  Stage("a.txt", "new");
  Delivery d = staging->Deliver("a.txt", Collision::kKeep);
  EXPECT_FALSE(d.stored);
  EXPECT_NE(d.message.find("kept the existing"), std::string::npos) << d.message;
  EXPECT_EQ(ReadText(dir.File("a.txt")), "old");
  // The staging folder lies inside the target folder and would show up in the listing if it
  // weren't closed first.
  staging->Close();
  // The refused copy is gone as well: unlike a file that was never handed over, it doesn't turn
  // into a .part.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.txt"}));
}

TEST_P(XferStaging, ASymbolicLinkAtTheNameIsNeitherFollowedNorReplaced) {
  TempDir outside;
  ASSERT_TRUE(xfer_test::WriteFileBytes(outside.File("victim"), {'v'}));
  ASSERT_EQ(symlink(outside.File("victim").c_str(), dir.File("a.txt").c_str()), 0);
  Stage("a.txt", "new");
  EXPECT_FALSE(staging->Deliver("a.txt", Collision::kKeep).stored);
  EXPECT_EQ(ReadText(outside.File("victim")), "v");
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and report the victim file.
  ASSERT_EQ(lstat(dir.File("a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_P(XferStaging, OverwriteReplaces) {
  Put("a.txt", "old");
  Stage("a.txt", "new");
  EXPECT_TRUE(staging->Deliver("a.txt", Collision::kOverwrite).stored);
  EXPECT_EQ(ReadText(dir.File("a.txt")), "new");
}

TEST_P(XferStaging, RenameKeepsBothWithTheNextFreeNumber) {
  Put("a.txt", "old");
  Put("a.txt.1", "older");
  Stage("a.txt", "new");
  Delivery d = staging->Deliver("a.txt", Collision::kRename);
  EXPECT_TRUE(d.stored);
  // The number goes after the whole name, extension included; a.txt and a.txt.1 are taken, so 2 is
  // the first free one.
  EXPECT_EQ(d.finalName, "a.txt.2");
  EXPECT_EQ(ReadText(dir.File("a.txt")), "old");
  EXPECT_EQ(ReadText(dir.File("a.txt.1")), "older");
  EXPECT_EQ(ReadText(dir.File("a.txt.2")), "new");
}

TEST_P(XferStaging, PartialFilesBecomePartAndTheStagingFolderGoes) {
  Put("b.bin.part", "earlier");
  Stage("a.bin", "half");
  Stage("b.bin", "part");
  Delivery d = staging->KeepPartial("a.bin");
  EXPECT_TRUE(d.stored);
  EXPECT_EQ(d.finalName, "a.bin.part");
  staging->Close();  // b.bin was left behind: it ended part-way too
  // Close moves b.bin itself, and since b.bin.part is taken it applies the same numbering as a
  // rename.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.bin.part", "b.bin.part", "b.bin.part.1"}));
  EXPECT_EQ(ReadText(dir.File("b.bin.part")), "earlier");
  EXPECT_EQ(ReadText(dir.File("b.bin.part.1")), "part");
}

TEST_P(XferStaging, OnlyPlainNamesAreMoved) {
  for (const char *bad : {"", ".", "..", "../x", "a/b"}) {
    // With kOverwrite no existing entry can be the reason for a refusal, which leaves the name
    // itself.
    EXPECT_FALSE(staging->Deliver(bad, Collision::kOverwrite).stored) << bad;
    EXPECT_FALSE(staging->KeepPartial(bad).stored) << bad;
  }
  // This name is plain, but nothing was staged under it.
  EXPECT_FALSE(staging->Deliver("never-received", Collision::kKeep).stored);
}

// Every TEST_P above runs twice, with false and with true; the lambda turns the value into a
// readable suffix for the test's name.
INSTANTIATE_TEST_SUITE_P(Moves, XferStaging, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "LinkUnlink" : "Rename2";
                         });

}  // namespace
