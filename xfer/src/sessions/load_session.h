// Loads on several boards at once in one thread: the boot-loader library
// (ldrxfer) drives each board's dialogue; the session calls it, shows
// progress, passes a Ctrl-C on, and keeps what each load recorded.
#ifndef XFER_LOAD_SESSION_H
#define XFER_LOAD_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/load_options.h"

namespace xfer {

struct LoadStep {
  std::string name;
  int16_t status = 0;
  double start = 0, end = 0;  // seconds since the board's start
};

struct LoadLine {
  std::string step;
  std::string text;
};

// What one board's load did, read from ldrxfer when it ended.
struct BoardResult {
  int16_t port = 0;
  std::string device;
  int16_t code = 0;
  std::string failedStep;  // empty when it succeeded
  std::string detail;
  std::string address;
  int64_t fileSize = 0, loadedSize = -1, bytesSent = 0;
  int64_t fileCrc = -1, boardCrc = -1;
  bool verified = false;
  int16_t blockCode = 0;
  int32_t consoleBaud = 0, loadBaud = 0;
  int thenDone = 0;
  double startAt = 0, endAt = 0;
  std::vector<LoadStep> steps;
  std::vector<LoadLine> lines;
};

// Sets up and starts each board's load (ports 0.. in the order of
// o.common.ports, opened and acquired by the caller), runs them all to the
// end, and answers their results. A board whose load cannot start has its
// code in its result and never touches the line.
std::vector<BoardResult> RunLoadSession(const LoadOptions &o);

// "Cancelled (-508)": a code of any of the three families with its text.
std::string LoadStatusText(int16_t code);

}  // namespace xfer

#endif
