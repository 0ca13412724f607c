// The simulated line of a fuzz run: cables between ports on the simulated
// clock, and the helpers that move bytes and read the engines' logs.
#ifndef XFER_FUZZ_FUZZ_LINE_H
#define XFER_FUZZ_FUZZ_LINE_H

#include <blkxfer.h>
#include <portsvc.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_scratch.h"

namespace fuzz {

// Opens ports a and b as the two ends of a fresh sim:// cable; options
// (without the '?') apply to what each end sends.
inline void OpenCable(int16_t a, int16_t b, const std::string &optionsA,
                      const std::string &optionsB, int32_t baud) {
  static unsigned serial = 0;
  const std::string name =
      "sim://fuzz" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  const std::string qa = optionsA.empty() ? "" : "?" + optionsA;
  const std::string qb = optionsB.empty() ? "" : "?" + optionsB;
  if (PortOpen(a, (name + qa).c_str(), baud) != PORT_OK ||
      PortOpen(b, (name + qb).c_str(), baud) != PORT_OK)
    Fail("cannot open the cable " + name + qa + " / " + qb);
}

// Lets each port move what it can between its queues and the cable.
inline void Pump(std::initializer_list<int16_t> ports) {
  for (int16_t p : ports) PortTxCount(p);
}

// Appends every byte waiting at port to into.
inline void TakeAll(int16_t port, std::vector<uint8_t> &into) {
  uint8_t buf[512];
  for (;;) {
    const int16_t n = PortReadBlock(port, buf, sizeof buf);
    if (n <= 0) return;
    into.insert(into.end(), buf, buf + n);
  }
}

// Hands bytes to port (which takes them all while its line is up).
inline void SendAll(int16_t port, const std::vector<uint8_t> &bytes) {
  if (!bytes.empty()) PortWriteBlock(port, bytes.data(), static_cast<int16_t>(bytes.size()));
}

// Calls seen(line) for every line waiting in the block engine's log of
// port, oldest first.
template <class Seen>
void DrainLog(int16_t port, Seen seen) {
  char line[96];
  while (BLKGETMESSAGE(port, line, sizeof line) == 1) seen(line);
}

// The block engine's library-wide settings, all set at the start of every
// run so that one input replays alike whatever ran before it.
struct BlockSettings {
  int16_t waitFactor = 4, padChar = 0x1A, startupSeconds = 60, timeUnit = 1000;
  int16_t maxBurst = 1023, burstSleep = 0, debug = 0;
  void Apply() const {
    BLKSETPARAMETER(0, BLK_SET_WAIT_FACTOR, waitFactor);
    BLKSETPARAMETER(0, BLK_SET_PAD_CHAR, padChar);
    BLKSETPARAMETER(0, BLK_SET_STARTUP_TIMEOUT, startupSeconds);
    BLKSETPARAMETER(0, BLK_SET_TIME_UNIT, timeUnit);
    BLKSETPARAMETER(0, BLK_SET_MAX_BURST, maxBurst);
    BLKSETPARAMETER(0, BLK_SET_BURST_SLEEP, burstSleep);
    BLKDEBUG(debug);
  }
};

// Whether code is one that any block transfer, either way, documents as
// its end: success, the peer's cancel, the limits of retries and time, the
// host's abort, and a port that fails when the cable was cut. Each target
// adds the codes of its own role.
inline bool BlockEndDocumented(int32_t code, bool cut) {
  return code == BLK_OK || code == BLK_ERR_CANCELLED || code == BLK_ERR_OUT_OF_SYNC ||
         code == BLK_ERR_RETRY_LIMIT || code == BLK_ERR_TIMED_OUT || code == BLK_ERR_ABORTED ||
         (cut && code == PORT_ERR_HARDWARE);
}

// Whether a block engine's transfer has ended, by what BLKDRIVER answered.
inline bool BlockEnded(int16_t answer) {
  return answer == BLK_STATE_IDLE || answer == BLK_ERR_TIMED_OUT;
}

}  // namespace fuzz

#endif
