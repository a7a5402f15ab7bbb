#!/usr/bin/env bash
# The Windows tests: builds the Windows executables (scripts/build-windows.sh), then runs
# their unit tests and the end-to-end test under Wine, in the X display of $DISPLAY (a private
# Xvfb without one). The end-to-end test is a Linux program: the Linux build in build/ (or
# $CLAVIMO_HOST_BUILD) builds it.
#
# Wine's pitfalls, each met here:
# - a fresh WINEPREFIX for every run, so no wineserver of another run (or of another network
#   namespace, where its sockets would live) is reused;
# - one persistent wineserver, started here in the caller's network namespace (Wine's
#   sockets live in the wineserver's) and ended here; started before wineboot, since
#   `wineserver -p` right after wineboot fails;
# - the prefix is made first, with every output on /dev/null: wineboot starts Wine's service
#   processes, which keep running with the streams they were given; started by the first
#   test instead, they would hold its pipe open and ctest would wait on it;
# - WINEDEBUG=-all keeps Wine's own messages out of what the tests read, and
#   WINEDLLOVERRIDES=mscoree,mshtml= keeps it from offering to install Mono and Gecko.
set -euo pipefail
cd "$(dirname "$0")/.."
host=${CLAVIMO_HOST_BUILD:-build}
[ -n "${DISPLAY:-}" ] || exec scripts/with-xvfb.sh "$0" "$@"

scripts/build-windows.sh build-windows -DCLAVIMO_HOST_TESTS="$PWD/$host/tests"
cmake -S . -B "$host" >/dev/null
cmake --build "$host" --target wine_e2e_test wine_control_test wine_gif_test -j"$(nproc)"

wine_dir=/usr/lib/wine
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/clavimo-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
    "$wine_dir/wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine_dir/wineserver" -p >/dev/null 2>&1
"$wine_dir/wine64" wineboot -i </dev/null >/dev/null 2>&1

(cd build-windows && ctest --output-on-failure -j"$(nproc)")
