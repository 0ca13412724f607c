// Whole loads through the dialogue against the scripted loader of
// fake_loader.h, on the simulated cable and clock: the steps and their
// records, damaged and odd answers, a cancel in every step, the rate
// switch, and what the entry points refuse.
#include <blkxfer.h>
#include <gtest/gtest.h>
#include <ldrxfer.h>

#include <cstdio>
#include <random>

#include "fake_loader.h"
#include "sim_cable.h"
#include "test_files.h"

namespace {

using ldrtest::FakeLoader;
using ldrtest::Script;

constexpr int16_t kPort = 0, kBoard = 1;

uint32_t Crc32(const std::vector<uint8_t> &data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

std::vector<std::string> StepNames() {
  std::vector<std::string> names;
  for (int16_t i = 0; i < LDRGETVALUE(kPort, LDR_QUERY_STEP_COUNT); ++i) {
    LdrStepRecord r{};
    EXPECT_EQ(LDRGETSTEP(kPort, i, &r), LDR_OK);
    char name[32];
    LDRSTEPNAME(r.step, name, sizeof name);
    names.emplace_back(name);
  }
  return names;
}

std::string Lines() {
  std::string all;
  for (int16_t i = 0; i < LDRGETVALUE(kPort, LDR_QUERY_LINE_COUNT); ++i) {
    char text[256];
    int16_t step = 0;
    LDRGETLINE(kPort, i, &step, text, sizeof text);
    all += std::to_string(step) + ": " + text + "\n";
  }
  return all;
}

std::string Detail() {
  char text[256];
  LDRGETTEXT(kPort, LDR_TEXT_DETAIL, text, sizeof text);
  return text;
}

class Dialogue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cable_.ok());
    ASSERT_EQ(BLKACQUIRE(kPort, kPort), 0);
    ASSERT_EQ(LDRRESET(kPort), LDR_OK);
    ASSERT_EQ(LDRSETVALUE(kPort, LDR_SET_TIMEOUT_MS, 2000), LDR_OK);
  }
  void TearDown() override { BLKRELEASE(); }

  std::string File(size_t size, uint32_t seed = 1) {
    std::mt19937 g(seed);
    bytes_.resize(size);
    for (auto &b : bytes_) b = static_cast<uint8_t>(g());
    const std::string path = dir_.File("image.bin");
    EXPECT_TRUE(xfer_test::WriteFileBytes(path, bytes_));
    return path;
  }

  // Runs the load and the loader until the load ends (within limitMs of
  // simulated time); each() runs before every round. Answers the final code.
  template <class Each>
  int16_t Run(FakeLoader &fake, uint32_t limitMs, Each each) {
    EXPECT_TRUE(cable_.runUntil(
        [&] {
          each();
          for (int i = 0; i < 4; ++i) fake.Step();
          return LDRDRIVER(kPort) == LDR_STEP_IDLE;
        },
        limitMs))
        << "the load did not end; steps so far: " << ::testing::PrintToString(StepNames());
    return static_cast<int16_t>(LDRGETVALUE(kPort, LDR_QUERY_LAST_CODE));
  }
  int16_t Run(FakeLoader &fake, uint32_t limitMs = 120000) {
    return Run(fake, limitMs, [] {});
  }

  // Lets the loader take what the load typed last (the load does not wait).
  void Settle(FakeLoader &fake) {
    cable_.runUntil(
        [&] {
          fake.Step();
          return false;
        },
        500);
  }

  SimCablePair cable_{kPort, kBoard};
  xfer_test::TempDir dir_;
  std::vector<uint8_t> bytes_;
};

