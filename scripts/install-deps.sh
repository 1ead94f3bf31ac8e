#!/usr/bin/env bash
# Installs every Debian package Veltro needs to build, run and test.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed once, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config g++
  libgtest-dev libgmock-dev libbenchmark-dev
  librtmidi-dev librtaudio-dev libasound2-dev
  qt6-base-dev libgl-dev qt6-translations-l10n
  nlohmann-json3-dev
  jackd2 libjack-jackd2-dev
  midicsv python3-mido
  libsmf-dev
  xvfb xauth
  dpkg-dev appstream desktop-file-utils man-db lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
