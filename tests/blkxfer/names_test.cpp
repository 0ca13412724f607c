// The text routines the sender and receiver share: copying a name and
// finding a character.
#include <gtest/gtest.h>

#include <cstring>

#include "names.h"

// The limit n counts characters without the NUL, so dest needs room for n + 1. With "abc" and 2,
// the answer is 2, the NUL lands at index 2 and index 3 keeps its mark. A limit of 0 or below
// still writes the NUL.
TEST(Names, CopyName) {
  const struct {
    const char *source;
    int32_t n;
    const char *copied;
  } cases[] = {{"abc", 2, "ab"}, {"abc", 3, "abc"}, {"abc", 5, "abc"},
               {"abc", 0, ""},   {"", 5, ""},       {"abc", -1, ""}};
  for (const auto &c : cases) {
    char dest[8];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(blk::CopyName(dest, c.source, c.n), static_cast<int16_t>(std::strlen(c.copied)))
        << c.source << "/" << c.n;
    EXPECT_STREQ(dest, c.copied);
    EXPECT_EQ(dest[std::strlen(c.copied) + 1], '#') << "nothing past the NUL";
  }
}

// The result points into the text searched, so its distance from the start is the character's
// index. An absent character gives nullptr, except that searching for NUL always succeeds.
TEST(Names, FindChar) {
  const char text[] = "a,b";
  EXPECT_EQ(blk::FindChar(text, ','), text + 1);
  EXPECT_EQ(blk::FindChar(text, 'a'), text);
  EXPECT_EQ(blk::FindChar("abc", ','), nullptr);
  EXPECT_EQ(blk::FindChar(text, '\0'), text + 3) << "the NUL is found at the text's end";
  const char empty[] = "";
  EXPECT_EQ(blk::FindChar(empty, ','), nullptr);
  EXPECT_EQ(blk::FindChar(empty, '\0'), empty);
  const char twice[] = "x,,y";
  EXPECT_EQ(blk::FindChar(twice, ','), twice + 1) << "the first one";
}