// A load as it should go, each protocol, sizes about block edges; the
// commands after it go in order.
TEST_F(Dialogue, LoadsVerifiesAndTypesTheCommandsAfter) {
  struct Case {
    int16_t protocol;
    size_t size;
    const char *address;
    const char *command;
  };
  const Case cases[] = {
      {LDR_PROTOCOL_YMODEM, 1, "", "loady"},
      {LDR_PROTOCOL_YMODEM, 2049, "0x40400000", "loady 0x40400000"},
      {LDR_PROTOCOL_XMODEM, 1, "", "loadx"},
      {LDR_PROTOCOL_XMODEM, 1024 + 131, "0x40400000", "loadx 0x40400000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + std::to_string(c.size));
    FakeLoader fake(kBoard, {});
    ASSERT_EQ(LDRSETVALUE(kPort, LDR_SET_PROTOCOL, c.protocol), LDR_OK);
    ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_ADDRESS, c.address), LDR_OK);
    ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, ""), LDR_OK);
    ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, "echo one"), LDR_OK);
    ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, "echo two"), LDR_OK);
    ASSERT_EQ(LDRSTART(kPort, File(c.size, static_cast<uint32_t>(c.size)).c_str()), LDR_OK);
    ASSERT_EQ(Run(fake), LDR_OK) << Detail() << "\n" << fake.Printed();
    Settle(fake);
    EXPECT_EQ(fake.Memory(), bytes_);
    EXPECT_EQ(StepNames(), (std::vector<std::string>{"prompt", "load-command", "transfer", "size",
                                                     "verify", "then"}));
    ASSERT_EQ(fake.Commands().size(), 4u) << fake.Printed();
    EXPECT_EQ(fake.Commands()[0], c.command);
    EXPECT_EQ(fake.Commands()[2], "echo one");
    EXPECT_EQ(fake.Commands()[3], "echo two");
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_FILE_CRC), Crc32(bytes_));
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_BOARD_CRC), Crc32(bytes_));
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_VERIFIED), 1);
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_LOADED_SIZE), static_cast<int64_t>(c.size));
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_BYTES_SENT), static_cast<int64_t>(c.size));
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_THEN_DONE), 2);
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_FAILED_STEP), LDR_STEP_IDLE);
    EXPECT_NE(Lines().find(std::to_string(LDR_STEP_THEN) + ": one\n"), std::string::npos)
        << Lines();
    char address[32];
    LDRGETTEXT(kPort, LDR_TEXT_ADDRESS, address, sizeof address);
    EXPECT_STREQ(address, "0x40200000");  // where the loader said it loads
  }
}

// Each damage ends the load with its code in its step and, where the
// loader can still be reached, leaves it at its prompt.
TEST_F(Dialogue, DamagedAndOddAnswers) {
  struct Case {
    const char *name;
    Script script;
    int16_t code;
    int16_t step;
  };
  const auto with = [](auto change) {
    Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"no prompt", with([](Script &s) { s.mute = true; }), LDR_ERR_NO_PROMPT, LDR_STEP_PROMPT},
      {"another prompt", with([](Script &s) { s.prompt = "U-Boot> "; }), LDR_ERR_NO_PROMPT,
       LDR_STEP_PROMPT},
      {"load refused", with([](Script &s) { s.refuseLoad = true; }), LDR_ERR_REFUSED,
       LDR_STEP_LOAD_COMMAND},
      {"no ready line", with([](Script &s) { s.noReadyLine = true; }), LDR_ERR_NOT_READY,
       LDR_STEP_LOAD_COMMAND},
      {"loader stalls", with([](Script &s) { s.stallLoad = true; }), LDR_ERR_TRANSFER,
       LDR_STEP_TRANSFER},
      {"other size", with([](Script &s) { s.sizeShown = 3001; }), LDR_ERR_SIZE_MISMATCH,
       LDR_STEP_SIZE},
      {"no size line", with([](Script &s) { s.noSizeLine = true; }), LDR_ERR_NO_SIZE,
       LDR_STEP_SIZE},
      {"no CRC line", with([](Script &s) { s.noCrcLine = true; }), LDR_ERR_NO_CRC, LDR_STEP_VERIFY},
      {"garbled CRC", with([](Script &s) { s.garbledCrc = true; }), LDR_ERR_NO_CRC,
       LDR_STEP_VERIFY},
      {"other CRC", with([](Script &s) { s.crcShown = 0x12345678u; }), LDR_ERR_CRC_MISMATCH,
       LDR_STEP_VERIFY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoader fake(kBoard, c.script);
    ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, "echo never"), LDR_OK);
    ASSERT_EQ(LDRSTART(kPort, File(3000).c_str()), LDR_OK);
    EXPECT_EQ(Run(fake), c.code) << Detail() << "\n" << fake.Printed();
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_FAILED_STEP), c.step) << Detail();
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_THEN_DONE), 0);
    EXPECT_FALSE(Detail().empty());
    if (!c.script.mute && c.script.prompt == "=> ") {
      EXPECT_TRUE(fake.AtPrompt()) << fake.Printed();
    }
    if (c.code == LDR_ERR_CRC_MISMATCH) {
      EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_BOARD_CRC), 0x12345678);
      EXPECT_NE(Detail().find("0x12345678"), std::string::npos) << Detail();
      char file[16];
      std::snprintf(file, sizeof file, "0x%08x", Crc32(bytes_));
      EXPECT_NE(Detail().find(file), std::string::npos) << Detail();
    }
    ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, ""), LDR_OK);
  }
}

