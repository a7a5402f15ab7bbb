#!/usr/bin/env bash
# Cross-builds the libraries the Windows build needs beyond MinGW-w64's own, yaml-cpp and
# giflib, from Debian's source packages of the very versions the Linux build uses, as static
# libraries for cmake/mingw-w64-x86_64.cmake's compilers:
#
#   scripts/build-mingw-libs.sh [PREFIX]          downloads what is missing, then builds
#   scripts/build-mingw-libs.sh --fetch [PREFIX]  only downloads (the build needs no network)
#
# PREFIX is build-windows/mingw-libs unless given. It then holds include/gif_lib.h,
# include/yaml-cpp/, lib/libgif.a, lib/libyaml-cpp.a and lib/cmake/yaml-cpp/. To use them,
# configure with the toolchain file and -DCLAVIMO_MINGW_LIBS=PREFIX (an absolute path;
# scripts/build-windows.sh does both): the toolchain file puts PREFIX on CMAKE_FIND_ROOT_PATH,
# so that find_package(yaml-cpp) gives the target `yaml-cpp` and find_package(GIF) `GIF::GIF`,
# found only there and in MinGW's own folder, never in the host's /usr.
#
# The source packages come through `apt-get source`; scripts/install-deps.sh windows adds the
# deb-src entries it needs. They are kept in ~/.cache/clavimo/debian-sources (XDG_CACHE_HOME),
# so that every build tree of the machine shares one download and builds without a network
# (the Windows tests run in a network namespace of their own). Before each use, every file is
# checked against the SHA256 that apt's signed source lists give for it, as apt-get source
# checks what it downloads. A file PREFIX/stamp names the versions, the compiler and this
# script's checksum: when they match, nothing is rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."

fetch_only=false
[ "${1:-}" = --fetch ] && { fetch_only=true; shift; }
prefix=${1:-build-windows/mingw-libs}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
sources=${XDG_CACHE_HOME:-$HOME/.cache}/clavimo/debian-sources
mkdir -p "$sources"
cc=x86_64-w64-mingw32-gcc-posix
say() { echo "build-mingw-libs.sh: $*"; }
fail() { echo "build-mingw-libs.sh: $*" >&2; exit 1; }

# One build at a time in a prefix (the Windows build and another caller may start together),
# and one download at a time into the cache.
exec 9>"$prefix/lock"
flock 9
exec 8>"$sources/lock"
flock 8

# The versions of the Linux build's packages, by their source package's version.
source_version() {
    dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null ||
        fail "$1 is not installed, so the version to build is not known (scripts/install-deps.sh run)"
}
gif_version=$(source_version libgif-dev)
yaml_version=$(source_version libyaml-cpp-dev)
gif_dsc=giflib_${gif_version#*:}.dsc
yaml_dsc=yaml-cpp_${yaml_version#*:}.dsc

stamp="giflib $gif_version
yaml-cpp $yaml_version
$($cc --version | head -n 1)
$(sha256sum <"$0" | cut -d' ' -f1)"
if ! $fetch_only && [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

# Each file of both source packages with its SHA256, from apt's lists (no network needed).
packages=("giflib=$gif_version" "yaml-cpp=$yaml_version")
checksums=$(apt-get source --print-uris "${packages[@]}" 2>/dev/null |
    sed -n "s/^'[^']*' \([^ ]*\) [0-9]* SHA256:\([0-9a-f]*\)\$/\2  \1/p")
[ -n "$checksums" ] ||
    fail "apt has no source package ${packages[*]} (scripts/install-deps.sh windows adds" \
        "the deb-src entries, then apt-get update)"
whole() { (cd "$sources" && sha256sum --quiet --check --strict <<<"$checksums") >/dev/null 2>&1; }
if ! whole; then
    say "downloading Debian's source packages giflib $gif_version and yaml-cpp $yaml_version"
    (cd "$sources" && awk '{ print $2 }' <<<"$checksums" | xargs rm -f &&
        apt-get source --download-only "${packages[@]}") >"$sources/download.log" 2>&1 || true
    whole || {
        tail -n 5 "$sources/download.log" >&2
        fail "the download failed or does not match apt's checksums (it needs the network and" \
            "deb-src entries: scripts/install-deps.sh windows); apt's output is in" \
            "$sources/download.log"
    }
fi
exec 8>&-
$fetch_only && exit 0

start=$SECONDS
rm -rf "$prefix/include" "$prefix/lib" "$prefix/stamp" "$prefix"/work.*
work=$(mktemp -d "$prefix/work.XXXXXX")
log=$prefix/build.log
: >"$log"
trap 'echo "build-mingw-libs.sh: the build failed; its output is in $log" >&2' ERR

# dpkg-source checks each file against the checksums of the .dsc and applies Debian's patches.
(cd "$work" && dpkg-source -x "$sources/$gif_dsc" giflib && dpkg-source -x "$sources/$yaml_dsc" \
    yaml-cpp) >>"$log" 2>&1

# giflib: Debian builds it with its own Makefile; only the static library is made here, from
# the library's objects (the utilities and the shared library are of no use to the build).
mkdir -p "$prefix/include" "$prefix/lib"
make -C "$work/giflib" -j"$(nproc)" CC="$cc" AR=x86_64-w64-mingw32-ar \
    CFLAGS="-std=gnu99 -Wall -O2" libgif.a >>"$log" 2>&1
cp "$work/giflib/libgif.a" "$prefix/lib/"
cp "$work/giflib/gif_lib.h" "$prefix/include/"

# yaml-cpp: its own CMake build, static, without its tests, tools and contrib parsers' tests.
cmake -S "$work/yaml-cpp" -B "$work/yaml-cpp-build" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DBUILD_TESTING=OFF >>"$log" 2>&1
cmake --build "$work/yaml-cpp-build" -j"$(nproc)" >>"$log" 2>&1
cmake --install "$work/yaml-cpp-build" >>"$log" 2>&1

rm -rf "$work"
echo "$stamp" >"$prefix/stamp"
say "giflib $gif_version and yaml-cpp $yaml_version built into $prefix in $((SECONDS - start)) s"
