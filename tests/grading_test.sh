#!/bin/sh
# The grading script in docs/recording-and-grading.md is examples/grade_lift.sh, word for
# word, and it grades: both example clients pass, a program that stops at the wrong floor
# fails.
# Usage: grading_test.sh SOURCE-DIR PROGRAM-DIR C-EXAMPLE
# (PROGRAM-DIR holds clavimo and clavimo-send.)
set -u
source_dir=$1
program_dir=$2
c_example=$3
PATH="$program_dir:$PATH"
export PATH
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

in_docs=$(awk '/^## Checking and grading programs/ { on = 1; next }
    on && /^## / { exit }
    on && /^```sh$/ { block = 1; next }
    block && /^```$/ { exit }
    block { print }' "$source_dir/docs/recording-and-grading.md")
[ "$in_docs" = "$(cat "$source_dir/examples/grade_lift.sh")" ] ||
    fail "the script in docs/recording-and-grading.md differs from examples/grade_lift.sh"

grade() {
    expected=$1
    shift
    out=$("$source_dir/examples/grade_lift.sh" "$@")
    status=$?
    echo "$* -> $out"
    [ "$status" -eq "$expected" ] || fail "$*: status $status, expected $expected"
}
grade 0 "$c_example"
grade 0 python3 "$source_dir/examples/lift_first_floor.py"
grade 1 clavimo-send --floor 2 --port
exit $failed
