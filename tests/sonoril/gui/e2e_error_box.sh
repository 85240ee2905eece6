#!/usr/bin/env bash
# End to end under Xvfb with openbox and trayer: the radio plays station 3 through a PulseAudio
# of the test's own, which then dies. The "no output" box comes up and blocks nothing: a right
# click still opens the tray menu. When the sound server is back the box closes by itself. With
# the box up once more, "退出" ends the program. While the outage lasts it stays one box, its X
# window the same over the player's retries, and a menu opened meanwhile stays open over them. Screenshots go to $TEST_BINARY_DIR/e2e_error_box-*.png.
set -euo pipefail
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../../../scripts/lib/common.sh"

bin="${TEST_BINARY_DIR:?}/bin"
out="${TEST_BINARY_DIR}"
for tool in Xvfb trayer openbox xdotool xwininfo import pulseaudio pactl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
for prog in sonoril rtsp-test-server; do
  [ -x "$bin/$prog" ] || { echo "FAIL: $bin/$prog is not built"; exit 1; }
done

begin_test
shot() { import -window root "$out/e2e_error_box-$1.png" 2>>"$tmp/import.log" || echo "note: no screenshot $1"; }

start_xvfb "$tmp" || fail "Xvfb did not start"
start_openbox "$tmp" || fail "openbox did not start"
start_trayer "$tmp" 120 || fail "trayer did not map its panel"

"$bin/rtsp-test-server" --port 0 >"$tmp/server.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q '^PORT ' "$tmp/server.log" || fail "the RTSP server did not start"
port="$(awk '/^PORT /{print $2; exit}' "$tmp/server.log")"

# --- a sound server of our own: one null sink, no autospawn for its clients
mkdir -m 700 "$tmp/pulse" "$tmp/run"
echo "autospawn = no" >"$tmp/client.conf"
export PULSE_SERVER="unix:$tmp/pulse/native" PULSE_CLIENTCONFIG="$tmp/client.conf"
pulse_pid=""
start_pulse() {
  HOME="$tmp/pulse" XDG_RUNTIME_DIR="$tmp/pulse" PULSE_RUNTIME_PATH="$tmp/pulse" PULSE_STATE_PATH="$tmp/pulse" \
    DBUS_SESSION_BUS_ADDRESS="" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
    --high-priority=no --log-target=stderr \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$tmp/pulse/native" \
    -L "module-null-sink sink_name=out rate=48000" 2>>"$tmp/pulse.log" &
  pulse_pid=$!
  PIDS+=("$pulse_pid")
  wait_for 15 pactl info >/dev/null 2>&1
}
kill_pulse() { kill -KILL "$pulse_pid"; wait "$pulse_pid" 2>/dev/null || true; }
start_pulse || fail "pulseaudio did not start"

mkdir -p "$tmp/config/sonoril"
cat >"$tmp/config/sonoril/sonoril.ini" <<INI
[radio]
StreamHost=127.0.0.1
StreamPort=$port
AudioSink=autoaudiosink
INI
# The player's trace goes to sonoril.log, which a failure shows.
export XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
  XDG_RUNTIME_DIR="$tmp/run" QT_LOGGING_RULES="sonoril.*=true" QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}"
"$bin/sonoril" >"$tmp/sonoril.log" 2>&1 &
radio=$!
PIDS+=("$radio")
wait_for 15 tray_icon sonoril >/dev/null || fail "the tray icon did not dock in trayer"

