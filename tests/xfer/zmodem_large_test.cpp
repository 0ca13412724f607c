// 16 MiB by ZMODEM both ways between xfer and lrzsz's sz and rz, each on a
// real pty with the relay between them: about a second at the speed of the
// programs (a test of its own, labelled slow).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zmodem_run.h"

using namespace xfer_test;

namespace {

// Each way's limit. A sender that sleeps while the line could take more
// (the host's whole idle wait each time its queue drained) took 7 to 57 s
// into rz; the limit is well above a busy machine's second and below that.
constexpr auto kLimit = std::chrono::seconds(20);

bool RunPair(const ZmEnd &sender, const TempDir &from, const ZmEnd &receiver, const TempDir &to) {
  ZmRun run(sender, from.Path(), receiver, to.Path());
  if (!run.Start(kLimit)) {
    ADD_FAILURE() << "cannot start the pair";
    return false;
  }
  const bool ok = run.Finish();
  EXPECT_TRUE(ok) << run.Failure();
  return ok;
}

std::vector<uint8_t> Read(const std::string &path) {
  std::vector<uint8_t> v;
  EXPECT_TRUE(ReadFileBytes(path, &v)) << path;
  return v;
}

TEST(ZmodemLarge, SixteenMebibytesBothWays) {
  for (const char *peer : {"/usr/bin/sz", "/usr/bin/rz"})
    XFER_REQUIRE_PROGRAM(!FindProgram(peer).empty(), std::string("lrzsz's ") + peer);
  TempDir from, to, back;
  const auto data = PatternBytes(16u << 20, 16);
  ASSERT_TRUE(WriteFileBytes(from.File("big.bin"), data));
  if (RunPair(Lrzsz({"/usr/bin/sz", "big.bin"}), from, Xfer({"receive", "-z", "-q"}), to)) {
    EXPECT_TRUE(Read(to.File("big.bin")) == data) << "sz -> xfer";
  }
  if (RunPair(Xfer({"send", "-z", "-q", "big.bin"}), from, Lrzsz({"/usr/bin/rz"}), back)) {
    EXPECT_TRUE(Read(back.File("big.bin")) == data) << "xfer -> rz";
  }
}

}  // namespace
