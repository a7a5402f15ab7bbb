#!/usr/bin/env bash
# Makes docs/screenshot.png from the real simulator: the lift hoisted to the second floor by
# clavimo-send. Uses the display in DISPLAY, or a private Xvfb when there is none. Leaves the
# file alone when the picture has not changed. Installs what it needs if missing
# (scripts/install-deps.sh screenshot).
# Usage: scripts/screenshot.sh [BUILD-DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh screenshot
[ -n "${DISPLAY:-}" ] || exec scripts/with-xvfb.sh "$0" "$@"

build=${1:-build}  # the build directory, as for scripts/build.sh
scripts/build.sh --programs "$build"

work=$(mktemp -d)
simulator=""
cleanup() {
    [ -z "$simulator" ] || kill "$simulator" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$build/clavimo" >"$work/clavimo.log" 2>&1 &
simulator=$!
"$build/clavimo-send" --wait 20 --floor 2 --delay 1 >/dev/null
sleep 1  # let the window present the last byte

# The window itself, by its title, wherever a window manager has put it.
xwd -silent -name "Clavimo - Rondeth - 2016" | convert xwd:- -strip "$work/screenshot.png"
mkdir -p docs
if [ -f docs/screenshot.png ] && compare -metric AE docs/screenshot.png "$work/screenshot.png" \
    null: 2>/dev/null; then
    echo "docs/screenshot.png is unchanged"
else
    cp "$work/screenshot.png" docs/screenshot.png
    echo "wrote docs/screenshot.png"
fi
