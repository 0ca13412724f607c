// The JSON report of every command, through the program: its keys come in
// the order the README shows them, and every time is given to the
// millisecond.
#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peer_process.h"
#include "xfer_process.h"

using namespace xfer_test;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kLimit = std::chrono::seconds(20);

std::vector<std::string> Keys(const Json &object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The README's example report, read in its own order.
Json DocumentedReport() {
  const std::string readme = ReadText(XFER_README);
  const size_t section = readme.find("### The JSON report");
  const size_t begin = readme.find("```json\n", section);
  const size_t end = readme.find("```", begin + 8);
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos)
    return Json();
  return Json::parse(readme.substr(begin + 8, end - begin - 8), nullptr, false);
}

// Fails unless keys are documented in order: a subsequence of documented,
// leaving out only keys of optional.
void ExpectInOrder(const std::vector<std::string> &keys, const std::vector<std::string> &documented,
                   const std::vector<std::string> &optional, const std::string &where) {
  size_t d = 0;
  for (const std::string &k : keys) {
    while (d < documented.size() && documented[d] != k) {
      const bool mayLack =
          std::find(optional.begin(), optional.end(), documented[d]) != optional.end();
      EXPECT_TRUE(mayLack) << where << ": " << documented[d] << " is missing before " << k;
      ++d;
    }
    EXPECT_LT(d, documented.size()) << where << ": " << k << " is not where the README has it";
    if (d < documented.size()) ++d;
  }
}

// Every time (a key ending in "seconds") is null or a whole number of ms.
void ExpectMilliseconds(const Json &j, const std::string &where) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = j.is_object() ? it.key() : std::string();
    if (key.size() >= 7 && key.compare(key.size() - 7, 7, "seconds") == 0) {
      ASSERT_TRUE(it->is_null() || it->is_number()) << where << "." << key;
      if (it->is_number()) {
        const double ms = it->get<double>() * 1000;
        EXPECT_NEAR(ms, std::round(ms), 1e-6) << where << "." << key << " = " << *it;
      }
    }
    if (it->is_structured()) ExpectMilliseconds(*it, where + "." + key);
  }
}

class XferReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    ASSERT_TRUE(pty.ok());
    documented = DocumentedReport();
    ASSERT_TRUE(documented.is_object()) << "the README's example report";
    head = Keys(documented);
    port = Keys(documented["ports"][0]);
    file = Keys(documented["ports"][0]["files"][0]);
    // A receive says where each file went, right after its name.
    file.insert(file.begin() + 1, "saved_as");
  }
  Json Report(const std::string &name) { return Json::parse(ReadText(dir.File(name))); }
  // Checks one report: head, ports and files in the documented order.
  void Check(const Json &r, const std::string &command, bool text) {
    SCOPED_TRACE(command);
    // The demo adds its comparison at the end.
    std::vector<std::string> top = head;
    if (command == "demo") top.insert(top.end(), {"identical_files", "expected_files"});
    ExpectInOrder(Keys(r), top, {}, "report");
    EXPECT_EQ(Keys(r).back(), top.back());
    ASSERT_FALSE(r["ports"].empty());
    for (const Json &p : r["ports"]) {
      // A text transfer has no protocol and no line bytes; the resumed
      // bytes and restarts are ZMODEM's alone.
      const bool zmodem = p.value("protocol", "") == "zmodem";
      std::vector<std::string> lacking = {"protocol", "line_bytes_received", "line_bytes_sent"};
      if (!text) lacking = {};
      if (!zmodem) lacking.push_back("resumed_bytes");
      ExpectInOrder(Keys(p), port, lacking, "port");
      EXPECT_EQ(p.contains("protocol"), !text);
      EXPECT_EQ(p.contains("resumed_bytes"), zmodem);
      ASSERT_FALSE(p["files"].empty());
      const bool sending = p["direction"] == "send";
      for (const Json &f : p["files"]) {
        std::vector<std::string> fileLacking = {sending ? "saved_as" : "sent"};
        if (!zmodem)
          fileLacking.insert(fileLacking.end(), {"resumed_bytes", "restarts", "restart_offsets"});
        ExpectInOrder(Keys(f), file, fileLacking, "file");
        EXPECT_EQ(f.contains("saved_as"), !sending);
        EXPECT_EQ(f.contains("restarts"), zmodem);
      }
    }
    ExpectMilliseconds(r, "report");
  }

  TempDir dir;
  PtyPair pty{PtyMode::kRaw};
  Json documented;
  std::vector<std::string> head, port, file;
};

