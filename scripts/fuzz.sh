#!/usr/bin/env bash
# A longer libFuzzer run of one target on a copy of its seed corpus.
#   bash scripts/fuzz.sh decode [SECONDS]    (targets: the fuzz/*_fuzz.cpp names)
# Findings land in build/fuzz/findings-NAME/; new inputs in build/fuzz/corpus-NAME/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
name="${1:?usage: scripts/fuzz.sh NAME [SECONDS]}"
seconds="${2:-600}"
bash scripts/bootstrap.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_SHELL=OFF
cmake --build build/fuzz --target "fuzz_$name"
mkdir -p "build/fuzz/corpus-$name" "build/fuzz/findings-$name"
cp -n "fuzz/corpus/$name"/* "build/fuzz/corpus-$name/" 2>/dev/null || true
"build/fuzz/fuzz_$name" -max_total_time="$seconds" -artifact_prefix="build/fuzz/findings-$name/" \
  "build/fuzz/corpus-$name"
