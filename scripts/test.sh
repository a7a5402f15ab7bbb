#!/usr/bin/env bash
# The test command: installs what is missing (scripts/install-deps.sh test), checks the
# formatting, builds, and runs the whole test suite: every kind of test in the normal build
# (in a private Xvfb when there is no display), each test program whole and shuffled, the unit
# and protocol tests again in the sanitizer build and under ThreadSanitizer, the fuzz corpus
# replay with a 20-second fuzzing run of the byte path, and the Windows build's tests under
# Wine. tests/CMakeLists.txt says how to add a test.
#
# Prints one line a phase (its tests passed and failed, its seconds) and the whole output of a
# phase that failed, then a closing "N passed, N failed" line. Whatever the phases make outside
# the build folders goes into one run folder (TMPDIR for all of them), removed at the end, or
# kept and named when something failed. Each phase that serves on loopback runs in a network
# namespace of its own where one can be made, so that two phases never share port 9999.
set -uo pipefail
cd "$(dirname "$0")/.."
# Background phases in process groups of their own, so that they can be stopped whole.
set -m

run=$(mktemp -d "${TMPDIR:-/tmp}/clavimo-test.XXXXXX")
export TMPDIR=$run
jobs=$(nproc)
if unshare -n true 2>/dev/null; then
    own_net=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
elif unshare -rn true 2>/dev/null; then
    own_net=(unshare -rn sh -c 'ip link set lo up && exec "$@"' sh)
else
    own_net=()  # the port lock inside each ctest still orders its own tests
fi

# Passed and failed counts in a phase's output: ctest's summary lines and "N passed, N
# failed" lines, added up; "" when it has none.
counts_in() {
    sed -nE -e 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\2 \1 ctest/p' \
        -e 's/^(.*[^0-9%] )?([0-9]+) passed, ([0-9]+) failed$/\2 \3/p' "$1" |
        awk '{ if ($3 == "ctest") { p += $1 - $2 } else { p += $1 }; f += $2; n++ }
             END { if (n) print p, f }'
}

# What a failed phase's output says went wrong, in one line.
cause_in() {
    local log=$1 status=$2
    if grep -qE 'Address already in use|Winsock error 10048' "$log"; then
        echo "a port was taken by another program"
    elif grep -q 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer' "$log"; then
        echo "an AddressSanitizer report"
    elif grep -q 'runtime error:' "$log"; then
        echo "an UndefinedBehaviorSanitizer report"
    elif grep -q 'WARNING: ThreadSanitizer' "$log"; then
        echo "a ThreadSanitizer report"
    elif grep -q 'Xvfb did not start' "$log"; then
        echo "Xvfb did not start"
    elif grep -q 'The following tests FAILED:' "$log"; then
        local names
        names=$(sed -n '/The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' \
            "$log" | head -n 5 | paste -sd, - | sed 's/,/, /g')
        echo "failed tests: $names"
    elif grep -qE '[Ee]rror:|CPack Error|CMake Error' "$log"; then
        grep -m1 -A3 -E '[Ee]rror:|CPack Error|CMake Error' "$log" | grep -v '^ *$' |
            paste -sd' ' - | tr -s ' ' | cut -c1-200
    else
        echo "exit status $status"
    fi
}

