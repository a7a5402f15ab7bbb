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
phase() { echo "test.sh: $1 at ${SECONDS} s" >&2; }
scripts/build.sh build
phase "normal build done"

# While the normal build's tests run (they mostly wait on sockets and the window), at the
# lowest priority so that they get the CPU whenever they want it: the sanitizer build (only
# the unit and protocol tests it runs and the programs they start, at -O1 with line tables),
# the fuzz target's build and its corpus replay, and a short fuzzing run. The stored corpus
# already reaches every edge the target has; the short run looks for new paths among them,
# and longer runs are for scripts/fuzz.sh by hand.
mkdir -p build-asan
cmake -S . -B build-asan -DCLAVIMO_SANITIZE=ON -DCLAVIMO_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
setsid nice -n 19 sh -c "cmake --build build-asan -j$jobs --target tests_unit tests_protocol &&
    scripts/fuzz.sh ${CLAVIMO_FUZZ_SECONDS:-20}" >build-asan/background.log 2>&1 &
background=$!
trap 'kill -- -"$background" 2>/dev/null || true' EXIT

(cd build && ../scripts/with-xvfb.sh ctest --output-on-failure -j"$jobs")
phase "normal tests done"
scripts/gtest-shuffled.sh build
phase "each test program whole and shuffled done"
wait "$background" || { cat build-asan/background.log; exit 1; }
tail -n 4 build-asan/background.log
phase "sanitizer build and fuzzing done"

# The sanitizer run beside the Windows tests (both mostly wait: on sockets, on Wine), its
# output kept until it ends so that the two do not interleave.
(cd build-asan && ctest --output-on-failure -j"$jobs" -L 'unit|protocol') >build-asan/tests.log 2>&1 &
sanitized=$!
scripts/with-xvfb.sh scripts/test-windows.sh
phase "Windows tests done"
sanitizer_status=0
wait "$sanitized" || sanitizer_status=$?
cat build-asan/tests.log
[ "$sanitizer_status" -eq 0 ] || exit "$sanitizer_status"
phase "sanitizer tests done"
scripts/test-cross.sh  # the window-less parts for 64-bit ARM and 32-bit x86
scripts/tsan.sh && phase "ThreadSanitizer build and tests done"
