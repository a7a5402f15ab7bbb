#!/bin/sh
# Runs a program on the first N CPUs this shell may use (all of them when it may use fewer):
#   tests/on_first_cpus.sh N PROGRAM [ARG...]
set -eu
count=$1
shift
allowed=$(taskset -pc $$ | sed 's/.*: *//')
first=$(echo "$allowed" | tr ',' '\n' | while IFS=- read -r low high; do
    seq "$low" "${high:-$low}"
done | head -n "$count" | paste -sd, -)
exec taskset -c "$first" "$@"