TEST_F(XferReport, KeysInTheDocumentedOrderAndTimesToTheMillisecond) {
  ASSERT_TRUE(WriteFileBytes(dir.File("a.bin"), PatternBytes(3000, 2)));
  {
    Child tx, rx;
    ASSERT_TRUE(tx.Start(XferArgv({"send", "-p", "-", "--report", "send.json", "a.bin"}),
                         dir.Path(), kLimit, pty.master(), pty.master()));
    ASSERT_TRUE(
        rx.Start(XferArgv({"receive", "-p", pty.path(), "--report", "receive.json", "out.bin"}),
                 dir.Path(), kLimit));
    EXPECT_EQ(tx.Wait(), 0) << tx.Err();
    EXPECT_EQ(rx.Wait(), 0) << rx.Err();
  }
  Check(Report("send.json"), "send", false);
  Check(Report("receive.json"), "receive", false);

  EXPECT_EQ(RunXfer({"text-send", "-p", pty.path(), "--report", "text.json", "a.bin"}, dir.Path()),
            0);
  Check(Report("text.json"), "text-send", true);
  {
    Child x;
    ASSERT_TRUE(x.Start(XferArgv({"capture", "-p", pty.path(), "--first-wait", "1", "--report",
                                  "capture.json", "dump.txt"}),
                        dir.Path(), kLimit));
    EXPECT_EQ(x.Wait(), 1) << x.Err();  // nothing came
  }
  Check(Report("capture.json"), "capture", true);

  EXPECT_EQ(RunXfer({"demo", "-q", "--baud", "0", "--report", "demo.json", "a.bin"}, dir.Path()),
            0);
  Check(Report("demo.json"), "demo", false);
  EXPECT_EQ(
      RunXfer({"demo", "-z", "-q", "--baud", "0", "--report", "zdemo.json", "a.bin"}, dir.Path()),
      0);
  const Json z = Report("zdemo.json");
  Check(z, "demo", false);
  EXPECT_EQ(z["ports"][0]["protocol"], "zmodem");
  EXPECT_EQ(Report("demo.json")["ports"][0]["protocol"], "ymodem");
  EXPECT_EQ(Report("send.json")["ports"][0]["protocol"], "xmodem");
}

// A run that stops before any transfer (exit 2) once its report file was
// created writes a report that carries the error, never an empty file.
TEST_F(XferReport, AUsageErrorAfterTheReportWasCreatedIsInTheReport) {
  ASSERT_TRUE(WriteFileBytes(dir.File("a.bin"), {'a'}));
  struct Case {
    std::vector<std::string> args;
    const char *error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {{"send", "-p", dir.File("no-such-device"), "a.bin"}, "cannot open"},
      {{"send", "-p", pty.path(), "missing.bin"}, "missing.bin"},
      {{"receive", "-y", "-p", pty.path(), "--dir", "a.bin"}, "not a folder"},
      {{"text-send", "-p", pty.path(), "missing.txt"}, "missing.txt"},
      {{"capture", "-p", dir.File("no-such-device"), "c.txt"}, "cannot open"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--report", "r.json"});
    std::string err;
    EXPECT_EQ(RunXfer(args, dir.Path(), &err), 2) << err;
    const Json r = Json::parse(ReadText(dir.File("r.json")), nullptr, false);
    ASSERT_TRUE(r.is_object()) << "not JSON: " << ReadText(dir.File("r.json"));
    EXPECT_EQ(r["command"], c.args[0]);
    EXPECT_EQ(r["exit_status"], 2);
    ASSERT_TRUE(r["error"].is_string()) << r.dump();
    EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos) << r.dump();
    EXPECT_NE(err.find(r["error"].get<std::string>()), std::string::npos) << err;
    EXPECT_TRUE(r["ports"].empty());
    std::remove(dir.File("r.json").c_str());
  }
}

}  // namespace