// A cancel in any step ends the load as cancelled, names the step, and
// leaves the loader at its prompt: a load it runs is cancelled first.
TEST_F(Dialogue, CancelInEachStepLeavesTheLoaderAtItsPrompt) {
  struct Case {
    int16_t step;
    uint32_t answerDelayMs;  // holds the loader's answer, so the step lasts
    const char *then;
  };
  const Case cases[] = {
      {LDR_STEP_PROMPT, 0, nullptr},    {LDR_STEP_LOAD_COMMAND, 1500, nullptr},
      {LDR_STEP_TRANSFER, 0, nullptr},  {LDR_STEP_SIZE, 1500, nullptr},
      {LDR_STEP_VERIFY, 1500, nullptr}, {LDR_STEP_THEN, 0, "sleep 30"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    Script script;
    script.answerDelayMs = c.answerDelayMs;
    FakeLoader fake(kBoard, script);
    ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, ""), LDR_OK);
    if (c.then != nullptr) {
      ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, c.then), LDR_OK);
      ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, "echo never"), LDR_OK);
    }
    ASSERT_EQ(LDRSTART(kPort, File(20000).c_str()), LDR_OK);
    bool cancelled = false;
    const int16_t code = Run(fake, 60000, [&] {
      const bool inside =
          LDRGETVALUE(kPort, LDR_QUERY_STEP) == c.step &&
          (c.step != LDR_STEP_TRANSFER || LDRGETVALUE(kPort, LDR_QUERY_BYTES_SENT) > 4096);
      if (!cancelled && inside) {
        cancelled = true;
        EXPECT_EQ(LDRCANCEL(kPort), LDR_OK);
      }
    });
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(code, LDR_ERR_CANCELLED) << Detail();
    EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_FAILED_STEP), c.step);
    EXPECT_EQ(StepNames().back(), "recover");
    Settle(fake);
    EXPECT_TRUE(fake.AtPrompt()) << fake.Printed();
    for (const std::string &command : fake.Commands()) EXPECT_NE(command, "echo never");
  }
}

// A second cancel while the prompt is being brought back stops at once.
TEST_F(Dialogue, SecondCancelStopsAtOnce) {
  Script script;
  script.mute = true;
  FakeLoader fake(kBoard, script);
  ASSERT_EQ(LDRSTART(kPort, File(10).c_str()), LDR_OK);
  ASSERT_EQ(LDRCANCEL(kPort), LDR_OK);
  EXPECT_EQ(LDRDRIVER(kPort), LDR_STEP_RECOVER);
  ASSERT_EQ(LDRCANCEL(kPort), LDR_OK);
  EXPECT_EQ(LDRDRIVER(kPort), LDR_STEP_IDLE);
  EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_LAST_CODE), LDR_ERR_CANCELLED);
  EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_FAILED_STEP), LDR_STEP_PROMPT);
}

