#!/usr/bin/env bash
# End to end under Xvfb with openbox (when installed) and trayer as the tray host: the radio's
# icon docks and its start balloon opens beside it, a second start leaves one icon, a right
# click opens the menu, the third station streams from the local RTSP server, and "退出" ends
# the program cleanly. Screenshots go to $TEST_BINARY_DIR/e2e_tray-*.png.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../../scripts/lib/common.sh"

bin="${TEST_BINARY_DIR:?}/bin"
out="${TEST_BINARY_DIR}"
for tool in Xvfb trayer xdotool xwininfo import; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
for prog in sonoril rtsp-test-server; do
  [ -x "$bin/$prog" ] || { echo "FAIL: $bin/$prog is not built"; exit 1; }
done

begin_test

# Screenshots show what happened; one that cannot be taken fails nothing.
shot() { import -window root "$out/e2e_tray-$1.png" 2>>"$tmp/import.log" || echo "note: no screenshot $1"; }

# --- display, window manager and tray host
start_xvfb "$tmp" || fail "Xvfb did not start"
if command -v openbox >/dev/null; then
  start_openbox "$tmp" || fail "openbox did not start"
fi
start_trayer "$tmp" 120 || fail "trayer did not map its panel"
trayer_pid="${PIDS[-1]}"

# --- stations
"$bin/rtsp-test-server" --port 0 >"$tmp/server.log" 2>&1 &
PIDS+=($!)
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
mkdir -m 700 "$tmp/run"
export XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
  XDG_RUNTIME_DIR="$tmp/run"
# The balloon: a wide, short top-level window of the radio. Prints "X WIDTH".
balloon() {
  local w info
  for w in $(xdotool search --onlyvisible --class sonoril 2>/dev/null); do
    info="$(xwininfo -id "$w")"
    awk '/Absolute upper-left X:/{x=$4} /Width:/{w=$2} /Height:/{h=$2}
      END { if (w > 100 && h < 150) { print x, w; ok=1 } exit !ok }' <<<"$info" && return 0
  done
  return 1
}

# A tray host that docks late (held still for a moment): until it has placed the icon, the
# start balloon has nowhere to point and must not open in the screen's corner.
kill -STOP "$trayer_pid"
"$bin/sonoril" >"$tmp/sonoril.log" 2>&1 &
radio=$!
PIDS+=("$radio")
wait_for 10 bash -c "xdotool search --class sonoril >/dev/null 2>&1" || fail "sonoril made no window"
sleep 0.7
if balloon >"$tmp/early"; then
  shot early
  kill -CONT "$trayer_pid"
  fail "a balloon opened before the icon was docked, at x=$(cut -d' ' -f1 "$tmp/early")"
fi
kill -CONT "$trayer_pid"

wait_for 15 tray_icon sonoril >/dev/null || fail "the tray icon did not dock in trayer"
kill -0 "$radio" 2>/dev/null || fail "sonoril ended early"
wait_for 10 balloon >/dev/null || fail "no start balloon"
read -r bx bw <<<"$(balloon)"
shot start
# The icon sits at the panel's right end, so a balloon placed by it reaches the right half.
[ $((bx + bw)) -gt 512 ] || fail "the start balloon opened at x=$bx (width $bw), away from the icon"

# --- a second start ends at once, leaving the one icon
status=0
timeout 20 "$bin/sonoril" >"$tmp/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
grep -q 'already running' "$tmp/second.log" || fail "the second start did not find the first"
icons="$(xwininfo -tree -id "$TRAY" | grep -c '"sonoril"' || true)"
[ "$icons" -eq 1 ] || fail "$icons tray icons of sonoril after a second start"

# The menu is the radio's one tall window (a notice balloon is a short one).
menu_open() {
  local w
  for w in $(xdotool search --onlyvisible --class sonoril 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Height:/{print $2}')" -gt 150 ] && return 0
  done
  return 1
}

# --- right click: the menu; Down x3 picks the third station
wait_for 5 right_click_icon sonoril || fail "the tray icon could not be clicked"
wait_for 5 menu_open || fail "no menu after a right click on the icon"
xdotool key Down Down Down
sleep 0.3
shot menu
xdotool key Return
wait_for 20 grep -q '^OPEN /encoder/cnr3 ' "$tmp/server.log" || fail "station 3 was not requested"
sleep 1
shot playing
kill -0 "$radio" 2>/dev/null || fail "sonoril ended while playing"

# --- "退出", the last item (Up from no selection), ends the program and its stream
wait_for 5 right_click_icon sonoril || fail "the tray icon could not be clicked for the exit"
wait_for 5 menu_open || fail "no menu for the exit"
xdotool key Up Return
wait_for 10 bash -c "! kill -0 $radio 2>/dev/null" || fail "sonoril did not end after 退出"
status=0
wait "$radio" || status=$?
[ "$status" -eq 0 ] || fail "sonoril exited with $status"
wait_for 10 grep -q '^CLOSE /encoder/cnr3 ' "$tmp/server.log" || fail "the stream was not closed on exit"
echo "PASS: docked, balloon beside the icon, one icon after a second start, menu opened, station 3 streamed, exit closed the stream"
