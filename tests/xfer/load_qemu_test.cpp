// xfer load against Debian's U-Boot in QEMU: loads verified by the loader's
// own crc32, the commands after a load, a corruption that only the CRC-32
// can catch, Ctrl-C leaving the board at its prompt, two boards at once.
// Each test boots its own board (about a third of a second).
#include <gtest/gtest.h>
#include <poll.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "ldrxfer.h"
#include "peer_programs.h"
#include "pty_pair.h"
#include "qemu_board.h"
#include "reference_wire.h"
#include "test_files.h"
#include "xfer_process.h"

namespace {

using namespace std::chrono_literals;
using xfer_test::Child;
using xfer_test::QemuBoard;
using xfer_test::TempDir;

// CRC-32 bit by bit, as boot loaders' crc32 commands compute it.
uint32_t Crc32(const std::vector<uint8_t> &data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

std::string Hex(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%08x", v);
  return t;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> b(n);
  for (auto &x : b) x = static_cast<uint8_t>(g());
  return b;
}

nlohmann::json ReadReport(const std::string &path) {
  const std::string text = xfer_test::ReadText(path);
  return nlohmann::json::parse(text, nullptr, false);
}

class LoadQemu : public ::testing::Test {
 protected:
  void SetUp() override {
    XFER_REQUIRE_PROGRAM(QemuBoard::Installed(), "qemu-system-aarch64 with u-boot-qemu");
    ASSERT_TRUE(dir_.Ok());
  }

  // Boots a board, or fails the test with what QEMU said.
  void Boot(QemuBoard &board) { ASSERT_TRUE(board.Start()) << board.Screen(); }

  std::string MakeFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(xfer_test::WriteFileBytes(path, bytes));
    return path;
  }

  // Runs xfer load to its end: its status, stderr in err.
  int Load(std::vector<std::string> args, std::string &err, std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), "load");
    Child c;
    if (!c.Start(xfer_test::XferArgv(args), dir_.Path(), limit)) return -2;
    const int rc = c.Wait();
    err = c.Err();
    return rc;
  }

  TempDir dir_;
};

// Every size and both protocols: the loader's size line and its crc32 agree
// with the file, and the board's CRC-32 in the report is the file's, as
// computed here.
TEST_F(LoadQemu, LoadsAreVerifiedByTheLoadersCrc) {
  QemuBoard board;
  Boot(board);
  struct Case {
    const char *name;
    size_t size;
    bool xmodem;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"one byte", 1, false, {}},
      {"a block and a byte", 1025, false, {"--addr", "0x40400000"}},
      {"128 KiB and a bit", 131072 + 77, false, {}},
      {"XMODEM one byte", 1, true, {}},
      {"XMODEM ragged", 128 * 9 + 3, true, {"--addr", "0x40400000"}},
  };
  uint32_t seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = RandomBytes(c.size, ++seed);
    const std::string file = MakeFile("image.bin", bytes);
    const std::string report = dir_.File("report.json");
    std::vector<std::string> args = {"-p", board.Device(), "--report", report};
    if (c.xmodem) args.push_back("--xmodem");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(file);
    std::string err;
    ASSERT_EQ(Load(args, err), 0) << err << "\nboard: " << board.Screen();
    const nlohmann::json r = ReadReport(report);
    ASSERT_TRUE(r.is_object()) << xfer_test::ReadText(report);
    const nlohmann::json &p = r["ports"][0];
    EXPECT_EQ(p["board_crc32"], Hex(Crc32(bytes))) << p.dump(1);
    EXPECT_EQ(p["file_crc32"], Hex(Crc32(bytes)));
    EXPECT_TRUE(p["verified"].get<bool>());
    EXPECT_EQ(p["protocol"], c.xmodem ? "xmodem-1k" : "ymodem-1k");
    if (!c.xmodem) {
      EXPECT_EQ(p["loaded_size"], bytes.size());
    }
    EXPECT_NE(err.find("verified"), std::string::npos) << err;
    ASSERT_TRUE(board.Alive()) << board.Screen();
  }
}

