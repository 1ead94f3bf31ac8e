#!/usr/bin/env bash
# Installs every Debian package Veltro needs to build, run and test.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed once, only when something is missing; the guest kernel is fetched
# only when Debian's default one is not in the cache yet.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++
  libgtest-dev libgmock-dev libbenchmark-dev
  librtmidi-dev librtaudio-dev libasound2-dev libpulse-dev
  pulseaudio pipewire pipewire-pulse wireplumber dbus
  qt6-base-dev libgl-dev qt6-translations-l10n
  nlohmann-json3-dev
  jackd2 libjack-jackd2-dev
  pipewire-jack
  midicsv python3-mido
  libsmf-dev
  xvfb xauth
  dpkg-dev appstream desktop-file-utils man-db lintian
  clang-format-19 clang-tidy-19 ccache
  qemu-system-x86 busybox-static alsa-utils cpio kmod
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The ALSA tests' guest boots Debian's kernel, unpacked into a cache and not
# installed: the host keeps its own.
"$(dirname "$0")/../tests/guest/fetch-kernel"
