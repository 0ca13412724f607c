// The staging folder's moves: a received file moved into place without
// replacing anything unless asked, kept under a free number, kept as a
// partial file, and only plain names moved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/staging.h"
#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer;
using xfer_test::ReadText;
using xfer_test::TempDir;

namespace {

// A target folder with a staging folder inside it.
class XferStaging : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Set before the staging folder is created, so both Create and the moves that follow run under
    // the parameter's choice.
    Staging::UseLinkFallbackForTests(GetParam());
    ASSERT_TRUE(dir.Ok());
    std::string error;
    staging = Staging::Create(dir.Path(), error);
    ASSERT_TRUE(staging) << error;
  }
  // The switch is static, not part of one Staging object, so it is put back here for tests that
  // run later. GoogleTest calls TearDown even when an assertion in SetUp failed.
  void TearDown() override { Staging::UseLinkFallbackForTests(false); }

  // Writes straight into the staging folder, as if a transfer had just finished there, so the
  // moves are tested without a line or a peer. A failed ASSERT here leaves only this helper; the
  // test body goes on.
  void Stage(const std::string &name, const std::string &text) {
    ASSERT_TRUE(xfer_test::WriteFileBytes(staging->path() + "/" + name,
                                          std::vector<uint8_t>(text.begin(), text.end())));
  }
  void Put(const std::string &name, const std::string &text) {
    ASSERT_TRUE(
        xfer_test::WriteFileBytes(dir.File(name), std::vector<uint8_t>(text.begin(), text.end())));
  }
  std::vector<std::string> Entries() { return xfer_test::ListFolder(dir.Path()); }

  // Members are destroyed in reverse order: staging goes first, while the target folder around it
  // still exists. Keep dir declared before staging.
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
  // The staging folder lies inside the listed folder, so it must be closed before Entries() can
  // equal the exact list. That list also shows that the refused file leaves no a.txt.part behind.
  staging->Close();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.txt"}));
}

TEST_P(XferStaging, ASymbolicLinkAtTheNameIsNeitherFollowedNorReplaced) {
  TempDir outside;
  ASSERT_TRUE(xfer_test::WriteFileBytes(outside.File("victim"), {'v'}));
  ASSERT_EQ(symlink(outside.File("victim").c_str(), dir.File("a.txt").c_str()), 0);
  Stage("a.txt", "new");
  EXPECT_FALSE(staging->Deliver("a.txt", Collision::kKeep).stored);
  EXPECT_EQ(ReadText(outside.File("victim")), "v");
  // lstat looks at the link itself; stat would follow it and report the victim's type.
  struct stat st;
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
  // a.txt and a.txt.1 are both taken, so the first free number is 2.
  EXPECT_TRUE(d.stored);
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
  EXPECT_EQ(Entries(), (std::vector<std::string>{"a.bin.part", "b.bin.part", "b.bin.part.1"}));
  EXPECT_EQ(ReadText(dir.File("b.bin.part")), "earlier");
  // The number follows the .part suffix: b.bin.part was taken, so Close() stored the leftover as
  // b.bin.part.1.
  EXPECT_EQ(ReadText(dir.File("b.bin.part.1")), "part");
}

TEST_P(XferStaging, OnlyPlainNamesAreMoved) {
  for (const char *bad : {"", ".", "..", "../x", "a/b"}) {
    // kOverwrite lets a delivery replace what exists, so a refusal here comes from the name and
    // not from a collision.
    EXPECT_FALSE(staging->Deliver(bad, Collision::kOverwrite).stored) << bad;
    EXPECT_FALSE(staging->KeepPartial(bad).stored) << bad;
  }
  // A plain name with no staged file behind it is answered with stored false.
  EXPECT_FALSE(staging->Deliver("never-received", Collision::kKeep).stored);
}

// Every TEST_P runs twice, with false as Rename2 and true as LinkUnlink, so both ways of moving
// must give the same results.
INSTANTIATE_TEST_SUITE_P(Moves, XferStaging, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "LinkUnlink" : "Rename2";
                         });

}  // namespace
