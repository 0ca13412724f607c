// Drives one plain-text transfer (send or capture) to its end,
// with its progress row and the engine's lines.
#ifndef XFER_TEXT_SESSION_H
#define XFER_TEXT_SESSION_H

#include <cstdint>
#include <string>

#include "display/progress.h"
#include "files/capture_file.h"

namespace xfer {

// The port a plain-text run uses: the engine serves one.
constexpr int16_t kTextPort = 0;

// How a plain-text run ended, as the summary and the report say it.
enum class PlainEnd {
  kNone,         // it failed (code says how)
  kComplete,     // send: every byte went out
  kEndByte,      // capture: the end byte came
  kSilence,      // capture: the line fell silent
  kNoData,       // capture: nothing came within the first wait
  kCancelled,    // the peer sent CAN (five in a row while sending)
  kInterrupted,  // a signal
};

struct PlainRun {
  std::string label;  // the device, escaped
  std::string file;   // as the user gave it
  bool sending = true;
  bool flowControl = false;
  bool verbose = false;
  bool echo = false;
  int paceMs = 0;                  // pause after each burst of a send
  int64_t lineTotal = -1;          // send: bytes the file comes to on the line
  int firstWaitS = 0;              // capture: the first wait
  int idleS = 0;                   // capture: the silence that ends it
  int endByte = -1;                // capture: the end byte, -1 for none
  CaptureFile *capture = nullptr;  // capture: where the engine writes
  // results
  int64_t bytes = 0;  // sent: taken by the line; captured: in the file
  int16_t code = 0;
  PlainEnd end = PlainEnd::kNone;
  double startAt = 0, firstByteAt = -1, endAt = 0;
  std::string placeError;  // capture: the file could not be put in place
};

// Runs the started transfer to its end. Answers the signal that ended it, or 0.
int DrivePlainRun(PlainRun &run, Progress &progress);

// The text of a code of the plain-text engine, of the port service, or of
// the block engine (a cancel ends a run with BLK_ERR_ABORTED).
std::string PlainStatusText(int16_t code);
// "TEXT (CODE)".
std::string PlainStatus(int16_t code);

// Why the run ended, in words ("the line fell silent for 10 s").
std::string PlainEndText(const PlainRun &run);

}  // namespace xfer

#endif
