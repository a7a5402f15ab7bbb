#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the normal build (unit,
# protocol, end-to-end, soak and fault tests in a real window), the sanitizer build, and a
# one-minute fuzzing run of the byte path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
    # A private virtual display, so window tests run on machines without one.
    for n in $(seq 90 140); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/tmp/clavimo-xvfb.log 2>&1 &
        xvfb_pid=$!
        export DISPLAY=":$n"
        break
    done
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi

jobs=$(nproc)
scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs")

scripts/fuzz.sh "${CLAVIMO_FUZZ_SECONDS:-60}"

scripts/build.sh build-asan -DCLAVIMO_SANITIZE=ON -DCLAVIMO_BENCH=OFF
(cd build-asan && ctest --output-on-failure -j"$jobs" -L 'unit|protocol')
