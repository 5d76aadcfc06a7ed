#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, idempotently.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libicu-dev libargon2-dev libbrotli-dev brotli uuid-dev libblkid-dev
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libgif-dev libwebp-dev librsvg2-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  xvfb xauth xclip libxtst-dev libx11-dev dbus dbus-x11 at-spi2-core python3-pyatspi chromium libvips-tools libclang-rt-14-dev unicode-data
  adwaita-icon-theme hicolor-icon-theme shared-mime-info findutils
  libgdk-pixbuf2.0-bin ffmpeg ffmpegthumbnailer bubblewrap libseccomp-dev poppler-utils
  vim emacs-nox rsync patch
  libimage-exiftool-perl jdupes rdfind squashfs-tools
  exfat-fuse exfatprogs ntfs-3g btrfs-progs bindfs fuse3
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another source than Debian; only install it when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -f "$(dirname "$0")/../web/package-lock.json" ]; then
  (cd "$(dirname "$0")/../web" && { [ -d node_modules ] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
fi
