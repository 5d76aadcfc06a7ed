#!/usr/bin/env bash
# Builds Korvane and opens its window.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_SHELL=ON
cmake --build build/release -j "$(nproc)" --target korvane
exec build/release/korvane
