// xfer on a serial port of another machine: rfc2217:// to ser2net, which
// serves a pty with lrzsz behind it, every mode in both directions.
//
//   xfer --rfc2217--> ser2net --> pty == relay == lrzsz
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_process.h"
#include "ser2net_server.h"
#include "xfer_process.h"

using namespace xfer_test;

namespace {

constexpr auto kLimit = std::chrono::seconds(40);

struct Case {
  const char *what;
  std::vector<std::string> peer;  // lrzsz program and arguments; files are in the sending folder
  std::vector<std::string> xfer;  // the command and its arguments, without --port
  bool xferSends;
  std::vector<std::string> files;  // the files that travel
  std::string received;            // XMODEM: the name the receiver stores it under
};

// Runs one transfer: the peer on a pty, ser2net serving that pty, xfer on
// the ser2net port. Checks both ends' exit and every byte.
void Transfer(const Case &c) {
  SCOPED_TRACE(c.what);
  TempDir from, to;
  ASSERT_TRUE(from.Ok() && to.Ok());
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < c.files.size(); ++i) {
    const std::string &name = c.files[i];
    // A file of nothing but 0xFF shows the Telnet escaping; the others
    // carry every byte value.
    auto bytes = name.find("ff") != std::string::npos
                     ? std::vector<uint8_t>(3000, 0xff)
                     : PatternBytes(6000 + 3000 * i, static_cast<uint32_t>(i + 31));
    ASSERT_TRUE(WriteFileBytes(from.File(name), bytes));
    contents.push_back(bytes);
  }

  std::vector<std::string> peerArgv = c.peer;
  if (!c.xferSends)
    for (const auto &name : c.files) peerArgv.push_back(from.File(name));
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(peerArgv, c.xferSends ? to.Path() : from.Path(), kLimit));
  lines::Ser2netServer server;
  ASSERT_TRUE(server.Start(peer.LinePath(), to.Path())) << server.ErrorOutput();

  std::vector<std::string> args = c.xfer;
  args.insert(args.begin() + 1, {"-p", server.Device()});
  if (c.xferSends) args.insert(args.end(), c.files.begin(), c.files.end());
  Child x;
  ASSERT_TRUE(x.Start(XferArgv(args), c.xferSends ? from.Path() : to.Path(), kLimit));
  EXPECT_EQ(x.Wait(), 0) << x.Err();
  EXPECT_EQ(peer.WaitExit(), 0) << peer.ErrorOutput();

  for (size_t i = 0; i < c.files.size(); ++i) {
    std::vector<uint8_t> got;
    const std::string stored = c.received.empty() ? c.files[i] : c.received;
    ASSERT_TRUE(ReadFileBytes(to.File(stored), &got)) << stored;
    if (c.received.empty()) {
      EXPECT_TRUE(got == contents[i]) << stored;
    } else {  // XMODEM fills the last block
      ASSERT_GE(got.size(), contents[i].size());
      EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(), got.begin())) << stored;
    }
  }
}

class XferRfc2217 : public ::testing::Test {
 protected:
  void SetUp() override {
    XFER_REQUIRE_PROGRAM(lines::Ser2netServer::Installed(), "ser2net");
    for (const char *p : {"/usr/bin/sx", "/usr/bin/rx", "/usr/bin/sb", "/usr/bin/rb"})
      XFER_REQUIRE_PROGRAM(!FindProgram(p).empty(), "lrzsz");
  }
};

TEST_F(XferRfc2217, XmodemSentInEachModeArrivesWhole) {
  const Case cases[] = {
      {"checksum", {"/usr/bin/rx", "out.bin"}, {"send"}, true, {"in.bin"}, "out.bin"},
      {"CRC", {"/usr/bin/rx", "-c", "out.bin"}, {"send"}, true, {"in.bin"}, "out.bin"},
      {"1K", {"/usr/bin/rx", "-c", "out.bin"}, {"send", "-k"}, true, {"in.bin"}, "out.bin"},
  };
  for (const Case &c : cases) Transfer(c);
}

TEST_F(XferRfc2217, XmodemReceivedInEachModeArrivesWhole) {
  const Case cases[] = {
      {"checksum",
       {"/usr/bin/sx"},
       {"receive", "--checksum", "out.bin"},
       false,
       {"in.bin"},
       "out.bin"},
      {"CRC", {"/usr/bin/sx"}, {"receive", "out.bin"}, false, {"in.bin"}, "out.bin"},
      {"1K", {"/usr/bin/sx", "-k"}, {"receive", "out.bin"}, false, {"in.bin"}, "out.bin"},
  };
  for (const Case &c : cases) Transfer(c);
}

TEST_F(XferRfc2217, YmodemBatchesWithAFileOf0xFFBothWays) {
  const Case cases[] = {
      {"xfer sends", {"/usr/bin/rb"}, {"send", "-y", "-k"}, true, {"a.bin", "ff.bin"}, ""},
      {"xfer receives", {"/usr/bin/sb", "-k"}, {"receive", "-y"}, false, {"a.bin", "ff.bin"}, ""},
  };
  for (const Case &c : cases) Transfer(c);
}

}  // namespace
