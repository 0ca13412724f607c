// xfer on a remote serial port whose server misbehaves: one that floods
// option requests and never reads our answers ends the transfer with a
// summary and a report, not with the program's memory.
#include <gtest/gtest.h>

#include <portsvc.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peer_process.h"
#include "rfc2217_fake_server.h"
#include "wait_until.h"
#include "xfer_process.h"

using namespace xfer_test;
using lines::FakeRfc2217Server;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);

TEST(XferRfc2217Server, AFloodOfRequestsThatIsNeverReadEndsTheTransfer) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  FakeRfc2217Server::Script script;
  script.receiveBuffer = 4096;
  FakeRfc2217Server server(script);
  ASSERT_TRUE(server.ok());
  Child x;
  ASSERT_TRUE(x.Start(XferArgv({"receive", "-p", server.device(), "--report", "r.json", "f.bin"}),
                      dir.Path(), kLimit));
  // Once the port is set up (its last setting came), the server stops
  // reading and asks for option after option, each answered.
  ASSERT_TRUE(server.waitCommands(
      [](const auto &c) {
        return !c.empty() && c.back().verb == lines::wire::kSb && c.back().bytes.size() >= 2 &&
               c.back().bytes[1] == 5;
      },
      10000));
  server.setReading(false);
  using namespace lines::wire;
  std::vector<uint8_t> flood;
  for (int i = 0; i < 10000; ++i) flood.insert(flood.end(), {kIac, kDo, 99, kIac, kDont, 99});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (x.Running() && std::chrono::steady_clock::now() < until) {
    server.sendRaw(flood);
    WaitUntil([&] { return !x.Running(); }, std::chrono::milliseconds(50));
  }
  EXPECT_EQ(x.Wait(), 1) << x.Err();
  EXPECT_NE(x.Err().find("FAILED"), std::string::npos) << x.Err();
  const auto report = nlohmann::json::parse(ReadText(dir.File("r.json")), nullptr, false);
  ASSERT_TRUE(report.is_object()) << ReadText(dir.File("r.json"));
  EXPECT_EQ(report["ports"][0]["status"], PORT_ERR_SYSTEM) << report.dump();
  for (const std::string &n : ListFolder(dir.Path()))
    EXPECT_EQ(n.rfind("f.bin", 0), std::string::npos) << "nothing arrived, nothing is left: " << n;
}

}  // namespace
