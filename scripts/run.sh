#!/usr/bin/env bash
# Installs what building and running need when it is missing (scripts/install-deps.sh run),
# builds the programs alone (scripts/build.sh --programs) and starts the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh --programs build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting under a virtual X server; connect to port 9999." >&2
    exec scripts/with-xvfb.sh build/clavimo
fi
exec build/clavimo
