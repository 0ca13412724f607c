#!/usr/bin/env bash
# Configures build/ the one way the demo and the suite share, so the suite
# reuses what the demo built, and builds it. The options given (which parts
# to build) change no compiler flag.
#   build.sh [CMAKE_OPTION...]   e.g. -DXFER_BUILD_TESTS=OFF
#   XFER_WERROR=0  build without -Werror -Wshadow -Wconversion
#   XFER_JOBS=N    parallel jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXFER_WERROR="${XFER_WERROR:-ON}" "$@"
cmake --build build -j"${XFER_JOBS:-$(nproc)}"
