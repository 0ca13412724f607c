// Drives one plain-text transfer (send or capture) to its end,
// with its progress row and the engine's lines.
#ifndef XFER_TEXT_SESSION_H
#define XFER_TEXT_SESSION_H

#include <cstdint>
#include <string>

#include "progress.h"

namespace xfer {

// The port a plain-text run uses: the engine serves one.
constexpr int16_t kTextPort = 0;

struct PlainRun {
  std::string label;  // the device, escaped
  std::string file;
  bool sending = true;
  bool flowControl = false;
  bool verbose = false;
  bool echo = false;
  int paceMs = 0;  // pause after each burst of a send
  // results
  int64_t bytes = -1;  // from the engine's closing line
  int16_t code = 0;
  bool cancelledBySender = false;
  double startAt = 0, endAt = 0;
};

// Runs the started transfer to its end. Answers the signal that ended it, or 0.
int DrivePlainRun(PlainRun &run, Progress &progress);

// The text of a code of the plain-text engine, of the port service, or of
// the block engine (a cancel ends a run with BLK_ERR_ABORTED).
std::string PlainStatusText(int16_t code);
// "TEXT (CODE)".
std::string PlainStatus(int16_t code);

}  // namespace xfer

#endif
