// xfer's ZMODEM against lrzsz's sz and rz, each program on a real pty of
// its own with a relay between them: byte-exact at the sizes around a
// subpacket and a megabyte, batches that keep each file's time and mode,
// the options of sz and rz that change the wire, and xfer by path and as
// the standard input and output of a terminal program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "zmodem_run.h"

using namespace xfer_test;

namespace {

constexpr auto kLimit = std::chrono::seconds(40);
constexpr const char *kSz = "/usr/bin/sz";
constexpr const char *kRz = "/usr/bin/rz";

class ZmodemLrzsz : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *peer : {kSz, kRz, "/usr/bin/sb"})
      XFER_REQUIRE_PROGRAM(!FindProgram(peer).empty(), std::string("lrzsz's ") + peer);
  }
  static std::vector<uint8_t> Make(const std::string &path, size_t size, uint32_t seed) {
    auto bytes = PatternBytes(size, seed);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return bytes;
  }
  static std::vector<uint8_t> Read(const std::string &path) {
    std::vector<uint8_t> v;
    EXPECT_TRUE(ReadFileBytes(path, &v)) << path;
    return v;
  }
  // Sends names (in the sending folder) from sender to receiver; true when
  // both ended well (else the failure is recorded with both ends' output).
  static void EverySizeBothWays(bool stdio);
  static bool Run(const ZmEnd &sender, const TempDir &from, const ZmEnd &receiver,
                  const TempDir &to) {
    ZmRun run(sender, from.Path(), receiver, to.Path());
    if (!run.Start(kLimit)) {
      ADD_FAILURE() << "cannot start the pair";
      return false;
    }
    const bool ok = run.Finish();
    EXPECT_TRUE(ok) << run.Failure();
    return ok;
  }
};

// sz and rz from the receiving or sending folder; xfer receives into "."
// of its folder.
ZmEnd Sz(std::vector<std::string> args) {
  args.insert(args.begin(), kSz);
  return Lrzsz(args);
}
ZmEnd Rz(std::vector<std::string> args = {}) {
  args.insert(args.begin(), kRz);
  return Lrzsz(args);
}

// Each size both ways; xfer opens its pty (-p PATH) or has it as standard
// input and output (-p -, as inside picocom or minicom).
void ZmodemLrzsz::EverySizeBothWays(bool stdio) {
  const size_t sizes[] = {0, 1, 1023, 1024, 1025, 1u << 20};
  {
    for (const size_t size : sizes) {
      SCOPED_TRACE("size " + std::to_string(size) + (stdio ? ", -p -" : ", -p PATH"));
      TempDir from, to;
      const auto data = Make(from.File("f.bin"), size, static_cast<uint32_t>(size) + 7);
      if (Run(Sz({"f.bin"}), from, Xfer({"receive", "-z", "-q"}, stdio), to)) {
        EXPECT_TRUE(Read(to.File("f.bin")) == data) << "sz -> xfer receive -z";
      }
      TempDir back;
      if (Run(Xfer({"send", "-z", "-q", "f.bin"}, stdio), from, Rz(), back)) {
        EXPECT_TRUE(Read(back.File("f.bin")) == data) << "xfer send -z -> rz";
      }
    }
  }
}

TEST_F(ZmodemLrzsz, EverySizeArrivesWholeBothWaysByPath) { EverySizeBothWays(false); }
TEST_F(ZmodemLrzsz, EverySizeArrivesWholeBothWaysThroughStandardIo) { EverySizeBothWays(true); }

