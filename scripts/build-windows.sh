#!/usr/bin/env bash
# Installs what is missing, cross-builds yaml-cpp and giflib from Debian's sources into
# build-windows/mingw-libs (scripts/build-mingw-libs.sh; once), then cross-compiles the Windows
# executables with MinGW-w64 into build-windows/ (or $1, with further cmake arguments after
# it): clavimo.exe, clavimo-send.exe and the C example, and packs them with the README and the
# examples into a ZIP there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows
dir=${1:-build-windows}
shift || true
libs=$(realpath -m "$dir/mingw-libs")
scripts/build-mingw-libs.sh "$libs"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DCLAVIMO_MINGW_LIBS="$libs" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G ZIP >/dev/null)
echo "Windows build: $dir/clavimo.exe, $dir/clavimo-send.exe, $(ls "$dir"/clavimo-*.zip)"
