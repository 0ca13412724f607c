#!/usr/bin/env bash
# Sets up, checks the layout and that no state, code, query or setting
# stands as a bare number, builds with warnings as errors, runs clang-tidy
# and the whole suite, then runs the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer (without the tests labelled peer, whose
# time is the peers' and the line's), then runs every fuzz target for a bounded time
# (fuzz/run.sh).
#   XFER_JOBS=N         parallel build, check and test jobs (default: all processors)
#   XFER_WERROR=0       build without -Werror -Wshadow -Wconversion
#   XFER_LINT=0         skip the layout, bare-number and clang-tidy checks
#   XFER_REQUIRE_PEERS  1 (the default here): a missing protocol peer fails
#                       its tests instead of skipping them; 0 lets them skip
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${XFER_JOBS:-$(nproc)}
export XFER_REQUIRE_PEERS=${XFER_REQUIRE_PEERS:-1}

if [[ ${XFER_LINT:-1} != 0 ]]; then
  bash scripts/check_format.sh
  bash scripts/bare_numbers.sh
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXFER_WERROR="${XFER_WERROR:-ON}" >/dev/null
cmake --build build -j"$jobs"
if [[ ${XFER_LINT:-1} != 0 ]]; then
  bash scripts/check_tidy.sh build "$jobs"
fi
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DXFER_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE peer

bash fuzz/run.sh
