#!/usr/bin/env bash
# Runs each GoogleTest program of a build whole and shuffled, one process for all of its tests
# (ctest starts one process per test): a test that leans on state another test left behind
# then fails. Each program runs in a network namespace of its own where one can be made, so
# that programs serving port 9999 run side by side; otherwise they run one after another.
# The window and soak programs get a private Xvfb each: they find their program's window by
# its title.
#
#   scripts/gtest-shuffled.sh [BUILD-DIR]    (default build)
#
# Prints a line for each program that failed, with its log (gtest's line with the shuffle's
# starting number is at its top), and a closing "N passed, N failed" line of tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# The programs ctest runs through gtest_discover_tests: those given a --gtest_filter.
mapfile -t programs < <(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
seen = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if any(a.startswith("--gtest_filter=") for a in command):
        labels = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
        seen.setdefault(command[0], {"window", "soak"} & set(sum(labels, [])))
for program, display in seen.items():
    print(program, "display" if display else "none")')

if unshare -n true 2>/dev/null; then
    isolate=(unshare -n)
elif unshare -rn true 2>/dev/null; then
    isolate=(unshare -rn)
else
    isolate=()
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/gtest-shuffled.XXXXXX")
trap 'rm -rf "$logs"' EXIT

run_one() {
    local program=$1 log=$logs/$(basename "$1").log status=0
    local command=(env -u DISPLAY "$program" --gtest_shuffle)
    [ "$2" = none ] || command=(env -u DISPLAY scripts/with-xvfb.sh "$program" --gtest_shuffle)
    if [ ${#isolate[@]} -gt 0 ]; then
        "${isolate[@]}" sh -c 'ip link set lo up && exec "$@"' sh "${command[@]}" >"$log" 2>&1 ||
            status=$?
    else
        "${command[@]}" >"$log" 2>&1 || status=$?
    fi
    echo "$status" >"$log.status"
}

# Without namespaces all run one after another. With them, the programs that need a display
# still do, in one queue beside the others, as ctest's port lock has them run: they time
# what the real program does.
if [ ${#isolate[@]} -eq 0 ]; then
    for line in "${programs[@]}"; do run_one $line; done
else
    (for line in "${programs[@]}"; do
        [ "${line#* }" = none ] || run_one $line
    done) &
    running=1
    for line in "${programs[@]}"; do
        [ "${line#* }" = none ] || continue
        if [ "$running" -ge "$(nproc)" ]; then
            wait -n || true
            running=$((running - 1))
        fi
        run_one $line &
        running=$((running + 1))
    done
    wait
fi

passed=0
failed=0
for line in "${programs[@]}"; do
    program=${line% *}
    log=$logs/$(basename "$program").log
    status=$(cat "$log.status")
    count() { sed -n "s/^\[  $1  \] \([0-9]*\) tests\?[,.].*/\1/p" "$log" | tail -n 1; }
    ok=$(count PASSED)
    bad=$(count FAILED)
    passed=$((passed + ${ok:-0}))
    if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
        failed=$((failed + ${bad:-1}))
        echo "gtest-shuffled.sh: $(basename "$program") failed (status $status), run whole and shuffled:"
        cat "$log"
    fi
done
echo "gtest-shuffled.sh: ${#programs[@]} programs whole and shuffled: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
