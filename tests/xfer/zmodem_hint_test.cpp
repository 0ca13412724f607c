// A block receive that meets a ZMODEM sender says so: the sender's start
// ("rz\r", then ZRQINIT as a hex header) draws one line that says what the
// far end speaks and names -z. xfer send -z starts as sz does and, unlike
// sz, never falls back to YMODEM, so the receive gives up after --wait; sz
// takes the receive's 'C' for YMODEM before its ZRQINIT reaches it, and
// the file arrives. sb draws no such line.
#include <gtest/gtest.h>

#include <string>

#include "zmodem_run.h"

using namespace xfer_test;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);
const std::string kHint = "the sender speaks ZMODEM";

struct Case {
  const char *what;
  ZmEnd sender;
  bool hint;      // the receive says the sender speaks ZMODEM
  bool received;  // and the file arrives (YMODEM)
};

TEST(ZmodemHint, ABlockReceiveThatMeetsZmodemSaysSo) {
  for (const char *peer : {"/usr/bin/sz", "/usr/bin/sb"})
    XFER_REQUIRE_PROGRAM(!FindProgram(peer).empty(), std::string("lrzsz's ") + peer);
  const Case cases[] = {
      {"xfer send -z", Xfer({"send", "-z", "-q", "h.bin"}), true, false},
      {"sz", Lrzsz({"/usr/bin/sz", "h.bin"}), false, true},
      {"sb", Lrzsz({"/usr/bin/sb", "h.bin"}), false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir from, to;
    const auto data = PatternBytes(3000, 5);
    ASSERT_TRUE(WriteFileBytes(from.File("h.bin"), data));
    ZmRun run(c.sender, from.Path(), Xfer({"receive", "-y", "--wait", "2"}), to.Path());
    ASSERT_TRUE(run.Start(kLimit));
    const int status = run.receiver().Wait();
    run.sender().Kill();  // xfer send -z waits on for a ZMODEM receiver
    run.Finish();
    const std::string err = run.receiver().Err();
    const size_t at = err.find(kHint);
    EXPECT_EQ(at != std::string::npos, c.hint) << err;
    if (at != std::string::npos) {
      const std::string line = err.substr(at, err.find('\n', at) - at);
      EXPECT_NE(line.find("xfer receive -z"), std::string::npos) << line;
      EXPECT_EQ(err.find(kHint, at + 1), std::string::npos) << "said once: " << err;
    }
    if (c.received) {
      EXPECT_EQ(status, 0) << run.Failure();
      std::vector<uint8_t> got;
      EXPECT_TRUE(ReadFileBytes(to.File("h.bin"), &got) && got == data);
    } else {
      EXPECT_EQ(status, 1) << "no sender began: " << err;
    }
  }
}

}  // namespace
