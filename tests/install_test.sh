#!/bin/sh
# Installs the build into a staging prefix and packages it with CPack, then checks both.
# Usage: install_test.sh BUILD-DIR
set -eu
build=$1
source_dir=$(cd "$(dirname "$0")/.." && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

failed=0
check() {
    if ! "$@"; then
        echo "FAIL: $*" >&2
        failed=1
    fi
}

cmake --install "$build" --prefix "$stage/usr" >"$stage/install.log"
prefix=$stage/usr
check test -x "$prefix/bin/clavimo"
check test -x "$prefix/bin/clavimo-send"
check test -x "$prefix/bin/clavimo-check"
check test -f "$prefix/share/applications/clavimo.desktop"
check test -f "$prefix/share/icons/hicolor/scalable/apps/clavimo.svg"
check test -f "$prefix/share/doc/clavimo/README.md"
check test -f "$prefix/share/doc/clavimo/examples/lift_first_floor.c"
check test -f "$prefix/share/doc/clavimo/examples/lift_first_floor.py"
check grep -qx 'Exec=clavimo' "$prefix/share/applications/clavimo.desktop"
# Every relative link of the installed README and its pages resolves from where it is installed.
doc=$prefix/share/doc/clavimo
for page in "$doc/README.md" "$doc"/docs/*.md; do
    for target in $(grep -o '](\([^)]*\))' "$page" | sed 's/^](//; s/)$//; s/#.*//'); do
        case $target in *://* | "") continue ;; esac
        check test -e "$(dirname "$page")/$target"
    done
done
check grep -qF "$(tail -n 1 "$source_dir/src/gfx/FONT-LICENSE")" "$doc/copyright"
if command -v desktop-file-validate >/dev/null; then
    check desktop-file-validate "$prefix/share/applications/clavimo.desktop"
fi
# The installed tool runs on its own, without the build tree.
"$prefix/bin/clavimo-send" --help >"$stage/help.txt"
check grep -q '^Usage: clavimo-send' "$stage/help.txt"
# The installed checker finds the simulator beside it and checks an installed example task.
"$prefix/bin/clavimo-check" "$doc/examples/tasks/floor2.yaml" -- \
    python3 "$doc/examples/tasks/floor2_pass.py" >"$stage/check.txt" 2>&1 || true
check grep -qx 'PASS Floor two' "$stage/check.txt"

(cd "$stage" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/package" \
    >"$stage/cpack.log") || { cat "$stage/cpack.log" >&2; exit 1; }
deb=$(ls "$stage"/package/*.deb)
dpkg-deb -c "$deb" >"$stage/contents.txt"
for f in ./usr/bin/clavimo ./usr/bin/clavimo-send ./usr/bin/clavimo-check \
         ./usr/share/applications/clavimo.desktop \
         ./usr/share/doc/clavimo/examples/lift_first_floor.py \
         ./usr/share/doc/clavimo/examples/tasks/floor2.yaml \
         ./usr/share/doc/clavimo/copyright ./usr/share/doc/clavimo/changelog.gz \
         ./usr/share/man/man1/clavimo.1.gz ./usr/share/man/man1/clavimo-send.1.gz \
         ./usr/share/man/man1/clavimo-check.1.gz; do
    check grep -q " $f\$" "$stage/contents.txt"
done
check test "$(dpkg-deb -f "$deb" Package)" = clavimo
# shlibdeps found the SDL library the simulator links to.
check sh -c "dpkg-deb -f '$deb' Depends | grep -q libsdl2"
check sh -c "dpkg-deb -f '$deb' Depends | grep -q libyaml-cpp"
# Debian's own checker: no error and no warning.
if lintian --fail-on error,warning "$deb" >"$stage/lintian.log" 2>&1; then :; else
    cat "$stage/lintian.log" >&2
    echo "FAIL: lintian $(basename "$deb")" >&2
    failed=1
fi

[ "$failed" -eq 0 ] && echo "installed and packaged: $(basename "$deb")"
exit "$failed"