// A load at another rate follows the loader's switch there and back: both
// ends reopen their line at the load rate, the file goes at it (faster
// than the console's rate could carry it), and the console's rate is back
// for the verify.
TEST_F(Dialogue, RateSwitchThereAndBack) {
  Script script;
  script.cableName = cable_.name;
  FakeLoader fake(kBoard, script);
  ASSERT_EQ(LDRSETVALUE(kPort, LDR_SET_LOAD_BAUD, 921600), LDR_OK);
  ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_DEVICE, ("sim://" + cable_.name).c_str()), LDR_OK);
  ASSERT_EQ(LDRSTART(kPort, File(20000).c_str()), LDR_OK);
  ASSERT_EQ(Run(fake), LDR_OK) << Detail() << "\n" << fake.Printed();
  EXPECT_EQ(fake.Memory(), bytes_);
  EXPECT_EQ(fake.Commands()[0], "loady ${loadaddr} 921600");
  EXPECT_EQ(StepNames(), (std::vector<std::string>{"prompt", "load-command", "rate-switch",
                                                   "transfer", "rate-return", "size", "verify"}));
  LdrStepRecord transfer{};
  ASSERT_EQ(LDRGETSTEP(kPort, 3, &transfer), LDR_OK);
  // 20000 bytes take 1.7 s at 115200 (10 bits a byte), 0.22 s at 921600.
  EXPECT_LT(transfer.endMs - transfer.startMs, 1000u);
  EXPECT_EQ(fake.Rate(), 115200);
  EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_LOAD_BAUD), 921600);
  EXPECT_EQ(LDRGETVALUE(kPort, LDR_QUERY_CONSOLE_BAUD), 115200);
}

