#!/usr/bin/env bash
# ThreadSanitizer (clang) over the unit and protocol tests, the byte queue's among them, in a
# build of its own (build-tsan/, or $1). The programs those tests start are built the same way,
# so a race in the simulator itself is reported too. Exits non-zero on any failed test and on
# any report, including one from a child whose exit status no test looks at.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsan}
jobs=${CLAVIMO_TSAN_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCLAVIMO_TSAN=ON -DCLAVIMO_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$dir" -j"$jobs" --target tests_unit tests_protocol >"$dir/build.log" 2>&1 ||
    { tail -n 40 "$dir/build.log"; exit 1; }

reports="$(cd "$dir" && pwd)/reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every process writes its reports to a file of its own; a report fails the process too.
export TSAN_OPTIONS="log_path=$reports/tsan exitcode=66 halt_on_error=0 second_deadlock_stack=1"
# Left out: tests that hold the real program to fixed real times, which the sanitizer's
# slowdown (5 to 15 times) misses without any race: the control port's throughput rounds,
# and clavimo-check's end-to-end runs (a run interrupted a fixed 1.5 s after it starts, a
# class of learners' programs run four at a time against 2 s step limits).
timed='^(ControlPort\.AWatchingClientCostsLittleThroughput|ControlPort\.AWatcherThatNeverReadsLosesEventsNeverBytes|check_single|check_class)$'
status=0
(cd "$dir" && ctest --output-on-failure -j"$jobs" -L 'unit|protocol' -E "$timed") >"$dir/tests.log" 2>&1 ||
    status=$?
if compgen -G "$reports/tsan*" >/dev/null; then
    cat "$reports"/tsan*
    echo "tsan.sh: ThreadSanitizer reports above ($(ls "$reports" | wc -l) processes)" >&2
    status=1
fi
[ "$status" -eq 0 ] || { tail -n 60 "$dir/tests.log"; exit "$status"; }
grep -E '^[0-9]+% tests passed' "$dir/tests.log"
