#!/usr/bin/env bash
# Makes docs/screenshot.png from the real simulator in a private virtual X server: the lift
# hoisted to the second floor by clavimo-send. Installs Xvfb, xwd and ImageMagick if missing.
# Usage: scripts/screenshot.sh [BUILD-DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in xvfb x11-apps imagemagick; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
build=${1:-build}  # the build directory, as for scripts/build.sh
scripts/build.sh "$build"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=("$!")
    export DISPLAY=":$n"
    break
done
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done

"$build/clavimo" >/dev/null 2>&1 &
pids+=("$!")
"$build/clavimo-send" --wait 20 --floor 2 --delay 1 >/dev/null
sleep 1  # let the window present the last byte

mkdir -p docs
# No window manager runs, so the drawing area sits at the top left of the screen.
xwd -root -silent | convert xwd:- -crop 768x600+0+0 +repage docs/screenshot.png
echo "wrote docs/screenshot.png"