// Each file's modification time and permission bits go along in a batch.
TEST_F(ZmodemLrzsz, BatchesKeepEachFilesTimeAndMode) {
  struct File {
    const char *name;
    size_t size;
    mode_t mode;
    time_t mtime;
  } files[] = {{"a.bin", 70000, 0640, 1600000000},
               {"b.txt", 0, 0600, 1500000000},
               {"c.sh", 3000, 0750, 1700000007}};
  TempDir from;
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::string> names;
  for (const File &f : files) {
    data.push_back(Make(from.File(f.name), f.size, static_cast<uint32_t>(f.size)));
    ASSERT_EQ(chmod(from.File(f.name).c_str(), f.mode), 0);
    const utimbuf t{f.mtime, f.mtime};
    ASSERT_EQ(utime(from.File(f.name).c_str(), &t), 0);
    names.push_back(f.name);
  }
  std::vector<std::string> xferArgs = {"send", "-z", "-q"};
  xferArgs.insert(xferArgs.end(), names.begin(), names.end());
  TempDir toXfer, toRz;
  const mode_t mask = umask(0);
  umask(mask);
  const bool inXfer = Run(Sz(names), from, Xfer({"receive", "-z", "-q"}), toXfer);
  const bool inRz = Run(Xfer(xferArgs), from, Rz(), toRz);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    for (const TempDir *to : {inXfer ? &toXfer : nullptr, inRz ? &toRz : nullptr}) {
      if (to == nullptr) continue;
      EXPECT_TRUE(Read(to->File(names[i])) == data[i]);
      struct stat st;
      ASSERT_EQ(stat(to->File(names[i]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, files[i].mtime) << (to == &toXfer ? "sz -> xfer" : "xfer -> rz");
      EXPECT_EQ(st.st_mode & 07777, files[i].mode & ~mask)
          << (to == &toXfer ? "sz -> xfer" : "xfer -> rz");
    }
  }
}

// A file of the received name already there: kept and the new one refused
// (exit 1), replaced with --overwrite, or both kept with --rename.
TEST_F(ZmodemLrzsz, AnExistingFileIsKeptReplacedOrRenamedAsAsked) {
  const struct {
    const char *option;  // none: the default
    int status;
    const char *original, *renamed;  // what a.bin and a.bin.1 hold after: "old", "new", ""
  } cases[] = {
      {nullptr, 1, "old", ""},
      {"--overwrite", 0, "new", ""},
      {"--rename", 0, "old", "new"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.option != nullptr ? c.option : "no option");
    TempDir from, to;
    const auto incoming = Make(from.File("a.bin"), 3000, 1);
    const auto old = Make(to.File("a.bin"), 500, 2);
    std::vector<std::string> args = {"receive", "-z", "-q"};
    if (c.option != nullptr) args.push_back(c.option);
    ZmRun run(Sz({"a.bin"}), from.Path(), Xfer(args), to.Path());
    ASSERT_TRUE(run.Start(kLimit));
    run.Finish();
    EXPECT_EQ(run.ReceiverStatus(), c.status) << run.Failure();
    auto holds = [&](const std::string &name, const std::string &what) {
      std::vector<uint8_t> there;
      if (what.empty()) return !ReadFileBytes(to.File(name), &there);
      return Read(to.File(name)) == (what == "old" ? old : incoming);
    };
    EXPECT_TRUE(holds("a.bin", c.original)) << "a.bin";
    EXPECT_TRUE(holds("a.bin.1", c.renamed)) << "a.bin.1";
  }
}

// The options of sz and rz that change what goes on the wire, and ours
// that ask the same of them.
TEST_F(ZmodemLrzsz, OptionsThatChangeTheWire) {
  struct Case {
    const char *what;
    std::vector<std::string> sz;      // sz's options -> xfer receive -z
    std::vector<std::string> xferRx;  // xfer receive's options (against plain sz)
    std::vector<std::string> xferTx;  // xfer send's options -> rz
    std::vector<std::string> rz;      // rz's options (against plain xfer send)
  } cases[] = {
      {"escape every control character",
       {"-e"},
       {"--escape-controls"},
       {"--escape-controls"},
       {"-e"}},
      {"a window", {"-w", "4096"}, {"--rx-buffer", "4096"}, {"--window", "4096"}, {"-w", "4096"}},
      {"CRC-16 only", {"-o"}, {"--crc16"}, {"--crc16"}, {}},
      {"larger subpackets", {"--start-8k"}, {}, {"--subpacket", "8192"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir from;
    const auto data = Make(from.File("w.bin"), 200000, 77);
    auto add = [](std::vector<std::string> base, const std::vector<std::string> &more) {
      base.insert(base.end(), more.begin(), more.end());
      return base;
    };
    {
      TempDir to;
      if (Run(Sz(add(c.sz, {"w.bin"})), from, Xfer({"receive", "-z", "-q"}), to)) {
        EXPECT_TRUE(Read(to.File("w.bin")) == data) << "sz with its option";
      }
    }
    if (!c.xferRx.empty()) {
      TempDir to;
      if (Run(Sz({"w.bin"}), from, Xfer(add({"receive", "-z", "-q"}, c.xferRx)), to)) {
        EXPECT_TRUE(Read(to.File("w.bin")) == data) << "xfer receive with its option";
      }
    }
    {
      TempDir to;
      if (Run(Xfer(add({"send", "-z", "-q"}, add(c.xferTx, {"w.bin"}))), from, Rz(), to)) {
        EXPECT_TRUE(Read(to.File("w.bin")) == data) << "xfer send with its option";
      }
    }
    if (!c.rz.empty()) {
      TempDir to;
      if (Run(Xfer({"send", "-z", "-q", "w.bin"}), from, Rz(c.rz), to)) {
        EXPECT_TRUE(Read(to.File("w.bin")) == data) << "rz with its option";
      }
    }
  }
}

// No sender: receive -z gives up after --wait, says so, and leaves the
// folder as it was.
TEST(ZmodemWait, NoSenderWithinTheWaitEndsWithStatus1) {
  TempDir dir;
  PtyPair silent(PtyMode::kRaw);
  ASSERT_TRUE(silent.ok());
  std::string err;
  EXPECT_EQ(RunXfer({"receive", "-z", "--wait", "1", "-p", silent.path()}, dir.Path(), &err), 1);
  EXPECT_NE(err.find("no sender began within 1 s"), std::string::npos) << err;
  for (const std::string &n : ListFolder(dir.Path()))
    EXPECT_EQ(n.rfind(".xfer-receiving-", 0), std::string::npos) << "staging left: " << n;
}

}  // namespace