// U-Boot's loadx drops the 0x1A bytes a file ends with as XMODEM's pad and
// stores none of them: the size it reports is short, and the load fails in
// the size step saying why, before any --then command could boot the image.
TEST_F(LoadQemu, XmodemLoadOfAFileEndingInPadBytesFailsOnTheSize) {
  QemuBoard board;
  Boot(board);
  std::vector<uint8_t> bytes = RandomBytes(300, 7);
  bytes.insert(bytes.end(), 5, 0x1A);
  const std::string file = MakeFile("image.bin", bytes);
  const std::string report = dir_.File("report.json");
  std::string err;
  ASSERT_EQ(
      Load({"-p", board.Device(), "--xmodem", "--report", report, "--then", "echo booted", file},
           err),
      1)
      << err << "\nboard: " << board.Screen();
  const nlohmann::json p = ReadReport(report)["ports"][0];
  EXPECT_EQ(p["failed_step"], "size") << p.dump(1);
  EXPECT_EQ(p["loaded_size"], 300);
  EXPECT_EQ(p["then_done"], 0);
  EXPECT_NE(err.find("YMODEM keeps them"), std::string::npos) << err;
  EXPECT_TRUE(board.Alive()) << board.Screen();
}

// --load-baud: U-Boot asks to switch and xfer follows (the pty reopened at
// the load rate, then Enter). Debian's U-Boot under QEMU never comes back
// from its own switch (it answers nothing at any other rate), so the load
// ends in the rate-switch step within the timeout, with the loader's
// switch line in the report; the dialogue after the switch is tested on
// the simulated cable (tests/ldrxfer).
TEST_F(LoadQemu, LoadBaudFollowsTheLoadersSwitchLine) {
  QemuBoard board;
  Boot(board);
  const std::string file = MakeFile("image.bin", RandomBytes(100, 9));
  const std::string report = dir_.File("report.json");
  std::string err;
  ASSERT_EQ(Load({"-p", board.Device(), "--load-baud", "230400", "--timeout", "2", "--report",
                  report, file},
                 err),
            1)
      << err << "\nboard: " << board.Screen();
  const nlohmann::json p = ReadReport(report)["ports"][0];
  EXPECT_EQ(p["failed_step"], "rate-switch") << p.dump(1);
  EXPECT_EQ(p["load_baud"], 230400);
  EXPECT_NE(p["lines"].dump().find("## Switch baudrate to 230400 bps and press ENTER"),
            std::string::npos)
      << p.dump(1);
  EXPECT_NE(p["lines"].dump().find("loady ${loadaddr} 230400"), std::string::npos) << p.dump(1);
}

// The commands after a load go in order; the prompt is awaited between
// them (the first one's output is in the report), not after the last (its
// output is left on the board's console).
TEST_F(LoadQemu, ThenCommandsFollowTheLoad) {
  QemuBoard board;
  Boot(board);
  const std::string file = MakeFile("image.bin", RandomBytes(2000, 3));
  const std::string report = dir_.File("report.json");
  std::string err;
  ASSERT_EQ(Load({"-p", board.Device(), "--report", report, "--then", "echo hello", "--then",
                  "echo world-${filesize}", file},
                 err),
            0)
      << err << "\nboard: " << board.Screen();
  const nlohmann::json p = ReadReport(report)["ports"][0];
  EXPECT_EQ(p["then_done"], 2);
  bool hello = false;
  for (const auto &l : p["lines"]) hello = hello || (l["step"] == "then" && l["text"] == "hello");
  EXPECT_TRUE(hello) << p["lines"].dump(1);
  EXPECT_TRUE(board.WaitFor("\nworld-7d0\r\n", 5s)) << board.Screen();  // 2000 bytes, in hex
}

// Passes bytes both ways between a pty whose slave xfer opens and a board,
// in a thread; a derived relay changes or holds what goes one way.
class Relay {
 public:
  Relay(int host, int board) : host_(host), board_(board) {
    ::fcntl(host_, F_SETFL, ::fcntl(host_, F_GETFL) | O_NONBLOCK);
    ::fcntl(board_, F_SETFL, ::fcntl(board_, F_GETFL) | O_NONBLOCK);
  }
  virtual ~Relay() = default;
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

