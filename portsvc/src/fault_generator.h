// Seeded faults for one direction of the simulated cable. Every byte that
// goes onto the wire passes through apply() once, in order, so the same
// options and seed give the same faults however the host calls.
#ifndef PORTSVC_FAULT_GENERATOR_H
#define PORTSVC_FAULT_GENERATOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "portsvc.h"

namespace portsvc {

// A small deterministic generator (splitmix64): no global state.
class Prng {
 public:
  explicit Prng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }

 private:
  uint64_t state_;
};

enum class FaultKind { Flip, Drop, Dup, Insert, Cut };

// A fault at byte number `at` (0-based) of a direction. value: the bit mask
// a flip XORs in, or the byte an insert adds.
struct ScriptedFault {
  uint32_t at = 0;
  FaultKind kind = FaultKind::Flip;
  uint8_t value = 0;
};

struct FaultOptions {
  uint64_t seed = 1;
  double flip = 0, drop = 0, dup = 0, insert = 0, burst = 0;
  uint32_t burstLen = 8;
  int64_t cutAt = -1;  // cut once this many bytes were sent; -1: never
  std::vector<ScriptedFault> script;

  bool any() const {
    return flip > 0 || drop > 0 || dup > 0 || insert > 0 || burst > 0 || cutAt >= 0 ||
           !script.empty();
  }
};

// What one sent byte became: up to maxBytes bytes to deliver (none when it
// was dropped), or a cut line.
struct FaultOutcome {
  static constexpr size_t maxBytes = 8;
  uint8_t bytes[maxBytes] = {};
  size_t count = 0;
  bool cut = false;
  void add(uint8_t b) {
    if (count < maxBytes) bytes[count++] = b;
  }
};

class FaultGenerator {
 public:
  FaultGenerator() : FaultGenerator(FaultOptions{}, 0) {}
  // direction tells the two directions of one cable apart, so that equal
  // seeds on both ends still give independent streams.
  FaultGenerator(FaultOptions options, unsigned direction);

  // Passes byte number index() through the faults and counts what was
  // injected in stats.
  FaultOutcome apply(uint8_t byte, PortSimStats &stats);
  uint64_t index() const { return index_; }

  // Takes the rates, the burst length, the cut and the scripted faults of
  // faults for the bytes to come (scripted faults and the cut still count
  // bytes from the first of the direction), keeping the seed's draws and
  // the byte count; a burst under way ends.
  void replaceFaults(const FaultOptions &faults);

 private:
  struct ByteFaults;
  // The scripted faults at byte number index; sets cut for a scripted cut.
  void applyScripted(uint64_t index, ByteFaults &faults, PortSimStats &stats);
  // The random faults that the rates draw for one byte.
  void applyRandom(ByteFaults &faults, PortSimStats &stats);

  FaultOptions options_;
  Prng prng_;
  uint64_t index_ = 0;
  size_t nextScripted_ = 0;
  uint32_t burstLeft_ = 0;
};

}  // namespace portsvc

#endif
