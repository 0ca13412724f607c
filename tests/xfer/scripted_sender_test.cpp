// xfer receive against a scripted YMODEM sender on a pty: what the sender's
// header blocks announce (no size, a size the file never reaches, a second
// file where FILE takes one, names with terminal controls) reaches the
// files, the report and the screen as it must.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <blkxfer.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lines_io.h"
#include "peer_process.h"
#include "reference_wire.h"
#include "xfer_process.h"

using namespace xfer_test;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto kLimit = std::chrono::seconds(20);

// One file as the script announces and sends it.
struct ScriptFile {
  std::string header;  // the header's data: name, NUL, whatever follows
  Bytes data;          // sent in 128-byte blocks
};

class ScriptedSender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(mkdir(dir.File("in").c_str(), 0700), 0);
  }

  void StartReceive(std::vector<std::string> args, bool batch = true) {
    args.insert(args.begin(), {"receive", "-p", pty.path()});
    if (batch) args.insert(args.begin() + 1, "-y");
    ASSERT_TRUE(rx.Start(XferArgv(args), dir.Path(), kLimit));
  }

  // Reads from the line until byte comes (true) or two seconds pass.
  bool Await(uint8_t byte) { return lines::readUntil(pty.master(), byte, 2000); }

  void Send(const Bytes &bytes) {
    ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  static Bytes HeaderBlock(const std::string &content) {
    Bytes field(content.begin(), content.end());
    field.resize(128, 0);
    return refpeer::FrameBlock(0, field, true);
  }

  // Sends one file: header, its data blocks, EOT. Answers whether the EOT
  // was acknowledged.
  bool SendFile(const ScriptFile &f) {
    EXPECT_TRUE(Await('C'));
    Send(HeaderBlock(f.header));
    EXPECT_TRUE(Await(refpeer::kAck));
    EXPECT_TRUE(Await('C'));
    for (size_t at = 0, n = 1; at < f.data.size(); at += 128, ++n) {
      Bytes part(f.data.begin() + static_cast<long>(at),
                 f.data.begin() + static_cast<long>(std::min(at + 128, f.data.size())));
      Send(refpeer::FrameBlock(static_cast<uint8_t>(n), refpeer::PadTo128(part), true));
      EXPECT_TRUE(Await(refpeer::kAck)) << "block " << n;
    }
    Send({refpeer::kEot});
    return Await(refpeer::kAck);
  }

  void EndBatch() {
    EXPECT_TRUE(Await('C'));
    Send(HeaderBlock(""));
    EXPECT_TRUE(Await(refpeer::kAck));
  }

  nlohmann::json Report() {
    Bytes text;
    EXPECT_TRUE(ReadFileBytes(dir.File("r.json"), &text));
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  }

  TempDir dir;
  PtyPair pty{PtyMode::kRaw};
  Child rx;
};

// A header without a size: the data is written whole and the report says
// the size is not known (null), with the bytes that were written.
TEST_F(ScriptedSender, HeaderWithoutASizeIsReportedAsNull) {
  StartReceive({"--dir", "in", "--report", "r.json"});
  const Bytes data = PatternBytes(256, 3);
  EXPECT_TRUE(SendFile({std::string("nosize.bin") + '\0', data}));
  EndBatch();
  EXPECT_EQ(rx.Wait(), 0) << rx.Err();
  Bytes got;
  EXPECT_TRUE(ReadFileBytes(dir.File("in/nosize.bin"), &got));
  EXPECT_EQ(got, data);
  const nlohmann::json file = Report()["ports"][0]["files"][0];
  EXPECT_TRUE(file["size"].is_null()) << file.dump();
  EXPECT_EQ(file["bytes"], 256);
}

