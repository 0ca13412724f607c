// xfer demo: the whole job on simulated cables inside one process, also
// with damaged bytes and with ten cables (twenty ports) at once.
#include <gtest/gtest.h>

#include <blkxfer.h>
#include <portsvc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "files/demo_files.h"
#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

// Runs the demo command as a program in a temporary folder and judges it by its exit status, its
// error output and the JSON report it writes there; the comparison function behind its verdict is
// also called directly. Each simulated cable appears in the report as two neighbouring ports, the
// sender first, and the tests index the ports by that order. Damage and cut cables are requested
// on the command line, so the failure paths run through the same program as the successes.
class XferDemo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // Usable only after a run that was given --report r.json: parsing a missing or broken report
  // throws and fails the test.
  nlohmann::json Report() { return nlohmann::json::parse(ReadText(dir.File("r.json"))); }
  TempDir dir;
};

// The demo's verdict compares the files piece by piece (64 KiB at a time):
// a difference or a length that differs past the first piece is found, and
// two equal files answer their size.
TEST_F(XferDemo, ComparisonFindsADifferenceAnywhereInTheFile) {
  // 200 KiB is three whole pieces of 64 KiB and a last one of 8 KiB.
  std::vector<uint8_t> big(200 * 1024);
  // i * 7 alone repeats every 256 bytes, which would make all the whole pieces identical. The i /
  // 251 term shifts each piece, so comparing the wrong pieces with each other would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> lastByte = big, shorter = big, longer = big;
  lastByte.back() ^= 1;
  shorter.resize(128 * 1024);  // a whole number of pieces, the other goes on
  longer.push_back(0);
  const std::vector<uint8_t> twoPieces(big.begin(), big.begin() + 128 * 1024);
  // The cases hold references, not copies, so the vectors above have to outlive the table.
  struct Case {
    const char *what;
    const std::vector<uint8_t> &a, &b;
    bool same;
  } cases[] = {
      {"equal", big, big, true},
      {"last byte differs", big, lastByte, false},
      {"second file ends at a piece boundary", big, shorter, false},
      {"second file is one byte longer", big, longer, false},
      {"equal, a whole number of pieces", twoPieces, shorter, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(dir.File("a"), c.a));
    ASSERT_TRUE(WriteFileBytes(dir.File("b"), c.b));
    // Starting at -1 shows that the size was really filled in, since no file has that length.
    int64_t size = -1;
    EXPECT_EQ(xfer::SameContents(dir.File("a"), dir.File("b"), size), c.same);
    if (c.same) {
      EXPECT_EQ(size, static_cast<int64_t>(c.a.size()));
    }
  }
  int64_t size = -1;
  // A file that can't be opened counts as a difference.
  EXPECT_FALSE(xfer::SameContents(dir.File("a"), dir.File("missing"), size));
}

TEST_F(XferDemo, SendsTheSampleBatchAndComparesEveryByte) {
  std::string err;
  ASSERT_EQ(RunXfer({"demo", "--baud", "0", "--report", "r.json"}, dir.Path(), &err), 0) << err;
  EXPECT_NE(err.find("3 of 3 files identical"), std::string::npos) << err;
  EXPECT_NE(err.find("received firmware.bin"), std::string::npos) << err;
  // The sample files are the run's own: shown by their names, not where
  // they were made.
  EXPECT_NE(err.find("sender: sent firmware.bin: "), std::string::npos) << err;
  // This is part of the temporary folder's name, which must not reach the user.
  EXPECT_EQ(err.find("xfer-demo-"), std::string::npos) << err;
  auto r = Report();
  EXPECT_EQ(r["ports"][0]["files"][1]["name"], "firmware.bin");
  EXPECT_EQ(r["command"], "demo");
  ASSERT_EQ(r["ports"].size(), 2u);
  EXPECT_EQ(r["ports"][0]["direction"], "send");
  EXPECT_EQ(r["ports"][1]["direction"], "receive");
  EXPECT_EQ(r["ports"][1]["files"].size(), 3u);
  EXPECT_EQ(r["identical_files"], 3);
}

TEST_F(XferDemo, GivenFilesAndALineRateInTheSummary) {
  ASSERT_TRUE(WriteFileBytes(dir.File("mine.bin"), PatternBytes(20000, 9)));
  std::string err;
  ASSERT_EQ(RunXfer({"demo", "--baud", "1000000", "--latency", "2", "mine.bin"}, dir.Path(), &err),
            0)
      << err;
  EXPECT_NE(err.find("1 of 1 files identical"), std::string::npos) << err;
  // A byte takes ten bits on the line with its start and stop bit: 1000000 / 10 = 100000 bytes a
  // second, and divided by 1024 that is 97.7 KiB/s.
  EXPECT_NE(err.find("of a line rate of 97.7 KiB/s"), std::string::npos) << err;
}

TEST_F(XferDemo, DamagedBlocksAreRefusedAndSentAgain) {
  std::string err;
  ASSERT_EQ(
      RunXfer({"demo", "--baud", "0", "--flip", "0.0002", "--seed", "3", "--report", "r.json"},
              dir.Path(), &err),
      0)
      << err;
  auto r = Report();
  // Errors are summed over the receiver's files, port 1, because that end refuses the blocks.
  // Without at least one refusal, the identical files would prove nothing about repair.
  int naks = 0;
  for (const auto &f : r["ports"][1]["files"]) naks += f["errors"].get<int>();
  EXPECT_GT(naks, 0);
  EXPECT_EQ(r["identical_files"], 3);
  EXPECT_NE(err.find("damaged byte"), std::string::npos) << err;
}

