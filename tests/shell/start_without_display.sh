#!/usr/bin/env bash
# Starts the program with no display at all: it must write exactly one French
# line to standard error, exit with code 1, and leave no folder behind (no
# data folder, no cache, nothing under a fresh home).
set -u
program="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/run"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" \
  XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
  "$program" >"$scratch/run/stdout" 2>"$scratch/run/stderr" </dev/null || status=$?

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ "$status" -eq 1 ] || fail "exit code $status, expected 1"
printf 'Korvane n\342\200\231a pas pu d\303\251marrer.\n' >"$scratch/run/expected"
if ! cmp -s "$scratch/run/expected" "$scratch/run/stderr"; then
  fail "standard error differs from the one French line:"
  od -c "$scratch/run/stderr" | head -20
fi
[ ! -s "$scratch/run/stdout" ] || fail "standard output is not empty"
left="$(cd "$scratch" && find . -mindepth 1 -not -path './run' -not -path './run/*')"
[ -z "$left" ] || fail "the program created: $left"

if [ "$failures" -eq 0 ]; then
  echo "1 passed, 0 failed"
  exit 0
fi
echo "0 passed, 1 failed"
exit 1
