#include "fault_generator.h"

#include <algorithm>

namespace portsvc {

uint64_t Prng::next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

FaultGenerator::FaultGenerator(FaultOptions options, unsigned direction)
    : options_(std::move(options)),
      prng_(options_.seed ^ (0xd1b54a32d192ed03ULL * (direction + 1))) {
  std::stable_sort(options_.script.begin(), options_.script.end(),
                   [](const ScriptedFault &a, const ScriptedFault &b) { return a.at < b.at; });
}

FaultOutcome FaultGenerator::apply(uint8_t byte, PortSimStats &stats) {
  FaultOutcome out;
  const uint64_t index = index_;
  if (options_.cutAt >= 0 && index >= static_cast<uint64_t>(options_.cutAt)) {
    out.cut = true;
    return out;
  }

  bool drop = false, dup = false;
  uint8_t inserts[FaultOutcome::maxBytes];
  size_t insertCount = 0;
  while (nextScripted_ < options_.script.size() && options_.script[nextScripted_].at < index)
    ++nextScripted_;
  for (; nextScripted_ < options_.script.size() && options_.script[nextScripted_].at == index;
       ++nextScripted_) {
    const ScriptedFault &f = options_.script[nextScripted_];
    switch (f.kind) {
      case FaultKind::Flip:
        byte ^= f.value;
        ++stats.flipped;
        break;
      case FaultKind::Drop:
        drop = true;
        break;
      case FaultKind::Dup:
        dup = true;
        break;
      case FaultKind::Insert:
        if (insertCount + 2 < FaultOutcome::maxBytes) inserts[insertCount++] = f.value;
        break;
      case FaultKind::Cut:
        out.cut = true;
        return out;
    }
  }
  ++index_;

  // Random faults: each rate in use draws once per byte, in a fixed order.
  if (burstLeft_ > 0) {
    --burstLeft_;
    byte = prng_.byte();
    ++stats.noise;
  } else if (options_.burst > 0 && prng_.unit() < options_.burst) {
    burstLeft_ = options_.burstLen - 1;
    byte = prng_.byte();
    ++stats.noise;
  }
  if (options_.drop > 0 && prng_.unit() < options_.drop) drop = true;
  if (options_.flip > 0 && prng_.unit() < options_.flip) {
    byte ^= static_cast<uint8_t>(1u << (prng_.next() % 8));
    ++stats.flipped;
  }
  if (options_.dup > 0 && prng_.unit() < options_.dup) dup = true;
  if (options_.insert > 0 && prng_.unit() < options_.insert &&
      insertCount + 2 < FaultOutcome::maxBytes) {
    inserts[insertCount++] = prng_.byte();
  }

  if (drop) {
    ++stats.dropped;
    return out;
  }
  out.add(byte);
  if (dup) {
    out.add(byte);
    ++stats.duplicated;
  }
  for (size_t i = 0; i < insertCount; ++i) out.add(inserts[i]);
  stats.inserted += static_cast<uint32_t>(insertCount);
  return out;
}

}  // namespace portsvc
