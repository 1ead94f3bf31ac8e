#!/usr/bin/env bash
# Builds everything and runs every test. JACK tests start and stop their own
# servers, widget tests run on Qt's offscreen platform.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
