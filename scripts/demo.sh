#!/usr/bin/env bash
# The demo from a fresh clone: installs what the program needs (no test
# tools, no service), builds the program and its libraries alone, then runs
# `xfer demo` with the options given (`xfer demo --help` lists them).
# One line a stage; a failed stage shows its log in full.
#   demo.sh [XFER_DEMO_OPTION...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
stage setup bash scripts/setup.sh demo
stage_after setup build bash scripts/build.sh -DXFER_BUILD_TESTS=OFF -DXFER_BUILD_BENCH=OFF
stages_passed || exit 1
exec ./build/xfer/xfer demo "$@"
