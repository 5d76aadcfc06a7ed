#!/usr/bin/env bash
# Times libvips' vipsthumbnail on the pictures thumbnails_bench made, on one
# thread and to the same 96 px box with PNG output, for comparison. Prints
# wall-clock and CPU (user + system) rates: on a busy machine compare the CPU
# figures with the bench's CPU column.
#   bench/thumbnails_vips.sh [DIR]   (default: $TMPDIR/korvane-thumbnails-bench)
set -euo pipefail
dir="${1:-${TMPDIR:-/tmp}/korvane-thumbnails-bench}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
shopt -s nullglob
for kind in jpeg png; do
  files=("$dir/$kind"/*)
  if [ ${#files[@]} -eq 0 ]; then
    echo "no pictures in $dir/$kind: run thumbnails_bench first" >&2
    exit 1
  fi
  cat "${files[@]}" > /dev/null  # a warm page cache, as in the bench's iterations
  TIMEFORMAT='%R %U %S'
  times=$( { time VIPS_CONCURRENCY=1 vipsthumbnail --size=96 -o "$out/%s.png" "${files[@]}" ; } 2>&1 )
  read -r real user sys <<< "$times"
  awk -v n=${#files[@]} -v r="$real" -v u="$user" -v s="$sys" -v k="$kind" 'BEGIN {
    printf "vipsthumbnail %s: %d files, %.2f s wall (%.2f/s), %.2f s CPU (%.2f/s)\n",
           k, n, r, n / r, u + s, n / (u + s) }'
done
