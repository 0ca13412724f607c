// The state of one port's load: its settings, where the dialogue stands,
// and the records the queries read. One LoadControl per port, in a fixed
// table (load_table.cpp).
#ifndef LDRXFER_LOAD_CONTROL_H
#define LDRXFER_LOAD_CONTROL_H

#include <cstdint>
#include <string>
#include <vector>

#include "ldrxfer.h"
#include "loader_table.h"

namespace ldr {

constexpr int32_t kDefaultConsoleBaud = 115200;
constexpr int32_t kDefaultTimeoutMs = 10000;

struct LoadSettings {
  int16_t protocol = LDR_PROTOCOL_YMODEM;
  bool verify = true;
  int32_t consoleBaud = kDefaultConsoleBaud;
  int32_t loadBaud = 0;  // 0: the console's
  int32_t timeoutMs = kDefaultTimeoutMs;
  const LoaderRow *loader = nullptr;  // null: the first row
  std::string address;                // empty: the loader's own
  std::string prompt;                 // empty: the row's
  std::vector<std::string> then;
  std::string device;
};

struct LineRecord {
  int16_t step;
  std::string text;
};

// What a step waits for inside itself; each step's phases are in steps.cpp.
enum class Phase : uint8_t { kBegin, kWaiting, kPausing, kAfter };

struct LoadControl {
  LoadSettings settings;
  bool running = false;
  int16_t step = LDR_STEP_IDLE;
  Phase phase = Phase::kBegin;

  // The file.
  std::string fileName;
  int64_t fileSize = 0;
  uint32_t fileCrc = 0;
  int64_t trailingPad = 0;  // pad characters the file ends with, at most one block's

  // Time, on PortTickCount: when the load began, when the step's wait ends,
  // when keys are pressed again, when the last byte came.
  uint32_t startTick = 0;
  uint32_t deadline = 0;
  uint32_t retryAt = 0;
  uint32_t lastByteTick = 0;

  // The console: the line being received (without its end), the lines
  // completed since the last command was typed.
  std::string partial;
  int32_t linesSinceTyped = 0;
  bool promptMaybe = false;  // the partial line is the prompt

  // What the loader said and did.
  bool loaderReceiving = false;  // a load command got ready and has not ended
  bool rateSwitched = false;     // the line runs at the load rate
  std::string loadAddress;       // where the loader said it loads
  int64_t loadedSize = -1;
  int64_t boardCrc = -1;
  int64_t bytesSent = 0;
  int16_t blockCode = 0;
  int16_t portCode = 0;
  int16_t thenDone = 0;

  // How it ended, or will once the prompt is back.
  int16_t lastCode = 0;
  int16_t pendingCode = 0;
  int16_t failedStep = LDR_STEP_IDLE;
  std::string detail;
  bool verified = false;

  std::vector<LdrStepRecord> steps;
  std::vector<LineRecord> lines;
};

// The control of port, or null outside 0..LDR_MAX_PORTS - 1.
LoadControl *ControlOf(int16_t port);

// The row in use and the prompt text in use.
const LoaderRow &RowOf(const LoadControl &lc);
std::string PromptOf(const LoadControl &lc);

}  // namespace ldr

#endif
