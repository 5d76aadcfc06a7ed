#!/usr/bin/env bash
# Builds everything and runs every test: the release build (with the window,
# the harness and the benchmarks), the sanitizer build of the back end with
# its tests, the front-end tests, the browser tests and a smoke run of the
# benchmarks.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/bootstrap.sh

echo "== layering check"
# Each folder of src/ includes only the folders after it in the check's order
# (so only the transport, the window and the harness speak the IPC layer), and
# only src/db/ speaks SQL or holds a connection to the library.
node tools/check_layers.mjs

jobs="$(nproc)"
build_and_test() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== release build"
# Every option named: the run command may have configured this tree without tests.
# The back end's test executables run once, in the sanitizer build below; this
# tree builds the window, the harness, their tests and the benchmarks.
build_and_test build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_SHELL=ON -DKORVANE_UNIT_TESTS=OFF

echo "== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_TESTS=ON \
  -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_SHELL=OFF -DKORVANE_UNIT_TESTS=ON -DKORVANE_UNITY_TESTS=ON

echo "== front-end tests"
(cd web && npx vitest run)

echo "== browser tests (Chromium against korvane-harness)"
(cd web && KORVANE_HARNESS="$root/build/release/korvane-harness" node --test e2e/)

echo "== benchmark smoke run"
# --smoke: each on a small set and briefly, seconds in all; the million-item
# library and file tree are for explicit runs (bench/README.md).
for bench in build/release/*_bench; do
  [ -x "$bench" ] || continue
  case "$(basename "$bench")" in
    # They measure the real window, so they need an X server.
    dialog_window_bench|list_window_bench) xvfb-run -a -s "-screen 0 1600x1000x24" "$bench" --smoke >/dev/null ;;
    # Also its library named as a scanned tree.
    query_bench) "$bench" --smoke >/dev/null && "$bench" --smoke --scanned >/dev/null ;;
    *) "$bench" --smoke >/dev/null ;;
  esac
done
# The item list in the browser, on a library of 600 files.
KORVANE_BENCH_ROWS=100,200 KORVANE_HARNESS="$root/build/release/korvane-harness" \
  node bench/web/list_bench.mjs 600 2 >/dev/null
echo "all tests passed"
