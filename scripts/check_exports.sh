#!/usr/bin/env bash
# Checks that a shared library exports exactly the entry points its public
# header declares, and nothing else.
#   check_exports.sh LIBRARY.so HEADER.h API_MACRO
set -euo pipefail
lib=$1 header=$2 macro=$3

exported=$(nm -D --defined-only "$lib" | awk 'NF >= 3 {sub(/@.*/, "", $3); print $3}' | sort -u)
declared=$(grep -oE "^${macro}[^(]*[A-Za-z_][A-Za-z0-9_]*\(" "$header" |
  sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)

if [[ -z $declared ]]; then
  echo "no entry points found in $header" >&2
  exit 1
fi
if [[ $exported != "$declared" ]]; then
  echo "exports of $lib differ from the entry points of $header:" >&2
  diff <(echo "$declared") <(echo "$exported") | sed -n 's/^</  declared, not exported:/p; s/^>/  exported, not declared:/p' >&2
  exit 1
fi
echo "$lib: $(wc -l <<<"$exported") entry points, nothing else"
