#!/usr/bin/env bash
# The radio started where GStreamer has no playbin (a registry of its own over an empty plugin
# folder), under Xvfb with openbox and trayer and a session bus of its own: only the box with the
# reason comes up. No tray icon ever docks and no notice is sent; once the box is answered the
# program ends with status 1. Screenshot: $TEST_BINARY_DIR/e2e_no_player-box.png.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../../scripts/lib/common.sh"

bin="${TEST_BINARY_DIR:?}/bin"
for tool in Xvfb trayer openbox xdotool xwininfo import dbus-daemon dbus-monitor; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x "$bin/sonoril" ] || { echo "FAIL: $bin/sonoril is not built"; exit 1; }

begin_test

start_xvfb "$tmp" || fail "Xvfb did not start"
start_openbox "$tmp" || fail "openbox did not start"
start_trayer "$tmp" 120 || fail "trayer did not map its panel"

# Every call to the notification service on the bus is seen, answered or not.
dbus-daemon --session --nofork --print-address=3 3>"$tmp/bus-address" >"$tmp/dbus.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q . "$tmp/bus-address" || fail "dbus-daemon did not start"
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus-address")"
dbus-monitor "interface='org.freedesktop.Notifications'" >"$tmp/monitor.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q 'NameAcquired\|member=' "$tmp/monitor.log" || sleep 0.5

mkdir -m 700 "$tmp/run" "$tmp/plugins"
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" QT_QPA_PLATFORM=xcb \
  GST_PLUGIN_SYSTEM_PATH_1_0="$tmp/plugins" GST_PLUGIN_PATH_1_0="" GST_REGISTRY_1_0="$tmp/registry.bin"
"$bin/sonoril" >"$tmp/sonoril.log" 2>&1 &
radio=$!
PIDS+=("$radio")

# The box: a window of the radio titled as the program, wider than its tray icon.
box() {
  local w
  for w in $(xdotool search --all --onlyvisible --class --name '^sonoril$' 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Width:/{print $2}')" -gt 150 ] && { echo "$w"; return 0; }
  done
  return 0
}
# Until the box is there and for a moment after, the icon must never dock.
docked=""
for ((i = 0; i < 150; i++)); do
  tray_icon sonoril >/dev/null 2>&1 && docked=yes
  [ -n "$(box)" ] && break
  kill -0 "$radio" 2>/dev/null || fail "sonoril ended before showing its box"
  sleep 0.1
done
w="$(box)"
[ -n "$w" ] || fail "no box"
for ((i = 0; i < 10; i++)); do
  tray_icon sonoril >/dev/null 2>&1 && docked=yes
  sleep 0.1
done
import -window root "$TEST_BINARY_DIR/e2e_no_player-box.png" 2>/dev/null || echo "note: no screenshot"
[ -z "$docked" ] || fail "a tray icon docked although playbin is missing"
grep -q 'playbin' "$tmp/sonoril.log" || fail "the reason does not name playbin: $(cat "$tmp/sonoril.log")"

xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"
xdotool key Return
wait_for 10 bash -c "! kill -0 $radio 2>/dev/null" || fail "sonoril did not end after its box was answered"
status=0
wait "$radio" || status=$?
[ "$status" -eq 1 ] || fail "sonoril exited with $status, not 1"
if grep -q 'member=Notify' "$tmp/monitor.log"; then fail "a notice was sent"; fi
echo "PASS: without playbin only the box came up, no icon docked, no notice was sent, exit status 1"
