#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a bounded
# time, starting from its seed corpus fuzz/corpus/<target>/ (which is only
# read). Fails when any target reports a finding: a crash, a sanitizer
# report, a leak, an input that runs too long, or a broken rule of the
# target's own (fuzz_scratch.h Fail). The inputs that caused them are left in
# build-fuzz/findings/<target>/; replay one with
#   build-fuzz/fuzz/fuzz_<target> FILE
# and, once it is understood, keep it as a regression input by copying it
# into fuzz/corpus/<target>/ under the SHA-1 of its bytes.
#
#   XFER_FUZZ_SECONDS  run time of each target (default 50)
#   XFER_FUZZ_TARGETS  the targets to run (default: all)
#   XFER_JOBS          targets run at once (default: processors)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${XFER_FUZZ_SECONDS:-50}
targets=${XFER_FUZZ_TARGETS:-"receiver sender pair plain api zm_receiver zm_sender"}
jobs=${XFER_JOBS:-$(nproc)}
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DXFER_FUZZ=ON -DXFER_BUILD_TESTS=OFF -DXFER_BUILD_HOST=OFF \
  >/dev/null
binaries=()
for t in $targets; do binaries+=("fuzz_$t"); done
cmake --build "$build" -j"$jobs" --target "${binaries[@]}"

runs="$build/fuzz-runs"
findings="$build/findings"
rm -rf "$runs"
mkdir -p "$runs" "$findings"
run_one() {
  local t=$1 dir="$runs/$1"
  mkdir -p "$dir/corpus" "$dir/tmp" "$findings/$t"
  # The scratch folders of the target go under its own TMPDIR; paths are
  # absolute because the target works in a folder of its own.
  TMPDIR="$PWD/$dir/tmp" ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -timeout=60 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$PWD/$findings/$t/" \
    "$PWD/$dir/corpus" "$PWD/fuzz/corpus/$t" >"$dir/log" 2>&1
}

pids=()
names=()
failed=()
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz $name: $(grep -E '^(#[0-9]+ +DONE|Done [0-9]+ runs)' "$runs/$name/log" | tail -1)"
  else
    failed+=("$name")
    echo "fuzz $name: FINDING"
    grep -E 'fuzz finding|ERROR:|SUMMARY:|Test unit written' "$runs/$name/log" | head -20
  fi
}
for t in $targets; do
  while ((${#pids[@]} >= jobs)); do wait_one; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
while ((${#pids[@]})); do wait_one; done

count=$(wc -w <<<"$targets")
if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]} (inputs in $findings/, logs in $runs/)" >&2
  echo "fuzz: $((count - ${#failed[@]})) passed, ${#failed[@]} failed"
  exit 1
fi
echo "fuzz: ${seconds} s each, no finding"
echo "fuzz: $count passed, 0 failed"
