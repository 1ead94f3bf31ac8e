#!/usr/bin/env bash
# Runs alsa_stamp_error inside the guest, where the ALSA sequencer and
# virmidi devices exist: bench/alsa_stamp_error.sh [build folder] [spinners]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
bench="$(cd "$build" && pwd)/bench/alsa_stamp_error"
# A desktop's kernel loads the high-resolution timer when the driver asks for
# it; the guest's cannot load modules by itself.
exec "$here/../tests/guest/run-in-guest" --timeout 300 -- bash -c "modprobe snd-hrtimer && exec $bench ${2:-4}"
