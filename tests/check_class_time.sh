#!/bin/sh
# Measures clavimo-check --class as docs/checking.md quotes it: thirty learners, a third of
# them hanging until the task's 20 s limit, with the default -j, pinned to four cores.
#   tests/check_class_time.sh BUILD [ROUNDS [SIMULATOR]]
# Prints each round's seconds, then the median and the spread; the load average beside them.
set -eu
build=$1
rounds=${2:-3}
simulator=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/task.yaml" <<'TASK'
name: Floor two in 20 s
version: 1
limits: {timeout: 20s, max-bytes: 10000}
steps:
  - wait-client:
  - wait-state: {floor: 2}
  - wait-leave: {reason: 255}
  - expect-state: {position: 278}
TASK
for i in $(seq -w 1 30); do
    mkdir -p "$scratch/class/learner$i"
    case $((1$i % 3)) in
        0) echo hangs-before-connecting ;;
        1) echo correct ;;
        *) echo off-by-one ;;
    esac >"$scratch/class/learner$i/behaviour"
done
times=""
for round in $(seq "$rounds"); do
    start=$(date +%s.%N)
    taskset -c 0-3 "$build/clavimo-check" ${simulator:+--simulator "$simulator"} "$scratch/task.yaml" --class "$scratch/class" -- \
        python3 "$here/fixtures/learners/learner.py" '{dir}' >"$scratch/table" || true
    end=$(date +%s.%N)
    took=$(echo "$end - $start" | bc)
    times="$times $took"
    echo "round $round: $took s, $(grep -c ' PASS ' "$scratch/table") passed, load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "$times" | tr ' ' '\n' | grep . | sort -n | awk '{v[NR]=$1} END {printf "median %.1f s, spread %.1f-%.1f s over %d rounds\n", v[int((NR+1)/2)], v[1], v[NR], NR}'
