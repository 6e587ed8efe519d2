#!/usr/bin/env bash
# Runs a command as a screen reader's user runs programs: on a session bus
# of its own, with the desktop's accessibility bus (at-spi2-core's launcher
# and registry) and bench/screen_reader.py reading the windows of the
# program named PROGRAM_NAME through it meanwhile.  Everything it started
# ends with the command; its exit status is the command's.
#
#   bench/with_screen_reader.sh PROGRAM_NAME COMMAND [ARGS...]
set -euo pipefail
if [ -z "${VALDRUNE_OWN_SESSION_BUS:-}" ]; then
  VALDRUNE_OWN_SESSION_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
name=$1
shift
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
# The launcher answers on the session bus once the accessibility bus runs.
for _ in $(seq 200); do
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
  sleep 0.05
done
/usr/bin/python3 "$(dirname "$0")/screen_reader.py" "$name" &
reader=$!
status=0
"$@" || status=$?
kill "$reader" "$launcher" 2>/dev/null || true
wait "$reader" "$launcher" 2>/dev/null || true
exit $status
