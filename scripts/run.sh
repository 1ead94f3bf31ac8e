#!/usr/bin/env bash
# Builds everything and starts Veltro.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
if [ -x build/src/app/veltro ]; then
  exec build/src/app/veltro
fi
echo "Built everything; the Veltro window is not part of this build yet." >&2
