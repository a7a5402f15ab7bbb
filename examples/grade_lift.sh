#!/bin/sh
# Grades one program: does it bring the lift to the first floor, with no refused byte?
# Usage: grade_lift.sh PROGRAM [ARG]...
# The program is run with the simulator's port as its last argument. Prints PASS or FAIL
# with what the simulator saw; exit status 0 for PASS, 1 for FAIL, 2 if it could not grade.
set -u
work=$(mktemp -d)
sim=""
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT

# A simulator of its own, with no window, on a port nobody else uses; it ends by itself
# after two minutes whatever the program does, and writes the state file when it ends.
clavimo --headless --port 0 --timeout 120 --state "$work/state.json" \
    --trace "$work/trace.txt" >"$work/out" &
sim=$!
port=""
while [ -z "$port" ]; do
    kill -0 "$sim" 2>/dev/null || { echo "ERROR: the simulator did not start"; exit 2; }
    # Only a whole first line: its port may be written in more than one piece.
    [ "$(wc -l 2>/dev/null <"$work/out" || echo 0)" -ge 1 ] &&
        port=$(sed -n '1s/^listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/out")
    sleep 0.1
done

"$@" "$port" >"$work/program.out" 2>&1
program_status=$?

# Stop serving: the simulator writes the state file and ends. Right after the program's
# last client it is between two cycles and refuses for a moment: --wait tries again.
if ! clavimo-send --wait 10 --port "$port" 0 >/dev/null; then
    wait "$sim"
    echo "ERROR: the simulator stopped early (status $?)"
    sim=""
    exit 2
fi
wait "$sim"
sim=""

python3 - "$work/state.json" "$program_status" <<'CHECK'
import json, sys
state = json.load(open(sys.argv[1]))
passed = state["position"] == 139 and state["refused"] == 0 and sys.argv[2] == "0"
print("PASS" if passed else "FAIL",
      f"position={state['position']} refused={state['refused']} bytes={state['bytes']}",
      f"clients={state['clients']} program_status={sys.argv[2]}")
sys.exit(0 if passed else 1)
CHECK
