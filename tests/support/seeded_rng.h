// SplitMix64: the one source of every choice in a seeded simulation, the
// same on every platform, so a seed replays its whole scenario.
#ifndef XFER_TESTS_SUPPORT_SEEDED_RNG_H
#define XFER_TESTS_SUPPORT_SEEDED_RNG_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace xfer_test {

class SeededRng {
 public:
  // The seed is scrambled into the starting state, so that seeds next to
  // each other give streams with nothing in common. (A state that is the
  // seed times the step would make seed n + 1's stream seed n's without its
  // first value.)
  explicit SeededRng(uint64_t seed) : state_(Scramble(seed + 0x632BE59BD9B4E019ull)) {}

  // The stream of a seed as it was before seeds were scrambled: seed n + 1
  // then repeated seed n's stream one value on. Only for replaying the
  // scenarios that were found with it.
  static SeededRng Unscrambled(uint64_t seed) {
    SeededRng r(0);
    r.state_ = seed * kStep + 0x632BE59BD9B4E019ull;
    return r;
  }

  uint64_t Next() { return Scramble(state_ += kStep); }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool Chance(double p) { return Unit() < p; }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  // Log-uniform between lo and hi.
  double LogUniform(double lo, double hi) { return lo * std::pow(hi / lo, Unit()); }
  template <class T, size_t N>
  T Pick(const T (&values)[N]) {
    return values[Below(N)];
  }

 private:
  static constexpr uint64_t kStep = 0x9E3779B97F4A7C15ull;

  static uint64_t Scramble(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  uint64_t state_;
};

}  // namespace xfer_test

#endif