# phase [--shared-net] NAME COMMAND...: runs COMMAND with its output in the run folder, then
# prints one line, and for a failure its output and cause. Its status is COMMAND's. With
# --shared-net (phases that only build, or download) it stays in this network namespace.
phase() {
    local net=("${own_net[@]}")
    [ "$1" = --shared-net ] && { net=(); shift; }
    local name=$1 start=$SECONDS status=0
    shift
    local log=$run/${name// /-}.log
    "${net[@]}" "$@" </dev/null >"$log" 2>&1 || status=$?
    local counts result
    counts=$(counts_in "$log")
    echo "${counts:-0 0} $status" >"$log.result"
    if [ -n "$counts" ]; then
        result="${counts% *} passed, ${counts#* } failed"
    else
        result=ok
    fi
    [ "$status" -eq 0 ] || result="FAILED ($result)"
    printf 'test.sh: %-32s %-30s %4d s\n' "$name" "$result" $((SECONDS - start))
    if [ "$status" -ne 0 ]; then
        echo "---- $name: its output, kept in $log"
        cat "$log"
        echo "---- $name failed: $(cause_in "$log" "$status")"
    fi
    return "$status"
}

# A phase that runs beside the next ones: phase_beside NAME COMMAND..., then await NAME.
declare -A beside=()
phase_beside() {
    phase "$@" &
    [ "$1" != --shared-net ] || shift
    beside[$1]=$!
}
await() {
    local pid=${beside[$1]}
    unset "beside[$1]"
    wait "$pid"
}
stop_beside() {
    local pid
    for pid in "${beside[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
}
trap stop_beside EXIT

# The closing line, and the run folder removed or kept.
finish() {
    local passed=0 failed=0 failures=0 p f status
    for result in "$run"/*.result; do
        [ -e "$result" ] || continue
        read -r p f status <"$result"
        passed=$((passed + p))
        failed=$((failed + f))
        [ "$status" -eq 0 ] || failures=$((failures + 1))
    done
    if [ "$failures" -eq 0 ]; then
        rm -rf "$run"
    else
        echo "test.sh: $failures phases failed; their outputs are kept in $run"
        [ "$failed" -gt 0 ] || failed=$failures
    fi
    echo "test.sh: $passed passed, $failed failed"
    [ "$failures" -eq 0 ]
    exit
}

phase --shared-net dependencies scripts/install-deps.sh test || finish
phase --shared-net format scripts/check-format.sh
phase --shared-net build scripts/build.sh build -DCLAVIMO_TESTS=ON -DCLAVIMO_BENCH=ON || finish
phase --shared-net "Windows library sources" scripts/build-mingw-libs.sh --fetch build-windows/mingw-libs

# While the normal build's tests run (they mostly wait on sockets and the window), at the
# lowest priority so that they get the CPU whenever they want it: the sanitizer build (only
# the unit and protocol tests it runs and the programs they start, at -O1 with line tables),
# the fuzz target's build and its corpus replay, and a short fuzzing run, and the cross
# builds with their unit tests. The stored corpus already reaches every edge the target has;
# the short run looks for new paths among them, and longer runs are for scripts/fuzz.sh by
# hand.
sanitizer_build() {
    cmake -S . -B build-asan -DCLAVIMO_SANITIZE=ON -DCLAVIMO_BENCH=OFF \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null &&
        nice -n 19 cmake --build build-asan -j"$jobs" --target tests_unit tests_protocol
}
phase_beside --shared-net "sanitizer build" sanitizer_build
phase_beside --shared-net fuzz nice -n 19 scripts/fuzz.sh "${CLAVIMO_FUZZ_SECONDS:-20}"
# The window-less parts for 64-bit ARM and 32-bit x86.
phase_beside --shared-net "cross builds" nice -n 19 scripts/test-cross.sh

phase "normal tests" scripts/with-xvfb.sh ctest --test-dir build --output-on-failure -j"$jobs"
phase "each program whole and shuffled" scripts/gtest-shuffled.sh build

# The sanitizer tests beside the Windows tests (both mostly wait: on sockets, on Wine), each
# in a network namespace of its own.
if await "sanitizer build"; then
    phase_beside "sanitizer tests" \
        ctest --test-dir build-asan --output-on-failure -j"$jobs" -L 'unit|protocol'
fi
phase "Windows tests" scripts/with-xvfb.sh scripts/test-windows.sh
for name in "${!beside[@]}"; do await "$name"; done
# Alone: beside the sanitizer tests, both slowed down, timed tests of each fail on two cores.
phase ThreadSanitizer scripts/tsan.sh
finish