// What the entry points refuse, and that a refusal changes nothing.
TEST_F(Dialogue, EntryPointsRefuseBadArguments) {
  const std::string file = File(10);
  EXPECT_EQ(LDRSTART(LDR_MAX_PORTS, file.c_str()), LDR_ERR_PORT_RANGE);
  EXPECT_EQ(LDRSTART(-1, file.c_str()), LDR_ERR_PORT_RANGE);
  EXPECT_EQ(LDRSTART(kPort, dir_.File("missing").c_str()), LDR_ERR_CANNOT_OPEN);
  EXPECT_EQ(LDRSTART(kPort, dir_.Path().c_str()), LDR_ERR_CANNOT_OPEN);  // a folder
  EXPECT_EQ(LDRSTART(kPort, nullptr), LDR_ERR_CANNOT_OPEN);
  EXPECT_EQ(LDRSTART(2, file.c_str()), PORT_ERR_NOT_OPEN);
  const std::string empty = dir_.File("empty.bin");
  ASSERT_TRUE(xfer_test::WriteFileBytes(empty, {}));
  EXPECT_EQ(LDRSETVALUE(kPort, LDR_SET_PROTOCOL, LDR_PROTOCOL_XMODEM), LDR_OK);
  EXPECT_EQ(LDRSTART(kPort, empty.c_str()), LDR_ERR_FILE_EMPTY);
  EXPECT_EQ(LDRSETVALUE(kPort, LDR_SET_PROTOCOL, LDR_PROTOCOL_YMODEM), LDR_OK);
  EXPECT_EQ(LDRSETVALUE(kPort, LDR_SET_LOAD_BAUD, 921600), LDR_OK);
  EXPECT_EQ(LDRSTART(kPort, file.c_str()), LDR_ERR_BAD_OPTION);  // no device to reopen
  EXPECT_EQ(LDRSETVALUE(kPort, LDR_SET_LOAD_BAUD, 0), LDR_OK);
  struct Bad {
    int16_t type;
    int32_t value;
  };
  for (const Bad &b :
       {Bad{LDR_SET_PROTOCOL, 2}, Bad{LDR_SET_VERIFY, 5}, Bad{LDR_SET_CONSOLE_BAUD, 0},
        Bad{LDR_SET_LOAD_BAUD, -1}, Bad{LDR_SET_TIMEOUT_MS, 99}, Bad{99, 1}})
    EXPECT_EQ(LDRSETVALUE(kPort, b.type, b.value), LDR_ERR_BAD_OPTION) << b.type;
  EXPECT_EQ(LDRSETTEXT(kPort, LDR_TEXT_LOADER, "no-such-loader"), LDR_ERR_BAD_OPTION);
  EXPECT_EQ(LDRSETTEXT(kPort, LDR_TEXT_ADDRESS, "0x1 0x2"), LDR_ERR_BAD_OPTION);
  EXPECT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, "bootm\r"), LDR_ERR_BAD_OPTION);
  EXPECT_EQ(LDRSETTEXT(kPort, LDR_TEXT_DETAIL, "x"), LDR_ERR_BAD_OPTION);
  EXPECT_EQ(LDRSETTEXT(kPort, LDR_TEXT_PROMPT, std::string(LDR_MAX_TEXT + 1, 'x').c_str()),
            LDR_ERR_BAD_OPTION);
  for (int i = 0; i < LDR_MAX_THEN; ++i)
    EXPECT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, "echo"), LDR_OK);
  EXPECT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, "echo"), LDR_ERR_BAD_OPTION);
  char prompt[16];
  LDRGETTEXT(kPort, LDR_TEXT_PROMPT, prompt, sizeof prompt);
  EXPECT_STREQ(prompt, "=> ");  // the refused prompt left the row's in place

  // While a load runs, its settings stay as they are.
  FakeLoader fake(kBoard, {});
  ASSERT_EQ(LDRSETTEXT(kPort, LDR_TEXT_THEN, ""), LDR_OK);
  ASSERT_EQ(LDRSTART(kPort, file.c_str()), LDR_OK);
  EXPECT_EQ(LDRSTART(kPort, file.c_str()), LDR_ERR_BUSY);
  EXPECT_EQ(LDRSETVALUE(kPort, LDR_SET_VERIFY, 0), LDR_ERR_BUSY);
  EXPECT_EQ(LDRRESET(kPort), LDR_ERR_BUSY);
  EXPECT_EQ(Run(fake), LDR_OK);
  BLKRELEASE();
  EXPECT_EQ(LDRSTART(kPort, file.c_str()), BLK_ERR_PORT_RANGE);  // the host acquires the port
}

TEST(Texts, CodesStepsAndLoaders) {
  char text[96];
  EXPECT_GT(LDRSTATUSTEXT(LDR_ERR_CRC_MISMATCH, text, sizeof text), 0);
  EXPECT_STREQ(text, "CRC-32 mismatch: the board holds other bytes");
  for (int16_t code = LDR_ERR_LAST; code >= LDR_ERR_FILE_EMPTY; --code)
    EXPECT_GT(LDRSTATUSTEXT(code, text, sizeof text), 0) << code;
  EXPECT_EQ(LDRSTATUSTEXT(LDR_ERR_FIRST, text, sizeof text), 0);
  EXPECT_GT(LDRSTATUSTEXT(BLK_ERR_RETRY_LIMIT, text, sizeof text), 0);
  EXPECT_STREQ(text, "Retry limit exceeded");
  EXPECT_GT(LDRSTATUSTEXT(PORT_ERR_HARDWARE, text, sizeof text), 0);
  EXPECT_STREQ(text, "Hardware");
  for (int16_t s = LDR_STEP_IDLE; s <= LDR_STEP_LAST; ++s)
    EXPECT_GT(LDRSTEPNAME(s, text, sizeof text), 0);
  EXPECT_EQ(LDRSTEPNAME(LDR_STEP_LAST + 1, text, sizeof text), LDR_ERR_BAD_OPTION);
  EXPECT_GT(LDRLOADERNAME(0, text, sizeof text), 0);
  EXPECT_STREQ(text, "u-boot");
  EXPECT_EQ(LDRLOADERNAME(1, text, sizeof text), LDR_ERR_BAD_OPTION);
}

}  // namespace
