#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs the whole test suite: every
# kind of test in the normal build (in a private Xvfb when there is no display), the Windows
# build's tests under Wine, the unit and protocol tests again in the sanitizer build, the fuzz
# corpus replay and a 20-second fuzzing run of the byte path. tests/CMakeLists.txt says how to
# add a test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh

jobs=$(nproc)
scripts/build.sh build
(cd build && ../scripts/with-xvfb.sh ctest --output-on-failure -j"$jobs")
scripts/with-xvfb.sh scripts/test-windows.sh

# The stored corpus already reaches every edge the target has; a short run looks for new
# paths among them, and longer runs are for scripts/fuzz.sh by hand.
scripts/fuzz.sh "${CLAVIMO_FUZZ_SECONDS:-20}"

# Only what the sanitizer run needs: the unit and protocol tests and the programs they run.
cmake -S . -B build-asan -DCLAVIMO_SANITIZE=ON -DCLAVIMO_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs" --target tests_unit tests_protocol
(cd build-asan && ctest --output-on-failure -j"$jobs" -L 'unit|protocol')
