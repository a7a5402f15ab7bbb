#!/usr/bin/env bash
# Installs what is missing, builds and starts the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting under a virtual X server; connect to port 9999." >&2
    exec scripts/with-xvfb.sh build/clavimo
fi
exec build/clavimo
