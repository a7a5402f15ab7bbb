#!/bin/sh
# Runs a Windows test program under Wine (the command line after this script's name) with
# its output in a file, then prints the file and ends with the program's status. The first
# window of a program starts Wine's desktop process, which inherits the program's streams and
# keeps them open for about ten seconds after the program has ended: with a pipe there, ctest
# would wait for it.
out=$(mktemp)
status=0
"$@" >"$out" 2>&1 </dev/null || status=$?
cat "$out"
rm -f "$out"
exit "$status"
