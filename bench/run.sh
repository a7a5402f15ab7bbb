#!/bin/sh
# Builds the benchmarks and runs them all: drawing micro-benchmarks, instructions a byte,
# throughput against the bare serving skeleton with the servers on one and on two cores, 200
# headless simulators against 200 skeletons, responsiveness in the real window, idle cost and
# peak memory, and --headless against the window. Installs what it needs when missing
# (scripts/install-deps.sh bench).
#
#   bench/run.sh [build-dir]        (default build-perf in the source tree)
#
# Without DISPLAY it runs under scripts/with-xvfb.sh, a private Xvfb for the window. Where the
# system allows unprivileged namespaces, the loopback measurements run in a network namespace
# of their own, so that a simulator already serving port 9999 neither disturbs them nor is
# disturbed; CLAVIMO_BENCH_SHARED_NET=1 turns that off. Figures go to standard output.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-perf}

if [ "${CLAVIMO_BENCH_INSIDE:-}" = 1 ]; then
    # Inside the namespace, if any: bring its loopback up, then measure.
    ip link set lo up 2>/dev/null || true
    bin=$build/bench
    status=0
    echo "== micro-benchmarks (window-less image)"
    if [ -x "$bin/micro_bench" ]; then
        "$bin/micro_bench" --benchmark_min_time=0.5 --benchmark_min_warmup_time=0.2 || status=1
    else
        echo "(not built: Google Benchmark, libbenchmark-dev, was not found)"
    fi
    echo
    echo "== instructions per byte on the window-less image (callgrind)"
    if command -v valgrind >/dev/null 2>&1; then
        "$root/bench/instructions.sh" "$bin" || status=1
    else
        echo "(skipped: valgrind is not installed)"
    fi
    echo
    echo "== throughput: simulator against the bare serving skeleton, servers on one core"
    "$bin/throughput_bench" --bytes 200000 --server-cores 1 --target 0.60 || status=1
    echo
    echo "== throughput: simulator against the bare serving skeleton, servers on two cores"
    "$bin/throughput_bench" --bytes 200000 --server-cores 2 --target 0.80 || status=1
    echo
    echo "== 200 headless simulators side by side against 200 bare servers"
    "$bin/many_bench" --instances 200 --runs 7 || status=1
    echo
    echo "== responsiveness in the real window"
    "$bin/responsiveness_bench" || status=1
    echo
    echo "== idle cost and peak memory of the real simulator"
    "$bin/idle_bench" || status=1
    echo
    echo "== --headless against the window"
    "$bin/headless_bench" || status=1
    exit $status
fi

"$root/scripts/install-deps.sh" bench
cmake -S "$root" -B "$build" -DCLAVIMO_BENCH=ON -DCLAVIMO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target clavimo bare_server throughput_bench \
    responsiveness_bench idle_bench byte_profile headless_bench many_bench
cmake --build "$build" -j"$(nproc)" --target micro_bench 2>/dev/null || true

if [ -z "${DISPLAY:-}" ]; then
    echo "(benchmarks in a private Xvfb)"
    exec "$root/scripts/with-xvfb.sh" sh "$0" "$build"
fi

export CLAVIMO_BENCH_INSIDE=1
if [ "${CLAVIMO_BENCH_SHARED_NET:-0}" != 1 ] && unshare -rn true 2>/dev/null; then
    echo "(loopback measurements in a private network namespace)"
    unshare -rn sh "$0" "$build"
else
    sh "$0" "$build"
fi
