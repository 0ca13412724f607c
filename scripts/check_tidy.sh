#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the sources of the
# libraries and the host, in parallel, with the compile database of a
# configured build. Any finding fails (WarningsAsErrors in .clang-tidy);
# the build's own -Werror is lifted, as compiler warnings are its business.
#   check_tidy.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 jobs=${2:-$(nproc)}
[[ -f $build/compile_commands.json ]] || { echo "no $build/compile_commands.json" >&2; exit 1; }
# A source built into two libraries (common/) has two entries, and
# clang-tidy would check it once for each: keep the first of each file.
db=$build/tidy
mkdir -p "$db"
/usr/bin/python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, sys
seen, kept = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        kept.append(entry)
json.dump(kept, open(sys.argv[2], "w"), indent=1)
PY
mapfile -t files < <(git ls-files 'portsvc/src/*.cpp' 'common/*.cpp' 'blkxfer/src/*.cpp' 'plnxfer/src/*.cpp' 'zmxfer/src/*.cpp' 'ldrxfer/src/*.cpp' 'xfer/src/**.cpp')
status=0
out=$(printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 2 clang-tidy -p "$db" --quiet --extra-arg=-Wno-error 2>&1) || status=$?
grep -v -E 'warnings? (and [0-9]+ errors? )?generated|treated as errors' <<<"$out" || true
if ((status != 0)); then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} sources pass"
