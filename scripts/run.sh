#!/usr/bin/env bash
# Builds Korvane and opens its window.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"
if [ -x build/release/korvane ]; then
  exec build/release/korvane
fi
echo "Korvane's back end is built; the window is not part of this build yet."
