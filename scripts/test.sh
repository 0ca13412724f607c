#!/usr/bin/env bash
# Sets up, builds and runs the whole suite, then runs it again under
# AddressSanitizer and UndefinedBehaviorSanitizer. XFER_JOBS limits the
# parallel build and test jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${XFER_JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DXFER_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
