#!/usr/bin/env bash
# End to end under Xvfb with trayer as the tray host: the radio's icon docks, a right click
# opens its menu, the third station streams from the local RTSP server, and "退出" ends the
# program cleanly. Screenshots go to $TEST_BINARY_DIR/e2e_tray-*.png.
set -euo pipefail

bin="${TEST_BINARY_DIR:?}/bin"
out="${TEST_BINARY_DIR}"
for tool in Xvfb trayer xdotool xwininfo import; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
for prog in sonoril rtsp-test-server; do
  [ -x "$bin/$prog" ] || { echo "FAIL: $bin/$prog is not built"; exit 1; }
done

tmp="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$tmp"/*.log; do echo "--- $(basename "$log")"; cat "$log"; done
  exit 1
}

# Polls `$@` every 0.1 s for up to $timeout seconds.
wait_for() {
  local timeout="$1"; shift
  local i
  for ((i = 0; i < timeout * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# --- display and tray host
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$tmp/display")"

trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  --transparent false --tint 0xdddddd >"$tmp/trayer.log" 2>&1 &
pids+=($!)
trayer_window() { xdotool search --onlyvisible --name '^panel$' 2>/dev/null | head -n1; }
trayer_up() { [ -n "$(trayer_window)" ]; }
wait_for 10 trayer_up || fail "trayer did not map its panel"
tray="$(trayer_window)"

# --- stations
"$bin/rtsp-test-server" --port 0 >"$tmp/server.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q '^PORT ' "$tmp/server.log" || fail "the RTSP server did not start"
port="$(awk '/^PORT /{print $2; exit}' "$tmp/server.log")"

mkdir -p "$tmp/config/sonoril"
cat >"$tmp/config/sonoril/sonoril.ini" <<INI
[radio]
StreamHost=127.0.0.1
StreamPort=$port
AudioSink="fakesink sync=true"
INI

# --- the radio, with no session bus: notices become Qt's own tray balloons
XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
  "$bin/sonoril" >"$tmp/sonoril.log" 2>&1 &
radio=$!
pids+=("$radio")

# The icon is a window of the radio's that trayer has embedded below its panel.
icon_window() {
  local w
  for w in $(xdotool search --onlyvisible --class sonoril 2>/dev/null); do
    xwininfo -tree -id "$tray" | grep -q "^ *$(printf '0x%x' "$w") " && { echo "$w"; return 0; }
  done
  return 1
}
wait_for 15 icon_window >/dev/null || fail "the tray icon did not dock in trayer"
icon="$(icon_window)"
kill -0 "$radio" 2>/dev/null || fail "sonoril ended early"
sleep 0.5
import -window root "$out/e2e_tray-start.png"

# The menu is the radio's one tall window (a notice balloon is a short one).
menu_open() {
  local w
  for w in $(xdotool search --onlyvisible --class sonoril 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Height:/{print $2}')" -gt 150 ] && return 0
  done
  return 1
}

# --- right click: the menu; Down x3 picks the third station
xdotool mousemove --window "$icon" 5 5 click 3
wait_for 5 menu_open || fail "no menu after a right click on the icon"
xdotool key Down Down Down
sleep 0.3
import -window root "$out/e2e_tray-menu.png"
xdotool key Return
wait_for 20 grep -q '^OPEN /encoder/cnr3 ' "$tmp/server.log" || fail "station 3 was not requested"
sleep 1
import -window root "$out/e2e_tray-playing.png"
kill -0 "$radio" 2>/dev/null || fail "sonoril ended while playing"

# --- "退出", the last item (Up from no selection), ends the program and its stream
xdotool mousemove --window "$icon" 5 5 click 3
wait_for 5 menu_open || fail "no menu for the exit"
xdotool key Up Return
wait_for 10 bash -c "! kill -0 $radio 2>/dev/null" || fail "sonoril did not end after 退出"
status=0
wait "$radio" || status=$?
[ "$status" -eq 0 ] || fail "sonoril exited with $status"
wait_for 10 grep -q '^CLOSE /encoder/cnr3 ' "$tmp/server.log" || fail "the stream was not closed on exit"
echo "PASS: docked, menu opened, station 3 streamed, exit closed the stream"
