#!/bin/sh
# Fails, naming the files, when any C or C++ source differs from what clang-format makes of it
# with the repository's .clang-format. Fix with: clang-format -i FILE...
set -eu
cd "$(dirname "$0")/.."
files=$(find src tests bench examples -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
# shellcheck disable=SC2086 # one argument per file; no source name has a space
if ! clang-format --dry-run --Werror $files 2>/dev/null; then
    echo "check-format.sh: not formatted (clang-format -i):" >&2
    for f in $files; do
        clang-format --dry-run --Werror "$f" 2>/dev/null || echo "  $f" >&2
    done
    exit 1
fi
