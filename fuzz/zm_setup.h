// What both ZMODEM fuzz targets do around the engine: a cable on the
// simulated clock with the engine on one end and its waits set, the
// driving of the engine a millisecond at a time, and the end of a run once
// the line falls silent.
#ifndef XFER_FUZZ_ZM_SETUP_H
#define XFER_FUZZ_ZM_SETUP_H

#include <portsvc.h>
#include <zmxfer.h>

#include <cstdint>
#include <string>

#include "fuzz_scratch.h"

namespace zmfuzz {

constexpr int16_t kEngine = 0;
constexpr int16_t kHarness = 1;

// The engine's waits in every run.
struct Waits {
  uint32_t timeoutMs, startupMs;
  int retries;
};

// Whether code is one that a ZMODEM transfer either way documents as its
// end: success, the limits of time and retries, the peer's cancel, a file
// cut short, a refused command, a failure the far end reports, a file that
// cannot be read. Each target adds the codes of its own role.
inline bool EndDocumented(int64_t code) {
  return code == ZM_OK || code == ZM_ERR_TIMED_OUT || code == ZM_ERR_RETRY_LIMIT ||
         code == ZM_ERR_CANCELLED || code == ZM_ERR_FILE_SHORT || code == ZM_ERR_COMMAND_REFUSED ||
         code == ZM_ERR_REMOTE_FILE || code == ZM_ERR_DISK_READ;
}

// Opens the two ends of the cable named cable on the simulated clock and
// gives the engine its port, with its waits set.
inline void OpenEngine(const char *cable, const Waits &waits) {
  PortClockSimulate(1000);
  if (PortOpen(kEngine, cable, 0) != 0 || PortOpen(kHarness, cable, 0) != 0)
    fuzz::Fail("cannot open the cable");
  ZMACQUIRE(kEngine, kEngine);
  ZMSETPARAMETER(kEngine, ZM_SET_TIMEOUT, waits.timeoutMs);
  ZMSETPARAMETER(kEngine, ZM_SET_RETRIES, waits.retries);
  ZMSETPARAMETER(kEngine, ZM_SET_STARTUP, waits.startupMs);
}

// Moves the clock ms forward a millisecond at a time, driving the engine:
// take() reads what it put on the line; its events and message lines are
// drained. Stops once the engine is idle.
template <class Take>
void Drive(uint32_t ms, Take take) {
  for (uint32_t i = 0; i <= ms; ++i) {
    ZMDRIVER(kEngine);
    take();
    ZMEvent e;
    while (ZMGETEVENT(kEngine, &e) == 1) {
    }
    char line[81];
    while (ZMGETMESSAGE(kEngine, line, sizeof line) == 1) {
    }
    if (ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) == ZM_ROLE_IDLE) return;
    PortClockAdvance(1);
  }
}

// The line falls silent: the transfer (what: "receive", "send") must end
// within quietMs, with a code documented() accepts. Then the engine lets
// go, both ends close and the real clock is back. Answers the code.
template <class Take, class Documented>
int64_t EndAfterSilence(uint32_t quietMs, const std::string &what, Take take,
                        Documented documented) {
  Drive(quietMs, take);
  if (ZMGETPARAMETER(kEngine, ZM_QUERY_ROLE) != ZM_ROLE_IDLE)
    fuzz::Fail("the " + what + " did not end after the line fell silent");
  const int64_t code = ZMGETPARAMETER(kEngine, ZM_QUERY_LAST_CODE);
  if (!documented(code)) fuzz::Fail("undocumented code " + std::to_string(code));
  ZMRELEASE();
  PortClose(kEngine);
  PortClose(kHarness);
  PortClockReal();
  return code;
}

}  // namespace zmfuzz

#endif
