// The host's text pieces: showing names with control characters escaped,
// parsing bytes, naming folders after devices.
#include <gtest/gtest.h>

#include <string>

#include "text_util.h"

using namespace xfer;

namespace {

TEST(XferText, EscapeLeavesNoControlCharacter) {
  EXPECT_EQ(Escape("fw.bin"), "fw.bin");
  // The length is passed because the text holds raw control bytes. A backslash is doubled, so a
  // real one in a name can't be mistaken for the start of an escape.
  EXPECT_EQ(Escape(std::string("a\x1b[2Jb\n\r\x7f\\", 10)), "a\\x1B[2Jb\\x0A\\x0D\\x7F\\\\");
  // Without the length 2 the string would end at the NUL and be empty.
  EXPECT_EQ(Escape(std::string("\0x", 2)), "\\x00x");
  EXPECT_EQ(Escape("caf\xc3\xa9"), "caf\xc3\xa9");  // UTF-8 stays readable
}

TEST(XferText, ParseByteForms) {
  // A caret form flips bit 0x40 of the uppercased character: Z is 0x5A, giving 0x1A or 26, and ?
  // is 0x3F, giving 127. Zero is a valid result, so failure needs the empty optional.
  const std::pair<const char *, int> good[] = {
      {"0", 0},   {"26", 26}, {"255", 255}, {"0x1A", 26}, {"0XfF", 255}, {"^Z", 26},
      {"^z", 26}, {"^@", 0},  {"^[", 27},   {"^?", 127},  {"^_", 31},    {"0x0", 0}};
  for (const auto &g : good) EXPECT_EQ(ParseByte(g.first), std::optional<int>(g.second)) << g.first;
  for (const char *bad :
       {"", "256", "-1", "0x100", "0x", "^", "^1", "^ab", "12a", "x", " 1", "0x1G"})
    EXPECT_FALSE(ParseByte(bad).has_value()) << bad;
}

TEST(XferText, SafeDeviceNames) {
  // ReceiveTargets appends the result to a path, so no slash may survive: "://" collapses to one
  // underscore, and a name with nothing usable left becomes "port".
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

}  // namespace
