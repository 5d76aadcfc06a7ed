#!/usr/bin/env bash
# Renders icons/logo.svg into the application's PNG icons and the raw 32x32
# RGBA window icon that the executable carries. Needs `vips` (libvips-tools).
# The outputs are committed; run again after changing the logo.
set -euo pipefail

icons="$(cd "$(dirname "$0")/../icons" && pwd)"
logo="$icons/logo.svg"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

for size in 16 24 32 48 64 128 256; do
  # The logo is drawn on a 128-unit grid.
  scale="$(awk -v s="$size" 'BEGIN { printf "%.6f", s / 128 }')"
  vips svgload "$logo" "$tmp/$size.png" --scale "$scale"
  [ "$(vipsheader -f width "$tmp/$size.png")" = "$size" ] || { echo "make_icons: bad width for $size" >&2; exit 1; }
  # Strip metadata so that a rerun with the same logo gives the same bytes.
  vips copy "$tmp/$size.png" "$icons/${size}x${size}.png[strip]"
done
cp "$icons/256x256.png" "$icons/icon.png"

vips rawsave "$tmp/32.png" "$icons/icon-32x32.rgba"
bytes="$(stat -c %s "$icons/icon-32x32.rgba")"
[ "$bytes" = 4096 ] || { echo "make_icons: window icon is $bytes bytes, expected 4096" >&2; exit 1; }
echo "make_icons: wrote $(ls "$icons" | tr '\n' ' ')"
