#!/bin/sh
# Instructions a byte on the window-less image, per byte stream: callgrind counts a run of
# 2,000 bytes and one of 4,000, and the difference over 2,000 leaves out start-up and the end.
# Counts repeat exactly for the same binary, whatever else the machine does.
#
#   bench/instructions.sh BENCH-DIR     (a build's bench/ folder, holding byte_profile)
#
# Each byte alone (drawn as it comes), then in runs of 256 (acted on one by one, drawn at the
# run's end, as a stream is). Prints "STREAM: N instructions a byte" for each stream, then
# "STREAM in runs of 256: N instructions a byte"; exits 1 if any run failed.
set -eu
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
count=2000
# A byte alone is asked for without RUN, so that builds from before runs can be measured too.
ir() {
    run_arg=
    [ "$3" = 1 ] || run_arg=$3
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" \
        "$bin/byte_profile" "$1" "$2" $run_arg >/dev/null 2>&1 || return 1
    sed -n 's/^summary: *//p' "$tmp/cg"
}
runs="1 256"
if ! "$bin/byte_profile" shaft 1 1 >/dev/null 2>&1; then
    echo "(a build that draws every byte alone: no runs to count)"
    runs=1
fi
for run in $runs; do
    label=
    [ $run = 1 ] || label=" in runs of $run"
    for stream in shaft above below refused random; do
        one=$(ir "$stream" $count $run) && two=$(ir "$stream" $((2 * count)) $run) &&
            echo "$stream$label: $(((two - one) / count)) instructions a byte" || status=1
    done
done
exit $status
