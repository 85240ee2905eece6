#!/usr/bin/env bash
# The real program started twice, once with a session bus (a private dbus-daemon) and once
# without one (the lock in XDG_RUNTIME_DIR). The second start ends with status 0 and the first
# keeps running. On the bus the first answers as the media player "Ondaro", and Quit ends it.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../../scripts/lib/common.sh"

bin="${TEST_BINARY_DIR:?}/bin"
for tool in dbus-daemon dbus-send flock timeout; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x "$bin/sonoril" ] || { echo "FAIL: $bin/sonoril is not built"; exit 1; }

tmp="$(mktemp -d)"
at_exit rm -rf "$tmp"
fail() {
  trap - ERR
  echo "FAIL: $*"
  for log in "$tmp"/*.log; do echo "--- $(basename "$log")"; cat "$log"; done
  exit 1
}
trap 'fail "line $LINENO: $BASH_COMMAND"' ERR

mkdir -p "$tmp/config/sonoril"
printf '[radio]\nAudioSink=fakesink\n' >"$tmp/config/sonoril/sonoril.ini"
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$tmp/config"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
mkdir -m 700 "$tmp/run-a" "$tmp/run-b" "$tmp/run-c"

# A start that must end at once, with status 0, saying why.
second_start() {
  local status=0
  timeout 20 env "$@" "$bin/sonoril" >"$tmp/second.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "the second start ended with status $status"
  grep -q 'already running' "$tmp/second.log" || fail "the second start did not find the first"
}

# --- with a session bus
dbus-daemon --session --nofork --print-address=3 3>"$tmp/bus-address" >"$tmp/dbus.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q . "$tmp/bus-address" || fail "dbus-daemon did not start"
bus="$(head -n1 "$tmp/bus-address")"
mpris() {
  DBUS_SESSION_BUS_ADDRESS="$bus" dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.sonoril \
    /org/mpris/MediaPlayer2 "$@"
}

DBUS_SESSION_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$tmp/run-a" "$bin/sonoril" >"$tmp/first.log" 2>&1 &
first=$!
PIDS+=("$first")
identity() { mpris org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2 string:Identity 2>/dev/null; }
wait_for 10 identity >"$tmp/identity" || fail "the radio did not appear on the bus as a media player"
grep -q '"Ondaro"' "$tmp/identity" || fail "Identity: $(cat "$tmp/identity")"

# Another runtime folder: only the bus can tell that the radio runs.
second_start DBUS_SESSION_BUS_ADDRESS="$bus" XDG_RUNTIME_DIR="$tmp/run-b"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"

mpris org.mpris.MediaPlayer2.Quit >/dev/null
wait_for 10 bash -c "! kill -0 $first 2>/dev/null" || fail "Quit did not end the radio"
status=0
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "the radio ended with status $status after Quit"

# --- without a bus: the lock
XDG_RUNTIME_DIR="$tmp/run-c" "$bin/sonoril" >"$tmp/first-nobus.log" 2>&1 &
first=$!
PIDS+=("$first")
locked() { [ -e "$tmp/run-c/sonoril.lock" ] && ! flock -n "$tmp/run-c/sonoril.lock" true; }
wait_for 10 locked || fail "the radio took no lock in its runtime folder"
second_start XDG_RUNTIME_DIR="$tmp/run-c"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"
echo "PASS: a second start found the first on the bus and by the lock, and ended with status 0"
