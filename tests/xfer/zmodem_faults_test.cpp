// ZMODEM on a line that loses or damages bytes, and resume after a cut:
// between sz or rz and xfer, and between xfer's own two ends, each program
// on a real pty, with the faults put in by the relay between the ptys.
// Every run must end byte-exact on both sides; a resumed file sends only
// what the partial file lacked, and a partial file whose bytes differ from
// the sender's is never continued.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "zmodem_run.h"

using namespace xfer_test;
using Json = nlohmann::json;

namespace {

constexpr auto kLimit = std::chrono::seconds(40);
constexpr const char *kSz = "/usr/bin/sz";
constexpr const char *kRz = "/usr/bin/rz";
constexpr size_t kSize = 200000;

// Who sends and who receives.
enum class Pair { kSzToXfer, kXferToRz, kXferToXfer };

std::string PairName(Pair p) {
  return p == Pair::kSzToXfer ? "sz -> xfer" : p == Pair::kXferToRz ? "xfer -> rz" : "xfer -> xfer";
}
// How the test names show the pair.
void PrintTo(Pair p, std::ostream *os) { *os << PairName(p); }

// Short waits on both sides, so that a lost header costs a second, not
// ten: rz takes tenths of a second.
ZmEnd Sender(Pair p, std::vector<std::string> files, std::vector<std::string> more = {}) {
  if (p == Pair::kSzToXfer) {
    files.insert(files.begin(), kSz);
    return Lrzsz(files);
  }
  std::vector<std::string> args = {"send", "-z", "-q", "--zm-timeout", "1000"};
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), files.begin(), files.end());
  return Xfer(args);
}
ZmEnd Receiver(Pair p, std::vector<std::string> more = {}) {
  if (p == Pair::kXferToRz) return Lrzsz({kRz, "-t", "10"});
  std::vector<std::string> args = {"receive", "-z", "-q", "--zm-timeout", "1000"};
  args.insert(args.end(), more.begin(), more.end());
  return Xfer(args);
}

class ZmodemFaults : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    for (const char *peer : {kSz, kRz})
      XFER_REQUIRE_PROGRAM(!FindProgram(peer).empty(), std::string("lrzsz's ") + peer);
  }
  static std::vector<uint8_t> Read(const std::string &path) {
    std::vector<uint8_t> v;
    EXPECT_TRUE(ReadFileBytes(path, &v)) << path;
    return v;
  }
  static bool FileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static Json ReadJson(const std::string &path) {
    return Json::parse(ReadText(path), nullptr, false);
  }
};

struct Fault {
  Way way;
  LineFault f;
};
struct FaultCase {
  const char *what;
  std::vector<Fault> faults;
};

using Kind = LineFault::Kind;
// A binary header with CRC-32: ZPAD ZDLE 'C', then the frame type.
const std::string kBinHeader =
    "*\x18"
    "C";
// The receiver's ZRPOS as a hex header: "**" ZDLE 'B' "09".
const std::string kZrpos =
    "**\x18"
    "B09";

TEST_P(ZmodemFaults, BothEndsRecoverFromLostAndDamagedBytes) {
  const Pair pair = GetParam();
  const FaultCase cases[] = {
      {"a flipped byte in a data subpacket",
       {{Way::kAtoB, {Kind::kFlip, "", 1, 5000, 1}}, {Way::kAtoB, {Kind::kFlip, "", 1, 90000, 1}}}},
      {"bytes lost in a data subpacket", {{Way::kAtoB, {Kind::kDrop, "", 1, 30000, 12}}}},
      {"a damaged data header", {{Way::kAtoB, {Kind::kFlip, kBinHeader, 2, 1, 1}}}},
      {"a damaged file header", {{Way::kAtoB, {Kind::kFlip, kBinHeader, 1, 3, 1}}}},
      {"a damaged ZRPOS",
       {{Way::kAtoB, {Kind::kFlip, "", 1, 20000, 1}},
        {Way::kBtoA, {Kind::kFlip, kZrpos, 1, 2, 1}}}},
      {"a lost ZRPOS",
       {{Way::kAtoB, {Kind::kFlip, "", 1, 20000, 1}},
        {Way::kBtoA, {Kind::kDrop, kZrpos, 1, 0, 8}}}},
  };
  for (const FaultCase &c : cases) {
    SCOPED_TRACE(PairName(pair) + ": " + c.what);
    TempDir from, to;
    const auto data = PatternBytes(kSize, 99);
    ASSERT_TRUE(WriteFileBytes(from.File("d.bin"), data));
    ZmRun run(Sender(pair, {"d.bin"}), from.Path(), Receiver(pair), to.Path());
    for (const Fault &f : c.faults) run.line().Plan(f.way, f.f);
    ASSERT_TRUE(run.Start(kLimit));
    const bool ok = run.Finish();
    EXPECT_TRUE(ok) << run.Failure();
    for (const Fault &f : c.faults)
      EXPECT_GT(run.line().Struck(f.way), 0) << "the fault never struck";
    if (ok) {
      EXPECT_TRUE(Read(to.File("d.bin")) == data) << "not byte-exact";
    }
  }
}