TEST_F(XferDemo, QuietIsSilentOnSuccessButNotOnFailure) {
  std::string err;
  ASSERT_EQ(RunXfer({"demo", "-q", "--baud", "0"}, dir.Path(), &err), 0) << err;
  EXPECT_EQ(err, "");
  // The cable is cut while the first file is still on its way, so none of the three arrives whole.
  EXPECT_EQ(RunXfer({"demo", "-q", "--baud", "0", "--fault", "1:cut=20000"}, dir.Path(), &err), 1);
  EXPECT_NE(err.find("sender: sending notes.txt: Hardware (-6)"), std::string::npos) << err;
  EXPECT_NE(err.find("demo: 0 of 3 files identical"), std::string::npos) << err;
  EXPECT_EQ(err.find(".part"), std::string::npos) << "nothing is kept without --keep: " << err;
}

// A streaming receive that fails cancels its sender at once, and the
// sender's report counts nothing it streamed as delivered.
TEST_F(XferDemo, FailedStreamingReceiveCancelsAndTheSenderCountsNothing) {
  std::string err;
  EXPECT_EQ(RunXfer({"demo", "--streaming", "--baud", "0", "--fault", "1:at=3000:flip", "--report",
                     "r.json"},
                    dir.Path(), &err),
            1);
  auto r = Report();
  ASSERT_EQ(r["ports"].size(), 2u);
  const auto &sender = r["ports"][0];
  EXPECT_EQ(sender["status"], BLK_ERR_CANCELLED) << err;
  EXPECT_EQ(sender["bytes"], 0);
  const std::string note = sender["files"][0]["note"];
  EXPECT_NE(note.find("bytes streamed, none acknowledged; the receiver cancelled"),
            std::string::npos)
      << note;
  EXPECT_EQ(r["ports"][1]["status"], BLK_ERR_RETRY_LIMIT);
}

TEST_F(XferDemo, TwentyPortsAtOnceAndOneCableFailsAlone) {
  std::string err;
  EXPECT_EQ(RunXfer({"demo", "--baud", "0", "--pairs", "10", "--fault", "4:cut=30000", "--report",
                     "r.json"},
                    dir.Path(), &err),
            1);
  auto r = Report();
  ASSERT_EQ(r["ports"].size(), 20u);
  // The latest first block is compared with the earliest end. If it comes before, there was a
  // moment when all twenty ports were running, which ports served one after another could not
  // show. The start values give way to the first real time.
  double lastFirstData = 0, firstEnd = 1e9;
  for (size_t i = 0; i < 20; ++i) {
    const auto &p = r["ports"][i];
    // Cables count from 1 and take two ports each, so cable 4 has indexes 2 * (4 - 1) = 6 and 7.
    bool broken = i == 6 || i == 7;  // both ends of cable 4
    EXPECT_EQ(p["ok"], !broken) << i;
    if (broken) {
      EXPECT_EQ(p["status"], PORT_ERR_HARDWARE) << i;
    }
    // The broken ports are included: their cut comes only after data has begun to flow.
    ASSERT_FALSE(p["first_data_seconds"].is_null()) << i;
    lastFirstData = std::max(lastFirstData, p["first_data_seconds"].get<double>());
    firstEnd = std::min(firstEnd, p["end_seconds"].get<double>());
  }
  EXPECT_LT(lastFirstData, firstEnd) << "every port's first block is out before any port finishes";
  // Ten pairs with three files make 30; pair 4 completes its first file and loses the other two.
  EXPECT_EQ(r["identical_files"], 28);  // the cut falls in the second file of pair 4
  EXPECT_NE(err.find("demo: sender 4 FAILED: Hardware (-6)"), std::string::npos) << err;
  EXPECT_NE(err.find("demo: receiver 4 FAILED"), std::string::npos) << err;
  // The failure must not spread to the neighbouring cable.
  EXPECT_EQ(err.find("sender 3 FAILED"), std::string::npos) << err;
}

// ZMODEM on ten cables in one thread: flipped bytes cost restarts, not
// NAKs, every file arrives whole, and the one cable cut fails alone.
TEST_F(XferDemo, ZmodemOnTenCablesRestartsAfterDamageAndACutFailsAlone) {
  std::string err;
  EXPECT_EQ(RunXfer({"demo", "-z", "--baud", "0", "--pairs", "10", "--flip", "0.0002", "--seed",
                     "5", "--fault", "4:cut=30000", "--report", "r.json"},
                    dir.Path(), &err),
            1);
  auto r = Report();
  ASSERT_EQ(r["ports"].size(), 20u);
  int restarts = 0;
  for (size_t i = 0; i < 20; ++i) {
    const auto &p = r["ports"][i];
    EXPECT_EQ(p["protocol"], "zmodem") << i;
    const bool broken = i == 6 || i == 7;  // both ends of cable 4
    EXPECT_EQ(p["ok"], !broken) << i << " " << p.dump();
    for (const auto &f : p["files"]) {
      restarts += f["restarts"].get<int>();
      // Each restart's offset, up to 64, within the file.
      const auto &offsets = f["restart_offsets"];
      EXPECT_EQ(offsets.size(), std::min<size_t>(64, f["restarts"].get<size_t>())) << f.dump();
      for (const auto &o : offsets) EXPECT_LE(o.get<int64_t>(), f["size"].get<int64_t>());
    }
  }
  EXPECT_GT(restarts, 0) << "flipped bytes cost restarts";
  EXPECT_GE(r["identical_files"], 27);  // the cut falls in one of pair 4's files
  EXPECT_LT(r["identical_files"], 30);
  EXPECT_NE(err.find("restart"), std::string::npos) << err;
  EXPECT_NE(err.find("demo: sender 4 FAILED"), std::string::npos) << err;
  EXPECT_EQ(err.find("sender 3 FAILED"), std::string::npos) << err;
}

}  // namespace
