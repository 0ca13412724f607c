// The simulated null-modem cable behind "sim://NAME?options": two ports
// opened with the same NAME are its two ends. Each direction carries the
// bytes on the wire with their arrival ticks, runs at the sending end's
// rate (10 bits a byte) and has its own seeded fault generator. Everything
// runs on the service's clock in microseconds, with the line's free time
// kept exact in fractions of a microsecond, so a byte's time on the wire is
// not rounded to whole ticks; on the simulated clock a transfer is exact
// and repeatable.
#ifndef PORTSVC_SIM_CABLE_END_H
#define PORTSVC_SIM_CABLE_END_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "fault_generator.h"
#include "line_backend.h"
#include "portsvc.h"

namespace portsvc {

struct WireByte {
  uint8_t byte;
  uint64_t start;    // microsecond (microsNow) at which its transmission starts
  uint64_t arrival;  // microsecond from which the far end may read it
};

// One direction of a cable: what end `side` sends. Every byte the port
// hands over is scheduled at once, each starting when the line is free, so
// the far end finds it on time whichever end the host calls; the bytes
// whose transmission has not started yet are still the port's to count
// and to clear.
struct CableDirection {
  int32_t baud = 0;      // 0: no rate limit
  uint32_t latency = 0;  // ms from end of transmission to arrival
  FaultGenerator faults;
  PortSimStats stats{};
  std::deque<WireByte> wire;
  // The line is free again at freeUs + freeFraction / baud microseconds.
  uint64_t freeUs = 0;
  uint64_t freeFraction = 0;
  // A fault cut the line as byte number `cut=N` would start: the cut takes
  // effect at that microsecond. UINT64_MAX: none pending.
  uint64_t cutAt = UINT64_MAX;
};

struct Cable {
  std::string name;
  CableDirection direction[2];
  bool opened[2] = {false, false};
  bool closed[2] = {false, false};
  bool ready[2] = {true, true};
  bool cut = false;
};

class SimCableEnd final : public LineBackend {
 public:
  SimCableEnd(std::shared_ptr<Cable> cable, int side) : cable_(std::move(cable)), side_(side) {}

  int32_t readSome(uint8_t *buffer, int32_t max, LineError &error) override;
  int32_t writeSome(const uint8_t *buffer, int32_t count, LineError &error) override;
  bool sendReady() override { return cable_->ready[side_]; }
  uint64_t usUntilEvent(uint64_t nowUs) override;
  bool onTickClock() const override { return true; }
  void close() override;

  // Puts every byte of pending onto the wire at the line rate, however far
  // ahead that reaches; used when the port closes with bytes still queued.
  bool takeRestAtClose(const uint8_t *pending, size_t count) override;

  // The bytes scheduled whose transmission has not started by now.
  size_t unsentInLine() override;

  // The port dropped what it had not yet written: the bytes not started
  // leave the wire, and the line falls idle when its current byte ends.
  void transmitQueueCleared() override;

  PortSimStats stats() const;
  void setReady(bool ready) { cable_->ready[side_] = ready; }
  // New faults for what this end sends ("flip=0.01&at=300:drop..."), in
  // place of all it had: false, changing nothing, for a text with other
  // options.
  bool setFaults(const std::string &faultOptions);
  void cut();

 private:
  CableDirection &outgoing() { return cable_->direction[side_]; }
  CableDirection &incoming() { return cable_->direction[1 - side_]; }
  // One byte onto the wire, its transmission starting at the line's free
  // time (at baud 0: arriving latency after nowUs); answers false when the
  // byte cut the line (now, or at its start).
  bool transmit(uint8_t byte, uint64_t nowUs);
  // Puts the cut into effect once its time has come; answers whether the
  // line is cut.
  bool cutDue(uint64_t nowUs);
  // Schedules count bytes; answers how many were taken, or a negative code.
  int32_t schedule(const uint8_t *bytes, size_t count);

  std::shared_ptr<Cable> cable_;
  int side_;
  bool closed_ = false;
};

}  // namespace portsvc

#endif
