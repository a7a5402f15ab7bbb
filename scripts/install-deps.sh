#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libsdl2-dev libx11-dev libspng-dev libpng-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth netcat-openbsd python3
    clang libclang-rt-14-dev  # the fuzz target
    clang-format              # scripts/check-format.sh
    xfonts-base               # tools/make_font.py reads its misc-fixed font
    help2man lintian          # the manual pages; the package check of the install test
    nlohmann-json3-dev sigrok-cli gtkwave
    libgif-dev libyaml-cpp-dev chromium  # clavimo --gif; clavimo-check and its report's test
    g++-mingw-w64-x86-64-posix wine wine64 fonts-wine  # the Windows build and its tests
    strace dbus-x11           # the session bus test traces a run with dbus-launch present
    weston                    # the Wayland test's compositor, nested in Xvfb
    g++-aarch64-linux-gnu g++-i686-linux-gnu qemu-user  # scripts/test-cross.sh
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
