#!/usr/bin/env bash
# Rewrites the seed corpus fuzz/corpus/<target>/ from fuzz/seed_corpus.cpp,
# each input named by the SHA-1 of its bytes. Inputs that fuzzing or a bug
# report added (any other file there) are kept. Run after a change of a
# target's input format, from a configured build folder:
#   bash fuzz/make_seeds.sh [build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target fuzz_seed_corpus >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/fuzz/fuzz_seed_corpus" "$out"
for dir in "$out"/*/; do
  target=$(basename "$dir")
  mkdir -p "fuzz/corpus/$target"
  for f in "$dir"*; do
    sum=$(sha1sum "$f" | cut -d' ' -f1)
    cp "$f" "fuzz/corpus/$target/$sum"
  done
done