# The menu: the radio's tall window that is not the box.
# The box: a window of the radio titled as the program, wider than its tray icon.
box() {
  local w
  for w in $(xdotool search --all --onlyvisible --class --name '^sonoril$' 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Width:/{print $2}')" -gt 150 ] && { echo "$w"; return 0; }
  done
  return 0
}
box_up() { [ -n "$(box)" ]; }
menu_open() {
  local w b
  b="$(box)"
  for w in $(xdotool search --onlyvisible --class sonoril 2>/dev/null); do
    [ "$w" = "$b" ] && continue
    [ "$(xwininfo -id "$w" | awk '/Height:/{print $2}')" -gt 200 ] && return 0
  done
  return 1
}
menu() {
  wait_for 5 right_click_icon sonoril || fail "the tray icon could not be clicked ($1)"
  wait_for 2 menu_open && return 0
  shot "no-menu-$1"
  fail "no menu after a right click ($1)"
}
# Each retry of the player starts a new connection, which its trace notes.
retries() { grep -c 'sonoril.player: connecting to' "$tmp/sonoril.log" || true; }
# CHECK... holds at every look until the player has retried N more times, and a moment after
# for the failure of the last retry.
hold_over_retries() {
  local until deadline _
  until=$(($(retries) + $1))
  deadline=$((SECONDS + 30))
  shift
  while [ "$(retries)" -lt "$until" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the player did not retry in 30 s"
    "$@"
    sleep 0.1
  done
  for _ in $(seq 15); do
    "$@"
    sleep 0.1
  done
}
# A lookup that races a window being destroyed (the balloon a retry replaces) can miss the
# others: an empty answer is asked again before it counts.
looked_up() { # FUNCTION
  local _ now
  for _ in 1 2 3; do
    now="$("$1")"
    [ -n "$now" ] && break
    sleep 0.1
  done
  echo "$now"
}
# The box on display is still window ID: a box closed and opened again, even for an instant,
# is another window.
same_box() {
  local now
  now="$(looked_up box)"
  [ "$now" = "$1" ] || { shot box-replaced; fail "box $1 gave way to '$now' while the outage lasted"; }
}
menu_window() { menu_open && echo open; }
box_and_menu() {
  same_box "$1"
  [ -n "$(looked_up menu_window)" ] || { shot menu-closed; fail "the menu closed at a retry of the player"; }
}

# --- station 3 plays
menu play
xdotool key Down Down Down Return
wait_for 20 grep -q '^OPEN /encoder/cnr3 ' "$tmp/server.log" || fail "station 3 was not requested"
# The outage must meet a station that plays: one that dies while it connects is another path.
wait_for 30 grep -q 'sonoril.player: playing' "$tmp/sonoril.log" || fail "station 3 did not play"

# --- the sound server dies: the box comes up, and the menu still opens above it
kill_pulse
wait_for 30 box_up || { shot no-box; fail "no box after the sound server died"; }
first_box="$(box)"
shot box
hold_over_retries 1 same_box "$first_box"
# A menu opened while the player retries stays open over the next retry.
menu with-box
hold_over_retries 1 box_and_menu "$first_box"
shot menu-with-box
# A click on the bare desktop closes the menu; a key could reach the box instead.
xdotool mousemove 200 700 click 1
sleep 0.3
[ "$(box)" = "$first_box" ] || fail "closing the menu closed or replaced the box"
kill -0 "$radio" 2>/dev/null || fail "sonoril ended"

# --- it returns: the box goes by itself
start_pulse || fail "pulseaudio did not start again"
box_gone() { [ -z "$(box)" ]; }
wait_for 10 box_gone \
  || { shot box-stays; fail "the box stayed after the sound came back"; }
shot sound-back
# Playing again (the trace says so) before the next outage.
plays() { [ "$(grep -c 'sonoril.player: playing' "$tmp/sonoril.log")" -ge 2 ]; }
wait_for 10 plays || fail "no second \"playing\" in the player's trace"

# --- it dies again, and "退出" ends the program while the box is up
kill_pulse
wait_for 30 box_up || fail "no box after the sound server died again"
menu exit
xdotool key Up Return
wait_for 10 bash -c "! kill -0 $radio 2>/dev/null" || { shot no-exit; fail "sonoril did not end after 退出 with the box up"; }
status=0
wait "$radio" || status=$?
[ "$status" -eq 0 ] || fail "sonoril exited with $status"
echo "PASS: with the error box up the menu opened and 退出 ended the program; the box closed when the sound returned"
