// Side-by-side benchmarks, with the ratios printed at the end of the run:
//
// - CRC-16 over one 1024-byte block: the engine's table (blk::CrcUpdate)
//   against a plain bit-by-bit loop.
// - A whole 1 MiB XMODEM-1K transfer between our sender and our receiver on
//   a simulated cable without a rate limit, on the simulated clock, with
//   MaxBurst 1024 (one burst per block) against MaxBurst 64. Counters: bytes
//   per second of the transfer and driver calls per block on each side.
//
//   cmake --build build --target xfer_bench && ./build/bench/xfer_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "blkxfer.h"
#include "block_format.h"
#include "port_control.h"
#include "portsvc.h"
#include "reference_wire.h"  // the CRC-16 one bit at a time, without a table

namespace {

constexpr int16_t kRx = 0;
constexpr int16_t kTx = 1;
constexpr size_t kBlock = 1024;
constexpr size_t kFileSize = 1 << 20;  // 1 MiB: 1024 blocks of 1024 bytes

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 2463534242u;
  for (auto &b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

template <uint16_t (*Update)(uint16_t, uint8_t)>
void Crc16Block(benchmark::State &state) {
  blk::BuildCrcTable();
  const std::vector<uint8_t> block = Pattern(kBlock);
  for (auto _ : state) {
    uint16_t crc = 0;
    for (uint8_t b : block) crc = Update(crc, b);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}

// The block engine's own fold of a whole block (eight bytes a step).
void Crc16Sliced(benchmark::State &state) {
  blk::BuildCrcTable();
  const std::vector<uint8_t> block = Pattern(kBlock);
  for (auto _ : state) {
    uint16_t crc = blk::FoldCheck(0, 'C', block.data(), static_cast<int32_t>(block.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlock));
}

// The folder with the file to send and the received copy, for the run.
struct Workspace {
  std::filesystem::path dir;
  std::string source;

  Workspace() {
    char templ[] = "/tmp/xfer-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return;
    dir = templ;
    source = (dir / "source.bin").string();
    const std::vector<uint8_t> data = Pattern(kFileSize);
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  ~Workspace() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Workspace &Files() {
  static Workspace w;
  return w;
}

void Xmodem1KTransfer(benchmark::State &state, int32_t maxBurst) {
  Workspace &w = Files();
  if (w.dir.empty() || BLKACQUIRE(0, 1) != 0 || BLKSETDIRECTORY(kRx, w.dir.c_str()) != 0) {
    state.SkipWithError("cannot set up the transfer");
    return;
  }
  blk::g_settings = blk::Settings{};
  blk::g_settings.MaxBurst = maxBurst;  // 1024, the load value, is not settable through the API
  static int cable = 0;
  double txCalls = 0, rxCalls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PortClockSimulate(1000);
    const std::string name =
        "sim://bench" + std::to_string(::getpid()) + "_" + std::to_string(++cable);
    const bool opened = PortOpen(kRx, name.c_str(), 0) == 0 && PortOpen(kTx, name.c_str(), 0) == 0;
    BLKSTARTRX(kRx, "received.bin", 'C', 0);
    BLKSTARTTX(kTx, w.source.c_str(), 1, 0);
    state.ResumeTiming();

    // The host's loop: each side's driver once, then one simulated
    // millisecond, until both have ended.
    bool txBusy = opened, rxBusy = opened;
    while (txBusy || rxBusy) {
      if (txBusy) txBusy = BLKDRIVER(kTx) > 0;
      if (rxBusy) rxBusy = BLKDRIVER(kRx) > 0;
      PortClockAdvance(1);
    }

    state.PauseTiming();
    const bool ok = opened && BLKGETPARAMETER(kTx, BLK_QUERY_LAST_CODE) == 0 &&
                    BLKGETPARAMETER(kRx, BLK_QUERY_LAST_CODE) == 0 &&
                    std::filesystem::file_size(w.dir / "received.bin") == kFileSize;
    txCalls += BLKGETPARAMETER(kTx, BLK_QUERY_DRIVER_CALLS);
    rxCalls += BLKGETPARAMETER(kRx, BLK_QUERY_DRIVER_CALLS);
    PortClose(kRx);
    PortClose(kTx);
    PortClockReal();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  const double blocks = static_cast<double>(state.iterations()) * (kFileSize / kBlock);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFileSize));
  state.counters["tx_calls_per_block"] = txCalls / blocks;
  state.counters["rx_calls_per_block"] = rxCalls / blocks;
  blk::g_settings = blk::Settings{};
  BLKRELEASE();
}

// The console report, then the ratios of the pairs. With repetitions each
// figure is the median of the repetitions (the aggregate Google Benchmark
// computes); a single run stands for itself.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!median && r.run_type != Run::RT_Iteration) continue;
      Result &out = results_[r.run_name.str()];
      if (out.fromMedian && !median) continue;  // the median, once there, wins
      out.fromMedian = median;
      out.time = r.GetAdjustedRealTime();
      for (const auto &[key, counter] : r.counters) out.counters[key] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSide by side (medians of the repetitions):\n");
    Ratio("CRC-16 of a 1024-byte block, bit by bit / table", "crc16/bitwise", "crc16/table");
    Ratio("CRC-16 of a 1024-byte block, table / sliced", "crc16/table", "crc16/sliced");
    Ratio("1 MiB XMODEM-1K, MaxBurst 64 / MaxBurst 1024", "xmodem1k_1MiB/maxburst_64",
          "xmodem1k_1MiB/maxburst_1024");
    for (const char *name : {"xmodem1k_1MiB/maxburst_1024", "xmodem1k_1MiB/maxburst_64"}) {
      auto it = results_.find(name);
      if (it == results_.end()) continue;
      std::printf("  %s: %.1f MB/s, driver calls per block: sender %.2f, receiver %.2f\n", name,
                  it->second.counters["bytes_per_second"] / 1e6,
                  it->second.counters["tx_calls_per_block"],
                  it->second.counters["rx_calls_per_block"]);
    }
  }

 private:
  struct Result {
    bool fromMedian = false;
    double time = 0;
    std::map<std::string, double> counters;
  };

  void Ratio(const char *what, const std::string &slow, const std::string &fast) {
    auto s = results_.find(slow), f = results_.find(fast);
    if (s == results_.end() || f == results_.end() || f->second.time <= 0) return;
    std::printf("  %s: %.2fx the time\n", what, s->second.time / f->second.time);
  }

  std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("crc16/table", Crc16Block<blk::CrcUpdate>);
  benchmark::RegisterBenchmark("crc16/bitwise", Crc16Block<refpeer::Crc16Update>);
  benchmark::RegisterBenchmark("crc16/sliced", Crc16Sliced);
  benchmark::RegisterBenchmark("xmodem1k_1MiB/maxburst_1024", Xmodem1KTransfer, 1024)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("xmodem1k_1MiB/maxburst_64", Xmodem1KTransfer, 64)
      ->Unit(benchmark::kMillisecond);
  // Five repetitions unless the command line says otherwise, so that the
  // ratios compare medians rather than one noisy run.
  std::vector<char *> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i)
    repetitionsGiven =
        repetitionsGiven || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  static char defaultRepetitions[] = "--benchmark_repetitions=5";
  if (!repetitionsGiven) args.push_back(defaultRepetitions);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
