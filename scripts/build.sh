#!/usr/bin/env bash
# Configures and builds into build/ (or $1 with further cmake arguments after it): everything,
# tests and benchmarks too.
#
#   scripts/build.sh [DIR [CMAKE-ARG...]]
#   scripts/build.sh --programs [DIR]
#
# With --programs, only the programs: a new build directory is configured without the tests
# and benchmarks (what scripts/install-deps.sh run installs is then enough); one that exists
# keeps its settings.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --programs ]; then
    dir=${2:-build}
    [ -f "$dir/CMakeCache.txt" ] ||
        cmake -S . -B "$dir" -DCLAVIMO_TESTS=OFF -DCLAVIMO_BENCH=OFF >/dev/null
    exec cmake --build "$dir" -j"$(nproc)" --target clavimo clavimo-send
fi
dir=${1:-build}
shift || true
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
