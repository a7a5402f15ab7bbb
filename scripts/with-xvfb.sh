#!/bin/sh
# Runs COMMAND with an X display: the one in DISPLAY when it is set, or else a private Xvfb
# on a free display (Xvfb -displayfd picks it and reports it once it accepts clients), which
# is stopped when COMMAND ends. The exit status is COMMAND's. The server never resets: by
# default an X server resets whenever its last client leaves, and a client that connects
# meanwhile (the next test) is dropped or never answered.
#
#   scripts/with-xvfb.sh COMMAND [ARG]...
set -eu
[ $# -gt 0 ] || { echo "usage: with-xvfb.sh COMMAND [ARG]..." >&2; exit 2; }
[ -z "${DISPLAY:-}" ] || exec "$@"

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb writes the number when it is ready; the pipe ends empty if it fails first. Several
# servers starting at once now and then fail to set up their keyboard: tried three times.
start_xvfb() {
    rm -f "$work/display"
    mkfifo "$work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    number=
    read -r number <"$work/display" || true
    [ -n "$number" ] && kill -0 "$xvfb_pid" 2>/dev/null
}
attempt=1
until start_xvfb; do
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
    if [ "$attempt" -ge 3 ]; then
        echo "with-xvfb.sh: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    attempt=$((attempt + 1))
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
