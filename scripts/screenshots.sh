#!/usr/bin/env bash
# Retakes the README's screenshots (docs/*.png) of the real window: an X
# server of its own (Xvfb), openbox for the decorations when installed, and
# a private JACK server that veltro_screenshots starts itself.
# Usage: scripts/screenshots.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
helper="$build/tools/veltro_screenshots"

if [ "${VELTRO_SCREENSHOTS_INSIDE:-}" != 1 ]; then
  [ -x "$helper" ] || { echo "build $helper first" >&2; exit 1; }
  VELTRO_SCREENSHOTS_INSIDE=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build"
fi

if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  wm=$!
  sleep 1
fi
LANGUAGE=en "$helper" docs window
LANGUAGE=fr "$helper" docs window-fr
if [ -n "${wm:-}" ]; then kill "$wm"; fi
