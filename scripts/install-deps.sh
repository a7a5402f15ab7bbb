#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, when any is missing (root, or sudo):
#
#   scripts/install-deps.sh run         build and run the programs (scripts/run.sh)
#   scripts/install-deps.sh test        all of the test command (scripts/test.sh): run, windows
#                                       and the test tools
#   scripts/install-deps.sh windows     cross-build the Windows programs and run them under Wine
#   scripts/install-deps.sh bench       the benchmarks (bench/run.sh)
#   scripts/install-deps.sh screenshot  docs/screenshot.png (scripts/screenshot.sh)
#
# Several purposes may be given. Prints what it installs and a line when done; apt's own
# output goes to a log file, shown (its end) and named when something fails.
set -euo pipefail

# One package a line where it helps to say what needs it; each package in one list only.
run=(
    build-essential cmake pkg-config
    libsdl2-dev libx11-dev libwayland-dev  # the window; Xlib and libwayland for a lost display
    libspng-dev                            # --screenshot
    libgif-dev                             # --gif
    nlohmann-json3-dev                     # --state
    libyaml-cpp-dev                        # clavimo-check's task files
    xvfb xauth                             # a virtual display where there is none
)
windows=(
    g++-mingw-w64-x86-64-posix
    wine wine64 fonts-wine
    libstb-dev  # the Windows build's PNG writer and clavimo-check's reader (header only)
    dpkg-dev    # apt-get source: yaml-cpp and giflib, cross-built (scripts/build-mingw-libs.sh)
)
tests=(
    googletest libgtest-dev libgmock-dev
    netcat-openbsd python3    # clients of the end-to-end tests
    clang libclang-rt-14-dev  # the fuzz target
    clang-format              # scripts/check-format.sh
    xfonts-base               # tools/make_font.py reads its misc-fixed font
    help2man lintian          # the manual pages; the package check of the install test
    sigrok-cli gtkwave        # independent readers of the VCD output
    chromium                  # clavimo-check's report, rendered
    strace dbus-x11           # the session bus test traces a run with dbus-launch present
    weston                    # the Wayland test's compositor, nested in Xvfb
    g++-aarch64-linux-gnu g++-i686-linux-gnu qemu-user  # scripts/test-cross.sh
    libboost-dev  # gfx_test's 128-bit reference arithmetic where the compiler has none (i686)
)
support=(
    libpng-dev  # tests/support, which the benchmarks share, reads screenshots with a decoder apart
)
bench=(
    libbenchmark-dev  # the drawing micro-benchmarks
    valgrind          # instructions per byte (callgrind)
)
screenshot=(
    x11-apps imagemagick  # xwd, and convert to PNG
)

wanted=()
want_sources=false
for purpose in "$@"; do
    case $purpose in
        run) wanted+=("${run[@]}") ;;
        test) wanted+=("${run[@]}" "${windows[@]}" "${support[@]}" "${tests[@]}") want_sources=true ;;
        windows) wanted+=("${run[@]}" "${windows[@]}") want_sources=true ;;
        bench) wanted+=("${run[@]}" "${support[@]}" "${bench[@]}") ;;
        screenshot) wanted+=("${run[@]}" "${screenshot[@]}") ;;
        *) wanted=() && break ;;
    esac
done
usage="usage: install-deps.sh run|test|windows|bench|screenshot..."
[ ${#wanted[@]} -gt 0 ] || { echo "$usage" >&2; exit 2; }

missing=()
for p in "${wanted[@]}"; do
    case " ${missing[*]} " in *" $p "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The Windows build cross-builds yaml-cpp and giflib from Debian's source packages, so apt
# needs the source indexes of the Debian archive the binary packages come from: for each deb822
# entry of that archive (URIs ending in /debian or /debian-security) a deb-src entry with the
# same suites and key, in a file of its own, made once; and apt's lists updated while none of
# the source indexes is there.
deb_src=/etc/apt/sources.list.d/clavimo-deb-src.sources
source_entries() {
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /(^|\n)URIs:[^\n]*\/debian(-security)?\/?(\n|$)/ &&
         !/(^|\n)Enabled: *no/ {
             sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
         }' /etc/apt/sources.list.d/*.sources 2>/dev/null
}
source_indexes() { apt-get indextargets --format '$(FILENAME)' 'Created-By: Sources'; }
any_exists() {
    for file in "$@"; do [ -e "$file" ] && return 0; done
    return 1
}
add_entries=false need_update=false
if $want_sources; then
    if [ -z "$(source_indexes)" ]; then
        [ -n "$(source_entries)" ] || {
            echo "install-deps.sh: no deb822 entry of the Debian archive in" \
                "/etc/apt/sources.list.d to add a deb-src entry beside (the Windows build" \
                "needs Debian's source packages)" >&2
            exit 1
        }
        add_entries=true need_update=true
    else
        # shellcheck disable=SC2046  # file names of apt's lists, without spaces
        any_exists $(source_indexes) || need_update=true
    fi
fi
[ ${#missing[@]} -eq 0 ] && ! $need_update && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "install-deps.sh: installing ${missing[*]} needs root or sudo" >&2
        exit 1
    fi
    sudo="sudo"
fi
log=${TMPDIR:-/tmp}/clavimo-install-deps.log
export DEBIAN_FRONTEND=noninteractive
if $need_update; then
    if $add_entries; then
        echo "install-deps.sh: adding $deb_src (Debian's source packages)"
        source_entries | $sudo tee "$deb_src" >/dev/null
    fi
    echo "install-deps.sh: updating apt's lists"
    if ! $sudo apt-get -o DPkg::Lock::Timeout=600 update >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "install-deps.sh: apt-get update failed; its whole output is in $log" >&2
        exit 1
    fi
    [ ${#missing[@]} -gt 0 ] || exit 0
fi
echo "install-deps.sh: installing ${#missing[@]} packages and what they need: ${missing[*]}"
echo "install-deps.sh: apt's output in $log"
if ! { $sudo apt-get -o DPkg::Lock::Timeout=600 update &&
    $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "install-deps.sh: the install failed; apt's whole output is in $log" >&2
    exit 1
fi
echo "install-deps.sh: done, $(grep -c '^Setting up ' "$log") packages set up"
