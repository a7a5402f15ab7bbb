#!/bin/sh
# Builds the benchmarks and runs them all: drawing micro-benchmarks, throughput against the
# bare serving skeleton, responsiveness in the real window, idle cost and peak memory.
#
#   bench/run.sh [build-dir]        (default build-perf in the source tree)
#
# Without DISPLAY it starts a private Xvfb for the window and stops it at the end. Where the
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
    echo "== throughput: simulator against the bare serving skeleton"
    "$bin/throughput_bench" || status=1
    echo
    echo "== responsiveness in the real window"
    "$bin/responsiveness_bench" || status=1
    echo
    echo "== idle cost and peak memory of the real simulator"
    "$bin/idle_bench" || status=1
    exit $status
fi

cmake -S "$root" -B "$build" -DCLAVIMO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target clavimo bare_server throughput_bench \
    responsiveness_bench idle_bench
cmake --build "$build" -j"$(nproc)" --target micro_bench 2>/dev/null || true

xvfb_pid=
cleanup() {
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

if [ -z "${DISPLAY:-}" ]; then
    # A display number well above the ones desktops and test scripts usually take.
    for number in $(seq 140 199); do
        [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
        Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
        xvfb_pid=$!
        for _ in $(seq 50); do
            [ -e "/tmp/.X11-unix/X$number" ] && break
            sleep 0.1
        done
        if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$number" ]; then
            export DISPLAY=":$number"
            break
        fi
        xvfb_pid=
    done
    if [ -z "${DISPLAY:-}" ]; then
        echo "run.sh: could not start Xvfb" >&2
        exit 1
    fi
    echo "(benchmarks in a private Xvfb on DISPLAY=$DISPLAY)"
fi

export CLAVIMO_BENCH_INSIDE=1
if [ "${CLAVIMO_BENCH_SHARED_NET:-0}" != 1 ] && unshare -rn true 2>/dev/null; then
    echo "(loopback measurements in a private network namespace)"
    unshare -rn sh "$0" "$build"
else
    sh "$0" "$build"
fi