 protected:
  // What came from the host (held: what waits); sends what may go on.
  virtual void ToBoard(std::vector<uint8_t> &held) {
    WriteAll(board_, held.data(), held.size());
    held.clear();
  }
  // What came from the board, likewise.
  virtual void ToHost(std::vector<uint8_t> &held) {
    WriteAll(host_, held.data(), held.size());
    held.clear();
  }
  void Begin() {
    thread_ = std::thread([this] { Run(); });
  }
  // Derived relays call this first in their destructor.
  void End() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Writes all of it, unless the relay is told to stop (a far end that
  // reads no more never holds the relay up).
  void WriteAll(int fd, const uint8_t *b, size_t n) {
    while (n > 0 && !stop_) {
      const ssize_t w = ::write(fd, b, n);
      if (w > 0) {
        b += w;
        n -= static_cast<size_t>(w);
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
  }
  int host_, board_;

 private:
  void Run() {
    std::vector<uint8_t> toBoard, toHost;
    while (!stop_) {
      pollfd p[2] = {{host_, POLLIN, 0}, {board_, POLLIN, 0}};
      ::poll(p, 2, 20);
      uint8_t buf[4096];
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::read(board_, buf, sizeof buf);
        if (n > 0) toHost.insert(toHost.end(), buf, buf + n);
      }
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::read(host_, buf, sizeof buf);
        if (n > 0) toBoard.insert(toBoard.end(), buf, buf + n);
      }
      ToHost(toHost);
      ToBoard(toBoard);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// In each block numbered 1 going to the board it flips a bit of the first
// data byte and puts the CRC-16 that fits the damaged data in place: the
// loader sees a sound block and keeps a byte the file does not have, the
// way a faulty adapter that rebuilds frames would. The block check cannot
// catch that; only the CRC-32 of what the board holds can.
class CorruptingRelay : public Relay {
 public:
  CorruptingRelay(int host, int board) : Relay(host, board) { Begin(); }
  ~CorruptingRelay() override { End(); }
  int Damaged() const { return damaged_; }

 private:
  // Sends on what is complete: single bytes, and whole blocks.
  void ToBoard(std::vector<uint8_t> &held) override {
    size_t at = 0;
    std::vector<uint8_t> out;
    while (at < held.size()) {
      const uint8_t lead = held[at];
      if (lead != refpeer::kSoh && lead != refpeer::kStx) {
        out.push_back(lead);
        ++at;
        continue;
      }
      const size_t data = lead == refpeer::kStx ? 1024 : 128;
      if (held.size() - at < 3 + data + 2) break;  // the rest of the block is on its way
      std::vector<uint8_t> block(held.begin() + static_cast<long>(at),
                                 held.begin() + static_cast<long>(at + 3 + data + 2));
      if (block[1] == 1 && block[2] == 0xFE) {
        block[3] ^= 0x01;
        const uint16_t crc = refpeer::Crc16(block.data() + 3, data);
        block[3 + data] = static_cast<uint8_t>(crc >> 8);
        block[4 + data] = static_cast<uint8_t>(crc & 0xFF);
        ++damaged_;
      }
      out.insert(out.end(), block.begin(), block.end());
      at += block.size();
    }
    held.erase(held.begin(), held.begin() + static_cast<long>(at));
    WriteAll(board_, out.data(), out.size());
  }

  std::atomic<int> damaged_{0};
};

// Holds what the board says from the first time text appears, for hold,
// as a slow loader would answer: the step that waits for that answer lasts
// that long.
class HoldingRelay : public Relay {
 public:
  HoldingRelay(int host, int board, std::string text, std::chrono::milliseconds hold)
      : Relay(host, board), text_(std::move(text)), hold_(hold) {
    Begin();
  }
  ~HoldingRelay() override { End(); }

 private:
  void ToHost(std::vector<uint8_t> &held) override {
    const auto now = std::chrono::steady_clock::now();
    if (!holding_ && !done_) {
      seen_.append(held.begin(), held.end());
      const size_t at = seen_.find(text_);
      if (at == std::string::npos) return Relay::ToHost(held);
      // What came before the text goes on; the text and what follows wait
      // (a text that began in an earlier piece already went in part).
      const size_t tail = seen_.size() - at;
      const size_t before = tail >= held.size() ? 0 : held.size() - tail;
      WriteAll(host_, held.data(), before);
      held.erase(held.begin(), held.begin() + static_cast<long>(before));
      holding_ = true;
      until_ = now + hold_;
    }
    if (holding_ && now < until_) return;
    holding_ = false;
    done_ = true;
    Relay::ToHost(held);
  }

  std::string text_, seen_;
  std::chrono::milliseconds hold_;
  bool holding_ = false, done_ = false;
  std::chrono::steady_clock::time_point until_{};
};

// Two boards in one run: one loads whole; the other, behind the corrupting
// relay, holds another byte, and its CRC-32 check fails with both values
// shown. Each has its own report entry; the run exits with the worse
// status.
TEST_F(LoadQemu, TwoBoardsAtOnceOneCorrupted) {
  QemuBoard good, bad;
  Boot(good);
  Boot(bad);
  PtyPair line(PtyMode::kRaw);
  ASSERT_TRUE(line.ok());
  const std::vector<uint8_t> bytes = RandomBytes(40000, 11);
  const std::string file = MakeFile("image.bin", bytes);
  const std::string report = dir_.File("report.json");
  std::string err;
  int rc = 0;
  {
    CorruptingRelay relay(line.master(), bad.Descriptor());
    rc = Load({"-p", good.Device(), "-p", line.path(), "--report", report, file}, err);
    EXPECT_GE(relay.Damaged(), 1);
  }
  ASSERT_EQ(rc, 1) << err << "\ngood board: " << good.Screen() << "\nbad board: " << bad.Screen();
  std::vector<uint8_t> damaged = bytes;
  damaged[0] ^= 0x01;
  EXPECT_NE(err.find("CRC-32 mismatch"), std::string::npos) << err;
  EXPECT_NE(err.find("board " + Hex(Crc32(damaged))), std::string::npos) << err;
  EXPECT_NE(err.find("file " + Hex(Crc32(bytes))), std::string::npos) << err;
  const nlohmann::json r = ReadReport(report);
  ASSERT_EQ(r["ports"].size(), 2u);
  EXPECT_EQ(r["exit_status"], 1);
  EXPECT_TRUE(r["ports"][0]["verified"].get<bool>()) << r.dump(1);
  const nlohmann::json &b = r["ports"][1];
  EXPECT_FALSE(b["verified"].get<bool>());
  EXPECT_EQ(b["failed_step"], "verify");
  EXPECT_EQ(b["board_crc32"], Hex(Crc32(damaged)));
  EXPECT_EQ(b["file_crc32"], Hex(Crc32(bytes)));
  EXPECT_TRUE(good.Alive()) << good.Screen();
  EXPECT_TRUE(bad.Alive()) << bad.Screen();
}

// Ctrl-C in a step: the load ends with 130, the report names the step, and
// the board is at its prompt and answers a command.
TEST_F(LoadQemu, CtrlCInEachStepLeavesTheBoardAtItsPrompt) {
  struct Case {
    const char *step;
    size_t size;
    std::vector<std::string> extra;
    const char *boardFirst;  // typed to the board before the load
    const char *held;        // the board's answer that a relay holds, so the step lasts
  };
  const Case cases[] = {
      // A board already inside a load takes no Ctrl-C: the prompt step waits.
      {"prompt", 1000, {}, "loady\r", nullptr},
      {"load-command", 1000, {"--xmodem"}, "", "## Ready"},
      {"transfer", 1 << 20, {}, "", nullptr},
      // XMODEM rows: U-Boot's loady waits seconds for block 1 after the header.
      {"size", 1000, {"--xmodem"}, "", "## Total Size"},
      {"verify", 1000, {"--xmodem"}, "", "crc32 for"},
      {"then", 1000, {"--xmodem", "--then", "sleep 20", "--then", "echo never"}, "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    QemuBoard board;
    Boot(board);
    board.Type(c.boardFirst);
    PtyPair line(PtyMode::kRaw);
    ASSERT_TRUE(line.ok());
    std::unique_ptr<HoldingRelay> relay;
    if (c.held != nullptr)
      relay = std::make_unique<HoldingRelay>(line.master(), board.Descriptor(), c.held, 1500ms);
    const std::string file = MakeFile("image.bin", RandomBytes(c.size, 5));
    const std::string report = dir_.File("report.json");
    std::vector<std::string> args = {"load", "-p", relay ? line.path() : board.Device(), "--report",
                                     report};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(file);
    Child x;
    ASSERT_TRUE(x.Start(xfer_test::XferArgv(args), dir_.Path(), 60s));
    const std::string shown = std::string(": ") + c.step + "\n";
    ASSERT_TRUE(xfer_test::WaitUntil([&] { return x.Err().find(shown) != std::string::npos; }, 30s))
        << x.Err();
    std::this_thread::sleep_for(300ms);  // well inside the step
    x.Signal(SIGINT);
    EXPECT_EQ(x.Wait(), 130) << x.Err();
    relay.reset();  // the board's answers go to the fixture again
    const nlohmann::json p = ReadReport(report)["ports"][0];
    EXPECT_EQ(p["failed_step"], c.step) << p.dump(1);
    EXPECT_EQ(p["status"], LDR_ERR_CANCELLED) << p.dump(1);
    EXPECT_NE(x.Err().find("Cancelled"), std::string::npos) << x.Err();
    EXPECT_TRUE(board.Alive()) << x.Err() << "\nboard: " << board.Screen();
    EXPECT_EQ(board.Screen().find("echo never"), std::string::npos);
  }
}

}  // namespace
