#!/usr/bin/env bash
# Checks that every tracked C and C++ source is laid out as .clang-format
# says (clang-format -i FILE fixes one).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp')
clang-format --dry-run -Werror "${files[@]}"
echo "layout: ${#files[@]} sources as .clang-format says"