// A file whose EOT comes before its announced size fails: it stays
// NAME.part, its status and note say it is short, and the run exits 1.
TEST_F(ScriptedSender, FileShortOfItsSizeStaysPart) {
  StartReceive({"--dir", "in", "--report", "r.json"});
  const Bytes data = PatternBytes(128, 4);
  EXPECT_FALSE(SendFile({std::string("short.bin") + '\0' + "300", data}))
      << "the EOT of a short file is not acknowledged";
  EXPECT_EQ(rx.Wait(), 1) << rx.Err();
  EXPECT_EQ(ListFolder(dir.File("in")), std::vector<std::string>{"short.bin.part"});
  Bytes got;
  EXPECT_TRUE(ReadFileBytes(dir.File("in/short.bin.part"), &got));
  EXPECT_EQ(got, data);
  const nlohmann::json file = Report()["ports"][0]["files"][0];
  EXPECT_EQ(file["status"], BLK_ERR_FILE_SHORT) << file.dump();
  EXPECT_NE(file["note"].get<std::string>().find("short: 128 of 300 bytes"), std::string::npos);
  EXPECT_NE(rx.Err().find("short"), std::string::npos) << rx.Err();
}

// receive -y FILE takes one file: the batch's second one is refused and
// reported, and FILE keeps the first.
TEST_F(ScriptedSender, FileTakesTheBatchsFirstFileOnly) {
  StartReceive({"--report", "r.json", "one.bin"});
  const Bytes first = PatternBytes(200, 5), second = PatternBytes(100, 6);
  EXPECT_TRUE(SendFile({std::string("a.bin") + '\0' + "200", first}));
  EXPECT_TRUE(Await('C'));
  Send(HeaderBlock(std::string("b.bin") + '\0' + "100"));
  EXPECT_FALSE(Await(refpeer::kAck)) << "the second header is not taken";
  EXPECT_EQ(rx.Wait(), 1) << rx.Err();
  Bytes got;
  EXPECT_TRUE(ReadFileBytes(dir.File("one.bin"), &got));
  EXPECT_EQ(got, first);
  for (const std::string &n : ListFolder(dir.Path()))
    EXPECT_TRUE(n == "one.bin" || n == "r.json" || n == "in" || n.rfind("std", 0) == 0) << n;
  const nlohmann::json files = Report()["ports"][0]["files"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["status"], 0);
  EXPECT_EQ(files[1]["refused"], true);
  EXPECT_NE(rx.Err().find("takes one file"), std::string::npos) << rx.Err();
}

// An XMODEM receive into an existing FILE goes through a staging file
// beside it: a receive that fails leaves FILE as it was and what arrived as
// FILE.part; one that succeeds replaces FILE (--overwrite) or keeps both
// (--rename).
TEST_F(ScriptedSender, XmodemIntoAnExistingFileReplacesItOnlyOnSuccess) {
  const Bytes old = {'o', 'l', 'd'};
  ASSERT_TRUE(WriteFileBytes(dir.File("f.bin"), old));
  const Bytes data = PatternBytes(256, 7);
  auto block = [&](int n) {
    Bytes part(data.begin() + (n - 1) * 128, data.begin() + n * 128);
    return refpeer::FrameBlock(static_cast<uint8_t>(n), part, true);
  };
  {  // cancelled after the first block
    StartReceive({"--overwrite", "f.bin"}, false);
    EXPECT_TRUE(Await('C'));
    Send(block(1));
    EXPECT_TRUE(Await(refpeer::kAck));
    Send({refpeer::kCan, refpeer::kCan, refpeer::kCan});
    EXPECT_EQ(rx.Wait(), 1) << rx.Err();
    Bytes got;
    EXPECT_TRUE(ReadFileBytes(dir.File("f.bin"), &got));
    EXPECT_EQ(got, old) << "the old file is untouched";
    EXPECT_TRUE(ReadFileBytes(dir.File("f.bin.part"), &got));
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 128));
  }
  for (const char *policy : {"--rename", "--overwrite"}) {
    SCOPED_TRACE(policy);
    StartReceive({policy, "f.bin"}, false);
    EXPECT_TRUE(Await('C'));
    for (int n = 1; n <= 2; ++n) {
      Send(block(n));
      EXPECT_TRUE(Await(refpeer::kAck));
    }
    Send({refpeer::kEot});
    EXPECT_TRUE(Await(refpeer::kAck));
    EXPECT_EQ(rx.Wait(), 0) << rx.Err();
    Bytes got;
    const bool renamed = std::string(policy) == "--rename";
    EXPECT_TRUE(ReadFileBytes(dir.File(renamed ? "f.bin.1" : "f.bin"), &got));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(ReadFileBytes(dir.File("f.bin"), &got));
    EXPECT_EQ(got, renamed ? old : data);
  }
  for (const std::string &n : ListFolder(dir.Path()))
    EXPECT_EQ(n.find(".xfer-receiving"), std::string::npos) << "no staging folder left: " << n;
}

