#!/usr/bin/env bash
# The whole suite, as CI runs it: sets up, checks the layout and that no
# state, code, query or setting stands as a bare number, builds with
# warnings as errors (in build/, as the demo does, so what the demo built
# is reused), runs clang-tidy and the suite, builds and runs the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs the fuzz
# targets for a bounded time (fuzz/run.sh). Every stage runs even when an
# earlier one failed (a stage that needs a failed build is skipped); the end
# is a table of stages, results and times, and exit status 1 if any failed.
# One line a stage; a failed stage shows its log in full; logs in build-logs/.
#   XFER_JOBS=N         parallel build, check and test jobs (default: all processors)
#   XFER_WERROR=0       build without -Werror -Wshadow -Wconversion
#   XFER_LINT=0         skip the layout, bare-number and clang-tidy checks
#   XFER_REQUIRE_PEERS  1 (the default here): a missing protocol peer fails
#                       its tests instead of skipping them; 0 lets them skip
#   XFER_FUZZ_BUDGET    fuzzing seconds shared by all targets (fuzz/run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
jobs=${XFER_JOBS:-$(nproc)}
export XFER_JOBS=$jobs
export XFER_REQUIRE_PEERS=${XFER_REQUIRE_PEERS:-1}
# Tests that drive outside programs (real peers, QEMU, Python suites) or
# take long. The sanitizer pass leaves them out: they add no engine path
# that the unit, simulation and fuzz tests miss there, at many times the cost.
outside_labels='^(peer|qemu|python|slow)$'

suite() {
  ctest --test-dir "$1" --output-on-failure -j"$jobs" "${@:2}"
}
sanitizer_build() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DXFER_SANITIZE=ON -DXFER_BUILD_BENCH=OFF &&
    cmake --build build-asan -j"$jobs"
}
sanitizer_suite() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite build-asan -LE "$outside_labels"
}

echo "test.sh: $jobs jobs; each stage's log in $log_dir/"
stage setup bash scripts/setup.sh test
if [[ ${XFER_LINT:-1} != 0 ]]; then
  stage layout bash scripts/check_format.sh
  stage bare-numbers bash scripts/bare_numbers.sh
fi
stage build bash scripts/build.sh -DXFER_BUILD_TESTS=ON -DXFER_BUILD_BENCH=ON
if [[ ${XFER_LINT:-1} != 0 ]]; then
  stage_after build clang-tidy bash scripts/check_tidy.sh build "$jobs"
fi
stage_after build suite suite build
stage_summary suite 'tests passed, '
stage sanitizer-build sanitizer_build
stage_after sanitizer-build sanitizer-suite sanitizer_suite
stage_summary sanitizer-suite 'tests passed, '
stage fuzz bash fuzz/run.sh
stage_summary fuzz '^fuzz '

stages_table
