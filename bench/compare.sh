#!/bin/sh
# Two builds measured in one sitting, for a before/after table whose figures can be compared:
#
#   bench/compare.sh BEFORE-BUILD AFTER-BUILD [ROUNDS]
#
# Each build directory holds the benchmark programs (bench/run.sh builds them; any build with
# -DCLAVIMO_BENCH=ON and its bench targets will do). Where a benchmark starts the program
# (throughput, the 200 instances), AFTER's benchmark program starts each build's simulator, so
# that one and the same client measures both; where it links the code (responsiveness, idle cost
# and memory, --headless, instructions a byte), each build's own runs. The throughput on one and
# on two server cores and the 200 instances run ROUNDS times (default 2), before then after
# each time; the others once, before then after. Every benchmark's output goes to standard
# output whole, under a line naming the build; the load average is printed at the start and the
# end. Pin the whole sitting to cores of its own: taskset -c 10-14 bench/compare.sh ...
# Runs in a private Xvfb and, where allowed, a network namespace of its own, as bench/run.sh.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || {
    echo "usage: bench/compare.sh BEFORE-BUILD AFTER-BUILD [ROUNDS]" >&2
    exit 2
}
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-2}

if [ "${CLAVIMO_BENCH_INSIDE:-}" = 1 ]; then
    ip link set lo up 2>/dev/null || true
    status=0
    # The program of `build`, driven by AFTER's benchmark.
    driven() {
        build=$1
        program=$2
        shift 2
        echo "== $build: $program $*"
        CLAVIMO_BENCH_SIMULATOR=$build/clavimo "$after/bench/$program" "$@" || status=1
        echo
    }
    # The build's own benchmark.
    own() {
        build=$1
        program=$2
        shift 2
        echo "== $build: $program $*"
        "$build/bench/$program" "$@" || status=1
        echo
    }
    instructions() {
        build=$1
        echo "== $build: instructions a byte on the window-less image (callgrind)"
        "$root/bench/instructions.sh" "$build/bench" || status=1
        echo
    }
    echo "sitting on CPU $(taskset -pc $$ | sed 's/.*: *//'), load average at the start: $(cat /proc/loadavg)"
    echo
    round=1
    while [ $round -le "$rounds" ]; do
        for build in "$before" "$after"; do
            driven "$build" throughput_bench --bytes 200000 --server-cores 1 --target 0.60
            driven "$build" throughput_bench --bytes 200000 --server-cores 2 --target 0.80
            driven "$build" many_bench --instances 200 --runs 7
        done
        round=$((round + 1))
    done
    for build in "$before" "$after"; do
        own "$build" responsiveness_bench
        own "$build" idle_bench --seconds 5
        own "$build" headless_bench
    done
    if command -v valgrind >/dev/null 2>&1; then
        for build in "$before" "$after"; do instructions "$build"; done
    fi
    echo "load average at the end: $(cat /proc/loadavg)"
    exit $status
fi

if [ -z "${DISPLAY:-}" ]; then
    exec "$root/scripts/with-xvfb.sh" sh "$0" "$before" "$after" "$rounds"
fi
export CLAVIMO_BENCH_INSIDE=1
if [ "${CLAVIMO_BENCH_SHARED_NET:-0}" != 1 ] && unshare -rn true 2>/dev/null; then
    unshare -rn sh "$0" "$before" "$after" "$rounds"
else
    sh "$0" "$before" "$after" "$rounds"
fi