// Two names sent that store as one ("a\x01b" and "a\x02b" both as "a_b")
// never become one file, whatever the policy: the second is kept beside
// the first (--overwrite, --rename) or refused (the default), and reported.
TEST_F(ScriptedSender, TwoNamesOfABatchNeverCollapseIntoOneFile) {
  const Bytes first = PatternBytes(100, 8), second = PatternBytes(50, 9);
  struct Case {
    const char *policy;
    int status;
    bool secondStored;
  };
  for (const Case &c :
       {Case{"--overwrite", 0, true}, Case{"--rename", 0, true}, Case{nullptr, 1, false}}) {
    SCOPED_TRACE(c.policy != nullptr ? c.policy : "default");
    const std::string in = dir.File("in");
    for (const std::string &n : ListFolder(in)) std::remove((in + "/" + n).c_str());
    std::vector<std::string> args = {"--dir", "in", "--report", "r.json"};
    if (c.policy != nullptr) args.push_back(c.policy);
    StartReceive(args);
    EXPECT_TRUE(SendFile({std::string("a\x01") + "b" + '\0' + "100", first}));
    EXPECT_TRUE(SendFile({std::string("a\x02") + "b" + '\0' + "50", second}));
    EndBatch();
    EXPECT_EQ(rx.Wait(), c.status) << rx.Err();
    Bytes got;
    EXPECT_TRUE(ReadFileBytes(in + "/a_b", &got));
    EXPECT_EQ(got, first) << "the first file stays as it arrived";
    const nlohmann::json files = Report()["ports"][0]["files"];
    ASSERT_EQ(files.size(), 2u) << files.dump();
    EXPECT_EQ(files[1]["refused"], !c.secondStored) << files.dump();
    EXPECT_NE(files[1]["note"].get<std::string>().find("an earlier file of this batch"),
              std::string::npos)
        << files.dump();
    if (c.secondStored) {
      EXPECT_EQ(files[1]["saved_as"], "in/a_b.1") << files.dump();
      EXPECT_TRUE(ReadFileBytes(in + "/a_b.1", &got));
      EXPECT_EQ(got, second);
    }
    EXPECT_EQ(ListFolder(in).size(), c.secondStored ? 2u : 1u);
  }
}

// C1 controls in a name (U+009B, CSI, as UTF-8, and a raw 0x9B byte that
// is no UTF-8) reach the terminal escaped, as C0 controls do; other UTF-8
// stays as it is.
TEST_F(ScriptedSender, C1ControlsInNamesAreShownEscaped) {
  StartReceive({"--dir", "in"});
  const std::string name =
      "a\xC2\x9B"
      "2Jb\x9B"
      "c\xC3\xA9.txt";
  EXPECT_TRUE(SendFile({name + '\0' + "3", {'x', 'y', 'z'}}));
  EndBatch();
  EXPECT_EQ(rx.Wait(), 0) << rx.Err();
  const std::string err = rx.Err();
  EXPECT_EQ(err.find('\x9B'), std::string::npos) << "no C1 byte reaches the terminal";
  EXPECT_NE(err.find("a\\xC2\\x9B2Jb\\x9Bc\xC3\xA9.txt"), std::string::npos) << err;
}

}  // namespace
