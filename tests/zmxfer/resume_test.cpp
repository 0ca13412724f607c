// Resume: a receiver that finds NAME.part asks the sender for the CRC-32
// of that many bytes and goes on from there only when the CRCs agree; a
// part that differs, or is longer than the file, starts the file over.
// A resumed file is never a mix of two versions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "zm_pair.h"

namespace {

using namespace zmtest;

struct Part {
  const char *name;
  size_t length;  // bytes of NAME.part
  bool same;      // the sender's first bytes, or others
  bool resumes;
};

TEST(ZmResume, MatchingPartGoesOnMismatchingStartsOver) {
  const size_t kSize = 200000;
  const Part cases[] = {
      {"matching part", 123457, true, true},   {"one byte kept", 1, true, true},
      {"whole file kept", kSize, true, true},  {"differing part", 123457, false, false},
      {"one differing byte", 1, false, false}, {"longer than the file", kSize + 10, true, false},
  };
  for (const Part &c : cases) {
    SCOPED_TRACE(c.name);
    ZmPair pair;
    const Bytes source = Pattern(kSize);
    pair.AddSource("f.bin", source);
    Bytes part = c.same ? Pattern(kSize + 10) : Pattern(kSize + 10, 99);
    part.resize(c.length);
    if (!c.same) part[c.length / 2] ^= 0x80;  // surely another version
    ASSERT_TRUE(xfer_test::WriteFileBytes(pair.in.File("f.bin.part"), part));
    ASSERT_EQ(ZMSETPARAMETER(kRx, ZM_SET_RESUME, 1), 1);
    ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK) << pair.Logs();
    EXPECT_TRUE(pair.Received("f.bin") == source) << pair.Logs();
    const int64_t kept = c.resumes ? static_cast<int64_t>(c.length) : 0;
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_RESUMED_BYTES), kept);
    EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_RESUMED_BYTES), kept);
    // Only the rest went over the line.
    EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_TOTAL_BYTES), static_cast<int64_t>(kSize) - kept);
    const int16_t kind = c.resumes ? ZM_EVENT_RESUME : ZM_EVENT_RESUME_MISMATCH;
    const auto events = ZmPair::OfKind(pair.rxEvents, kind);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].offset, static_cast<int64_t>(c.length));
    // A part that was taken is now the file; one that was not stays for
    // the host to deal with.
    EXPECT_EQ(access(pair.in.File("f.bin.part").c_str(), F_OK) == 0, !c.resumes);
  }
}

TEST(ZmResume, OffLeavesThePartAndSendsEverything) {
  ZmPair pair;
  pair.AddSource("f.bin", Pattern(5000));
  Bytes part = Pattern(5000);
  part.resize(3000);
  ASSERT_TRUE(xfer_test::WriteFileBytes(pair.in.File("f.bin.part"), part));
  ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
  EXPECT_TRUE(pair.Received("f.bin") == pair.Source("f.bin"));
  EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_TOTAL_BYTES), 5000);
  EXPECT_TRUE(ZmPair::OfKind(pair.rxEvents, ZM_EVENT_RESUME).empty());
  EXPECT_EQ(access(pair.in.File("f.bin.part").c_str(), F_OK), 0);
}

// A part that is a symbolic link is not followed: the file starts over
// and the link's target is untouched.
TEST(ZmResume, LinkedPartIsNotFollowed) {
  ZmPair pair;
  pair.AddSource("f.bin", Pattern(4000));
  Bytes target = Pattern(4000);
  target.resize(2000);
  ASSERT_TRUE(xfer_test::WriteFileBytes(pair.out.File("target"), target));
  ASSERT_EQ(symlink(pair.out.File("target").c_str(), pair.in.File("f.bin.part").c_str()), 0);
  ASSERT_EQ(ZMSETPARAMETER(kRx, ZM_SET_RESUME, 1), 1);
  ASSERT_TRUE(pair.Run({"f.bin"})) << pair.Logs();
  EXPECT_TRUE(pair.Received("f.bin") == pair.Source("f.bin"));
  EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_RESUMED_BYTES), 0);
  EXPECT_TRUE(ZmPair::Read(pair.out.File("target")) == target);
}

// A transfer cut at a seeded point and run again with resume, the partial
// file kept as NAME.part as the host keeps it: byte-exact, and the second
// run sends only the rest.
TEST(ZmResume, CutThenResumedRunSendsOnlyTheRest) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const size_t size = 300000;
    const uint32_t cut = 5000 + seed * 47111 % 250000;
    xfer_test::TempDir keep;
    int64_t kept = 0;
    {
      ZmPair first("", "cut=" + std::to_string(cut));
      first.AddSource("f.bin", Pattern(size, seed));
      ASSERT_TRUE(first.Run({"f.bin"})) << first.Logs();
      ASSERT_NE(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK);
      const Bytes partial = first.Received("f.bin");
      kept = static_cast<int64_t>(partial.size());
      ASSERT_GT(kept, 0);
      ASSERT_TRUE(xfer_test::WriteFileBytes(keep.File("f.bin.part"), partial));
    }
    ZmPair second;
    second.AddSource("f.bin", Pattern(size, seed));
    ASSERT_EQ(rename(keep.File("f.bin.part").c_str(), second.in.File("f.bin.part").c_str()), 0);
    ASSERT_EQ(ZMSETPARAMETER(kRx, ZM_SET_RESUME, 1), 1);
    ASSERT_TRUE(second.Run({"f.bin"})) << second.Logs();
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_LAST_CODE), ZM_OK) << second.Logs();
    EXPECT_TRUE(second.Received("f.bin") == second.Source("f.bin"));
    EXPECT_EQ(ZMGETPARAMETER(kRx, ZM_QUERY_RESUMED_BYTES), kept);
    EXPECT_EQ(ZMGETPARAMETER(kTx, ZM_QUERY_TOTAL_BYTES), static_cast<int64_t>(size) - kept);
  }
}

}  // namespace
