#!/bin/sh
# Runs COMMAND with an X display: the one in DISPLAY when it is set, or else a private Xvfb
# on a free display, which is stopped when COMMAND ends. The exit status is COMMAND's. The
# server never resets: by default an X server resets whenever its last client leaves, and a
# client that connects meanwhile (the next test) is dropped or never answered.
#
#   scripts/with-xvfb.sh COMMAND [ARG]...
#
# The display number is claimed here with an X lock file made exclusively: Xvfb makes none,
# and servers in different network namespaces (where each has an abstract socket of its own)
# would otherwise all take :0 and share its socket file and compiled keymap.
set -eu
[ $# -gt 0 ] || { echo "usage: with-xvfb.sh COMMAND [ARG]..." >&2; exit 2; }
[ -z "${DISPLAY:-}" ] || exec "$@"

work=$(mktemp -d)
xvfb_pid=
lock=
cleanup() {
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    [ -z "$lock" ] || rm -f "$lock"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The first number from $1 up with neither a socket nor a live lock; a lock whose process is
# gone is taken over.
claim_display() {
    n=$1
    while [ "$n" -lt 1000 ]; do
        file=/tmp/.X$n-lock
        if [ ! -e "/tmp/.X11-unix/X$n" ] && (set -C && printf '%10d\n' $$ >"$file") 2>/dev/null
        then
            lock=$file
            number=$n
            return 0
        fi
        holder=$( (tr -d ' ' <"$file") 2>/dev/null || true)
        if [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null; then
            rm -f "$file"
            continue
        fi
        n=$((n + 1))
    done
    return 1
}

# Xvfb writes the number to the pipe once it accepts clients; the pipe ends empty if it fails
# first. A failed start is tried again on the next number, twice.
start_xvfb() {
    claim_display "$1" || return 1
    rm -f "$work/display"
    mkfifo "$work/display"
    Xvfb ":$number" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
        3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    ready=
    read -r ready <"$work/display" || true
    [ -n "$ready" ] && kill -0 "$xvfb_pid" 2>/dev/null
}
attempt=1
first=10
number=$first
until start_xvfb "$first"; do
    [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
    [ -z "$lock" ] || rm -f "$lock"
    lock=
    if [ "$attempt" -ge 3 ]; then
        echo "with-xvfb.sh: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2 2>/dev/null || true
        exit 1
    fi
    attempt=$((attempt + 1))
    first=$((number + 1))
done
export DISPLAY=":$number"
echo "with-xvfb.sh: a private Xvfb on DISPLAY=$DISPLAY" >&2

# In the background so that a TERM or INT for this script reaches COMMAND too; its standard
# input stays this script's.
exec 4<&0
"$@" <&4 4<&- &
command_pid=$!
trap 'kill "$command_pid" 2>/dev/null || true' INT TERM
status=0
wait "$command_pid" || status=$?
while kill -0 "$command_pid" 2>/dev/null; do
    status=0
    wait "$command_pid" || status=$?
done
exit "$status"