// The line is cut at a random point of the file (the seed is printed); the
// receiver is stopped as a person would and keeps d.bin.part, a prefix of
// the file. Run again with --resume, the file is whole and only the rest
// went on the line.
// Resume is the receiver's: xfer receives, from sz or from xfer.
class ZmodemResume : public ZmodemFaults {};

TEST_P(ZmodemResume, ACutTransferResumesWithOnlyTheRest) {
  const Pair pair = GetParam();
  const uint32_t seed =
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  SCOPED_TRACE(PairName(pair) + ", seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const uint64_t cut = std::uniform_int_distribution<uint64_t>(kSize / 10, kSize * 8 / 10)(rng);
  TempDir from, to;
  const auto data = PatternBytes(kSize, seed);
  ASSERT_TRUE(WriteFileBytes(from.File("d.bin"), data));
  {
    ZmRun run(Sender(pair, {"d.bin"}), from.Path(), Receiver(pair), to.Path());
    run.line().CutAfter(Way::kAtoB, cut);
    ASSERT_TRUE(run.Start(kLimit));
    ASSERT_TRUE(WaitUntil([&] { return run.line().Cut(Way::kAtoB); }, std::chrono::seconds(20)))
        << run.Failure();
    run.receiver().Signal(SIGTERM);
    EXPECT_EQ(run.receiver().Wait(), 143) << run.receiver().Err();
    run.sender().Kill();
    run.Finish();
  }
  const auto part = Read(to.File("d.bin.part"));
  ASSERT_GT(part.size(), 0u) << "cut after " << cut << " line bytes";
  ASSERT_LT(part.size(), data.size());
  ASSERT_TRUE(std::equal(part.begin(), part.end(), data.begin())) << "the partial is no prefix";

  ZmRun again(Sender(pair, {"d.bin"}, {"--report", "tx.json"}), from.Path(),
              Receiver(pair, {"--resume", "--report", "rx.json"}), to.Path());
  ASSERT_TRUE(again.Start(kLimit));
  ASSERT_TRUE(again.Finish()) << again.Failure();
  EXPECT_TRUE(Read(to.File("d.bin")) == data) << "not byte-exact";
  EXPECT_FALSE(FileExists(to.File("d.bin.part")));
  const Json rx = ReadJson(to.File("rx.json"));
  ASSERT_TRUE(rx.is_object()) << ReadText(to.File("rx.json"));
  const Json &file = rx["ports"][0]["files"][0];
  EXPECT_EQ(file["resumed_bytes"], part.size()) << file.dump();
  EXPECT_EQ(rx["ports"][0]["protocol"], "zmodem");
  // Only the rest went on the line (and a few headers).
  const uint64_t rest = data.size() - part.size();
  EXPECT_LT(rx["ports"][0]["line_bytes_received"].get<uint64_t>(), rest + rest / 5 + 2000)
      << rx.dump();
  if (pair == Pair::kXferToXfer) {
    const Json tx = ReadJson(from.File("tx.json"));
    ASSERT_TRUE(tx.is_object());
    EXPECT_EQ(tx["ports"][0]["files"][0]["resumed_bytes"], part.size()) << tx.dump();
  }
}

// A partial file of another version (one byte differs) is never continued:
// the sender's CRC-32 of its length disagrees, the file starts over and
// ends byte-exact, and the stale partial goes.
TEST_P(ZmodemResume, APartialThatDiffersStartsOver) {
  const Pair pair = GetParam();
  TempDir from, to;
  const auto data = PatternBytes(kSize, 5);
  ASSERT_TRUE(WriteFileBytes(from.File("d.bin"), data));
  std::vector<uint8_t> stale(data.begin(), data.begin() + 80000);
  stale[40000] ^= 0x20;
  ASSERT_TRUE(WriteFileBytes(to.File("d.bin.part"), stale));
  ZmRun run(Sender(pair, {"d.bin"}), from.Path(),
            Receiver(pair, {"--resume", "--report", "rx.json"}), to.Path());
  ASSERT_TRUE(run.Start(kLimit));
  ASSERT_TRUE(run.Finish()) << run.Failure();
  EXPECT_TRUE(Read(to.File("d.bin")) == data) << "not byte-exact";
  EXPECT_FALSE(FileExists(to.File("d.bin.part")));
  const Json rx = ReadJson(to.File("rx.json"));
  ASSERT_TRUE(rx.is_object());
  const Json &file = rx["ports"][0]["files"][0];
  EXPECT_EQ(file["resumed_bytes"], 0) << file.dump();
  EXPECT_NE(file["note"].get<std::string>().find("differs"), std::string::npos) << file.dump();
  EXPECT_GE(rx["ports"][0]["line_bytes_received"].get<uint64_t>(), data.size());
}

std::string ParamName(const ::testing::TestParamInfo<Pair> &i) {
  return i.param == Pair::kSzToXfer   ? "SzToXfer"
         : i.param == Pair::kXferToRz ? "XferToRz"
                                      : "XferToXfer";
}

INSTANTIATE_TEST_SUITE_P(Pairs, ZmodemFaults,
                         ::testing::Values(Pair::kSzToXfer, Pair::kXferToRz, Pair::kXferToXfer),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(Pairs, ZmodemResume, ::testing::Values(Pair::kSzToXfer, Pair::kXferToXfer),
                         ParamName);

}  // namespace
