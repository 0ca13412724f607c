// A block receive that meets a ZMODEM sender says so: the sender's start
// ("rz\r", then ZRQINIT as a hex header) draws one line that says what the
// far end speaks and names -z; the receive cannot go on (the ZDLE is a CAN
// to it). xfer send -z starts as sz does and never falls back to YMODEM.
// sz falls back when the receive's 'C' has come before it starts, or while
// its start goes out, and the file arrives; otherwise its start comes
// first, as from xfer send -z.
// sb draws no such line.
#include <gtest/gtest.h>

#include <string>

#include "zmodem_run.h"

using namespace xfer_test;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);
const std::string kHint = "the sender speaks ZMODEM";

// What the receive may see: the ZMODEM start (then it says so, and no
// file comes), a YMODEM sender (the file comes, and no such line), or
// either, as sz chooses by what it has read when it starts.
enum class Expect { kZmodem, kFile, kEither };

struct Case {
  const char *what;
  ZmEnd sender;
  Expect expect;
};

TEST(ZmodemHint, ABlockReceiveThatMeetsZmodemSaysSo) {
  for (const char *peer : {"/usr/bin/sz", "/usr/bin/sb"})
    XFER_REQUIRE_PROGRAM(!FindProgram(peer).empty(), std::string("lrzsz's ") + peer);
  const Case cases[] = {
      // Its start goes again every half second: one that comes before the
      // receive has emptied its line is lost.
      {"xfer send -z", Xfer({"send", "-z", "-q", "--zm-timeout", "500", "h.bin"}), Expect::kZmodem},
      {"sz", Lrzsz({"/usr/bin/sz", "h.bin"}), Expect::kEither},
      {"sb", Lrzsz({"/usr/bin/sb", "h.bin"}), Expect::kFile},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir from, to;
    const auto data = PatternBytes(3000, 5);
    ASSERT_TRUE(WriteFileBytes(from.File("h.bin"), data));
    ZmRun run(c.sender, from.Path(), Xfer({"receive", "-y", "--wait", "3"}), to.Path());
    ASSERT_TRUE(run.Start(kLimit));
    const int status = run.receiver().Wait();
    run.sender().Kill();  // xfer send -z waits on for a ZMODEM receiver
    run.Finish();
    const std::string err = run.receiver().Err();
    const size_t at = err.find(kHint);
    const bool hinted = at != std::string::npos;
    if (c.expect != Expect::kEither) {
      EXPECT_EQ(hinted, c.expect == Expect::kZmodem) << err;
    }
    if (at != std::string::npos) {
      const std::string line = err.substr(at, err.find('\n', at) - at);
      EXPECT_NE(line.find("xfer receive -z"), std::string::npos) << line;
      EXPECT_EQ(err.find(kHint, at + 1), std::string::npos) << "said once: " << err;
    }
    // sz may also fall back after its start has gone out (the 'C' came
    // while it sent it): the line is said, and the file still arrives.
    if (!hinted || (c.expect == Expect::kEither && status == 0)) {
      EXPECT_EQ(status, 0) << run.Failure();
      std::vector<uint8_t> got;
      EXPECT_TRUE(ReadFileBytes(to.File("h.bin"), &got) && got == data);
    } else {
      EXPECT_EQ(status, 1) << "the receive cannot go on: " << err;
    }
  }
}

}  // namespace
