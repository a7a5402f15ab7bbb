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

# The sanitizer build (only the unit and protocol tests it runs and the programs they start,
# at -O1 with line tables) and the fuzz target build at the lowest priority while the normal
# build's tests run: those mostly wait on sockets and the window, and get the CPU whenever
# they want it. On 2 cores this takes the whole command from about 8 to under 6 minutes.
mkdir -p build-asan
cmake -S . -B build-asan -DCLAVIMO_SANITIZE=ON -DCLAVIMO_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
setsid nice -n 19 sh -c "cmake --build build-asan -j$jobs --target tests_unit tests_protocol &&
    scripts/fuzz.sh 0" >build-asan/background.log 2>&1 &
background=$!
trap 'kill -- -"$background" 2>/dev/null || true' EXIT

(cd build && ../scripts/with-xvfb.sh ctest --output-on-failure -j"$jobs")
wait "$background" || { cat build-asan/background.log; exit 1; }

# The sanitizer run beside the Windows tests (both mostly wait: on sockets, on Wine), its
# output kept until it ends so that the two do not interleave.
(cd build-asan && ctest --output-on-failure -j"$jobs" -L 'unit|protocol') >build-asan/tests.log 2>&1 &
sanitized=$!
scripts/with-xvfb.sh scripts/test-windows.sh
sanitizer_status=0
wait "$sanitized" || sanitizer_status=$?
cat build-asan/tests.log
[ "$sanitizer_status" -eq 0 ] || exit "$sanitizer_status"

# The stored corpus already reaches every edge the target has; a short run looks for new
# paths among them, and longer runs are for scripts/fuzz.sh by hand.
scripts/fuzz.sh "${CLAVIMO_FUZZ_SECONDS:-20}"
