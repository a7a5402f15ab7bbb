#!/usr/bin/env bash
# Builds the window-less parts (CLAVIMO_WINDOW=OFF: drawing, devices, serving, clavimo-send)
# for other processors with Debian's cross compilers and runs their unit tests, each test
# program whole and shuffled: for 64-bit ARM under qemu-user, for 32-bit x86 the same way (run
# by the processor itself where the kernel can, else by qemu). Builds go under build-cross/ (or
# $1), one folder each, with a log each. (clang builds the unit and protocol tests in
# scripts/tsan.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build-cross}
jobs=$(nproc)
mkdir -p "$root"
passed=0  # tests, over every build

# For ARM gfx_test runs without its four sweeps of the whole coordinate range, which would take
# most of a minute under qemu; they run in the native builds. For 32-bit x86, where the raster
# has no 128-bit integers to lean on, they run whole (about 20 s).
common="gfx_test panels_test motor_lift_test stepper_test byte_queue_test send_args_test"
slow_under_qemu="-*HugeCoordinates*:*GeneralEllipses*:*EqualRadiiAreTheCircle*:*FilledInItsOutlineColour*"

# name, test programs, gtest filter, then cmake arguments.
build_and_test() {
    local name=$1 tests=$2 filter=$3
    shift 3
    local dir=$root/$name log=$root/$name.log
    local started=$SECONDS
    # Optimised as the shipped build is, without its debug information.
    if ! { cmake -S . -B "$dir" -DCLAVIMO_WINDOW=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" "$@" &&
        cmake --build "$dir" -j"$jobs" --target $tests; } >"$log" 2>&1; then
        cat "$log"
        echo "test-cross.sh: the $name build failed (log above: $log)" >&2
        exit 1
    fi
    local emulator
    emulator=$(sed -n 's/^CLAVIMO_QEMU:FILEPATH=//p' "$dir/CMakeCache.txt")
    # A program the processor runs itself needs no emulator.
    if [ -n "$emulator" ] && "$dir/tests/${tests%% *}" --gtest_list_tests >/dev/null 2>&1; then
        emulator=""
    fi
    local test before count
    for test in $tests; do
        before=$(wc -l <"$log")
        if ! $emulator "$dir/tests/$test" --gtest_shuffle --gtest_brief=1 \
            --gtest_filter="${filter:-*}" >>"$log" 2>&1; then
            tail -n 40 "$log"
            echo "test-cross.sh: $test failed in the $name build (log: $log)" >&2
            exit 1
        fi
        count=$(tail -n +"$((before + 1))" "$log" |
            sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' | tail -n 1)
        passed=$((passed + ${count:-0}))
    done
    echo "test-cross.sh: $name: $(echo $tests | wc -w) test programs passed in" \
        "$((SECONDS - started)) s${emulator:+ (under $(basename "$emulator"))}"
}

build_and_test aarch64 "$common" "$slow_under_qemu" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/cross-aarch64.cmake
build_and_test i686 "$common" "" -DCMAKE_TOOLCHAIN_FILE=cmake/cross-i686.cmake
# The closing count, as the test command reads it from every phase.
echo "test-cross.sh: $passed passed, 0 failed"
