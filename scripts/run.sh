#!/usr/bin/env bash
# Builds everything and starts Veltro.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
exec build/src/app/veltro "$@"
