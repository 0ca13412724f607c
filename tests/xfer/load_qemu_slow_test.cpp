// xfer load of the largest image the tests send, 4 MiB, into Debian's
// U-Boot under QEMU, verified by the loader's crc32. QEMU's serial port
// takes about 85 KiB/s whatever the pty's rate, so this one load takes
// most of a minute: it has a file of its own, labelled slow.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>

#include "peer_programs.h"
#include "qemu_board.h"
#include "test_files.h"
#include "xfer_process.h"

namespace {

uint32_t Crc32(const std::vector<uint8_t> &data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(LoadQemuLarge, FourMebibytesArriveWhole) {
  XFER_REQUIRE_PROGRAM(xfer_test::QemuBoard::Installed(), "qemu-system-aarch64 with u-boot-qemu");
  xfer_test::TempDir dir;
  ASSERT_TRUE(dir.Ok());
  xfer_test::QemuBoard board;
  ASSERT_TRUE(board.Start()) << board.Screen();
  std::mt19937 g(4);
  std::vector<uint8_t> bytes(4u << 20);
  for (auto &b : bytes) b = static_cast<uint8_t>(g());
  const std::string file = dir.File("image.bin"), report = dir.File("report.json");
  ASSERT_TRUE(xfer_test::WriteFileBytes(file, bytes));
  std::string err;
  ASSERT_EQ(xfer_test::RunXfer({"load", "-p", board.Device(), "--report", report, file}, dir.Path(),
                               &err, nullptr, std::chrono::seconds(150)),
            0)
      << err << "\nboard: " << board.Screen();
  const nlohmann::json p = nlohmann::json::parse(xfer_test::ReadText(report))["ports"][0];
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08x", Crc32(bytes));
  EXPECT_EQ(p["board_crc32"], crc) << p.dump(1);
  EXPECT_EQ(p["loaded_size"], bytes.size());
  EXPECT_TRUE(board.Alive()) << board.Screen();
}

}  // namespace
