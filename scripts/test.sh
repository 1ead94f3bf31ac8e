#!/usr/bin/env bash
# Builds everything and runs every test, then the gate: the unit tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, the threaded subsystems'
# tests under ThreadSanitizer, every build with warnings as errors, and the
# format check. (scripts/check-tidy is not run here yet: the tree still has
# naming findings to clear.) JACK tests start and stop their own servers,
# widget tests run on Qt's offscreen platform. Each stage prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# Three builds of every file: with a compiler cache a later run compiles only
# what changed. Paths below the checkout are keyed relative to it, so another
# clone on the same machine hits the same entries.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD

stage() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

stage "format" ./scripts/check-format

# The build every user gets, the benchmarks too, and every test.
stage "build" bash -c "cmake --preset ci >/dev/null && cmake --build --preset ci -j$jobs"
stage "tests" ctest --preset ci -j"$jobs"

# The sanitizers build only the tests they run, without the window, the
# servers or the guest.
stage "asan+ubsan build" bash -c "cmake --preset asan -DVELTRO_WERROR=ON >/dev/null && cmake --build --preset asan -j$jobs"
stage "asan+ubsan tests" ctest --preset asan -j"$jobs"
stage "tsan build" bash -c "cmake --preset tsan -DVELTRO_WERROR=ON >/dev/null && cmake --build --preset tsan -j$jobs"
stage "tsan tests" ctest --preset tsan -j"$jobs"

