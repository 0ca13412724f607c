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
  explicit SeededRng(uint64_t seed)
      : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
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
  uint64_t state_;
};

}  // namespace xfer_test

#endif
