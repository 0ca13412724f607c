/*
 * Turns each byte sent into the bytes that arrive, or into a cut line. A byte meets the cut limit
 * first, then the scripted faults for its position, then the random ones, and the result is
 * assembled last. Position, script cursor, burst remainder and random state carry over between
 * calls, so bytes must pass in sending order.
 */
#include "fault_generator.h"

#include <algorithm>

namespace portsvc {

uint64_t Prng::next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The seed is read from options_, which is declared before prng_ and so already holds the moved
// value. Adding 1 keeps direction 0 from cancelling the multiplier.
FaultGenerator::FaultGenerator(FaultOptions options, unsigned direction)
    : options_(std::move(options)),
      prng_(options_.seed ^ (0xd1b54a32d192ed03ULL * (direction + 1))) {
  std::stable_sort(options_.script.begin(), options_.script.end(),
                   [](const ScriptedFault &a, const ScriptedFault &b) { return a.at < b.at; });
}

void FaultGenerator::replaceFaults(const FaultOptions &faults) {
  const uint64_t seed = options_.seed;
  options_ = faults;
  options_.seed = seed;
  // A stable sort keeps faults for the same byte in the order given, which decides the order of
  // inserts and what runs before a cut.
  std::stable_sort(options_.script.begin(), options_.script.end(),
                   [](const ScriptedFault &a, const ScriptedFault &b) { return a.at < b.at; });
  // Rewinding is enough: applyScripted skips entries that lie before the current byte.
  nextScripted_ = 0;
  burstLeft_ = 0;
}

// What the faults do to one byte before it is delivered.
struct FaultGenerator::ByteFaults {
  uint8_t byte;
  bool drop = false;
  bool dup = false;
  bool cut = false;
  uint8_t inserts[FaultOutcome::maxBytes] = {};
  size_t insertCount = 0;

  // Inserted bytes leave room for the byte itself and its duplicate.
  void insert(uint8_t b) {
    // At most 6 inserts fit: 6 + the byte + its duplicate = 8.
    if (insertCount + 2 < FaultOutcome::maxBytes) inserts[insertCount++] = b;
  }
};

void FaultGenerator::applyScripted(uint64_t index, ByteFaults &faults, PortSimStats &stats) {
  while (nextScripted_ < options_.script.size() && options_.script[nextScripted_].at < index)
    ++nextScripted_;
  for (; nextScripted_ < options_.script.size() && options_.script[nextScripted_].at == index;
       ++nextScripted_) {
    const ScriptedFault &f = options_.script[nextScripted_];
    switch (f.kind) {
      case FaultKind::Flip:
        faults.byte ^= f.value;
        ++stats.flipped;
        break;
      case FaultKind::Drop:
        faults.drop = true;
        break;
      case FaultKind::Dup:
        faults.dup = true;
        break;
      case FaultKind::Insert:
        faults.insert(f.value);
        break;
      case FaultKind::Cut:
        faults.cut = true;
        return;
    }
  }
}

// Each rate in use draws once per byte, in a fixed order, so a seed
// replays the same faults.
void FaultGenerator::applyRandom(ByteFaults &faults, PortSimStats &stats) {
  if (burstLeft_ > 0) {
    --burstLeft_;
    faults.byte = prng_.byte();
    ++stats.noise;
  } else if (options_.burst > 0 && prng_.unit() < options_.burst) {
    // The starting byte counts too: a length of 8 leaves 7 for later calls.
    burstLeft_ = options_.burstLen - 1;
    faults.byte = prng_.byte();
    ++stats.noise;
  }
  if (options_.drop > 0 && prng_.unit() < options_.drop) faults.drop = true;
  if (options_.flip > 0 && prng_.unit() < options_.flip) {
    faults.byte ^= static_cast<uint8_t>(1u << (prng_.next() % 8));
    ++stats.flipped;
  }
  if (options_.dup > 0 && prng_.unit() < options_.dup) faults.dup = true;
  if (options_.insert > 0 && prng_.unit() < options_.insert &&
      faults.insertCount + 2 < FaultOutcome::maxBytes) {
    faults.insert(prng_.byte());
  }
}

FaultOutcome FaultGenerator::apply(uint8_t byte, PortSimStats &stats) {
  FaultOutcome out;
  const uint64_t index = index_;
  // With cutAt 3, bytes 0 to 2 pass. A cut returns before index_ advances, so later calls are cut
  // as well until the faults are replaced.
  if (options_.cutAt >= 0 && index >= static_cast<uint64_t>(options_.cutAt)) {
    out.cut = true;
    return out;
  }
  ByteFaults faults{byte};
  applyScripted(index, faults, stats);
  if (faults.cut) {
    out.cut = true;
    return out;
  }
  ++index_;
  applyRandom(faults, stats);

  // A dropped byte takes its duplicate and inserts with it, and those are not counted.
  if (faults.drop) {
    ++stats.dropped;
    return out;
  }
  out.add(faults.byte);
  if (faults.dup) {
    out.add(faults.byte);
    ++stats.duplicated;
  }
  for (size_t i = 0; i < faults.insertCount; ++i) out.add(faults.inserts[i]);
  stats.inserted += static_cast<uint32_t>(faults.insertCount);
  return out;
}

}  // namespace portsvc
