#!/usr/bin/env bash
# End to end under Xvfb with openbox and trayer: the tray menu while the radio's station or its
# sound server is gone. A menu opened by a right click while the player retries a lost station
# stays open over the retries; the retry's notice comes once the menu has closed. A sound server
# that is there but does not answer (stopped, as a hung one) leaves the menu opening at once,
# also after a station is clicked and stopped meanwhile; once it answers, the last station
# chosen sounds and the box goes. Screenshots go to
# $TEST_BINARY_DIR/e2e_outage_menu-*.png.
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
shot() { import -window root "$out/e2e_outage_menu-$1.png" 2>>"$tmp/import.log" || echo "note: no screenshot $1"; }

start_xvfb "$tmp" || fail "Xvfb did not start"
start_openbox "$tmp" || fail "openbox did not start"
start_trayer "$tmp" 120 || fail "trayer did not map its panel"

server_pid=""
start_station_server() {
  "$bin/rtsp-test-server" --port "$1" >>"$tmp/server.log" 2>&1 &
  server_pid=$!
  PIDS+=("$server_pid")
}
start_station_server 0
wait_for 10 grep -q '^PORT ' "$tmp/server.log" || fail "the RTSP server did not start"
port="$(awk '/^PORT /{print $2; exit}' "$tmp/server.log")"

# --- sound servers of our own, each with one null sink and no autospawn for its clients
mkdir -m 700 "$tmp/pulse" "$tmp/pulse2" "$tmp/run"
echo "autospawn = no" >"$tmp/client.conf"
export PULSE_SERVER="unix:$tmp/pulse/native" PULSE_CLIENTCONFIG="$tmp/client.conf"
pulse_pid=""
start_pulse() { # DIR
  HOME="$1" XDG_RUNTIME_DIR="$1" PULSE_RUNTIME_PATH="$1" PULSE_STATE_PATH="$1" \
    DBUS_SESSION_BUS_ADDRESS="" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
    --high-priority=no --log-target=stderr \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$1/native" \
    -L "module-null-sink sink_name=out rate=48000" 2>>"$tmp/pulse.log" &
  pulse_pid=$!
  PIDS+=("$pulse_pid")
  PULSE_SERVER="unix:$1/native" wait_for 15 pactl info >/dev/null 2>&1
}
start_pulse "$tmp/pulse" || fail "pulseaudio did not start"
first_pulse="$pulse_pid"

mkdir -p "$tmp/config/sonoril"
cat >"$tmp/config/sonoril/sonoril.ini" <<INI
[radio]
StreamHost=127.0.0.1
StreamPort=$port
AudioSink=autoaudiosink
INI
# No session bus: notices are Qt's own balloons beside the icon. The player's trace goes to
# sonoril.log, which a failure shows.
export XDG_CONFIG_HOME="$tmp/config" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" \
  XDG_RUNTIME_DIR="$tmp/run" QT_LOGGING_RULES="sonoril.*=true" QT_MESSAGE_PATTERN="%{time process} %{category}: %{message}"
"$bin/sonoril" >"$tmp/sonoril.log" 2>&1 &
radio=$!
PIDS+=("$radio")
wait_for 15 tray_icon sonoril >/dev/null || fail "the tray icon did not dock in trayer"

# Windows of the radio, by shape: the menu is tall and narrow, the box (titled as the program)
# wide, a balloon wide and short.
windows_where() { # AWK-CONDITION on w and h
  local w
  for w in $(xdotool search --onlyvisible --class sonoril 2>/dev/null); do
    xwininfo -id "$w" | awk -v id="$w" '/Width:/{w=$2} /Height:/{h=$2} END { if ('"$1"') print id }'
  done
}
menu_open() { [ -n "$(windows_where 'h > 200 && w < 400')" ]; }
balloon() { windows_where 'w > 100 && h < 150' | head -n1; }
box_up() { [ -n "$(xdotool search --all --onlyvisible --class --name '^sonoril$' 2>/dev/null)" ]; }
# One right click on the icon must do: the menu within 2 s.
menu() {
  wait_for 5 right_click_icon sonoril || fail "the tray icon could not be clicked ($1)"
  wait_for 2 menu_open && return 0
  shot "no-menu-$1"
  fail "no menu within 2 s of a right click ($1)"
}
# A click on the bare desktop closes the menu; a key could reach a box instead.
close_menu() {
  xdotool mousemove 200 700 click 1
  wait_for 2 menu_closed || fail "the menu did not close"
}
menu_closed() { ! menu_open; }
# A lookup that races a window being destroyed (the balloon a retry replaces) can miss the
# others: a menu not found is looked for again before it counts as closed.
menu_stays() {
  local _
  for _ in 1 2 3; do
    menu_open && return 0
    sleep 0.1
  done
  return 1
}
retries() { grep -c 'sonoril.player: connecting to' "$tmp/sonoril.log" || true; }
plays() { [ "$(grep -c 'sonoril.player: playing' "$tmp/sonoril.log")" -ge "$1" ]; }

# --- station 3 plays
menu play
xdotool key Down Down Down Return
wait_for 20 plays 1 || fail "station 3 did not play"

# --- the station goes: a menu opened during the retries stays open over the next one
kill -KILL "$server_pid"
wait "$server_pid" 2>/dev/null || true
retried_since() { [ "$(retries)" -gt "$1" ]; }
wait_for 10 retried_since "$(retries)" || fail "the player did not retry the lost station"
# The next retry comes 2 s after that one: the menu opens just before it.
sleep 1.6
menu during-retries
old_balloon="$(balloon)"
next=$(($(retries) + 1))
deadline=$((SECONDS + 15))
while [ "$(retries)" -lt "$next" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "no retry within 15 s with the menu open"
  menu_stays || { shot menu-closed; fail "the menu closed while the player retried"; }
  sleep 0.1
done
for _ in $(seq 15); do # the retry's notice comes just after its connection starts
  menu_stays || { shot menu-closed; fail "the menu closed at the player's retry"; }
  sleep 0.1
done
shot menu-over-retry
close_menu
new_balloon() { local b; b="$(balloon)"; [ -n "$b" ] && [ "$b" != "$old_balloon" ]; }
wait_for 3 new_balloon || { shot no-notice; fail "the retry's notice did not come after the menu closed"; }

# --- the station is back
start_station_server "$port"
wait_for 20 plays 2 || fail "the station did not play again"

# --- the sound server goes, and one that does not answer takes its place
kill -KILL "$first_pulse"
wait "$first_pulse" 2>/dev/null || true
wait_for 30 box_up || { shot no-box; fail "no box after the sound server died"; }
start_pulse "$tmp/pulse2" || fail "the second pulseaudio did not start"
kill -STOP "$pulse_pid"
mv "$tmp/pulse2/native" "$tmp/pulse/native"
sleep 1 # the player's next look at the output now waits on it
for round in 1 2 3 4; do
  menu "hung-$round"
  close_menu
  sleep 1
done
# The user's commands meanwhile: station 1 clicked, 广播停止 behind it (whose state change
# waits on the sound server), station 1 clicked again. After each the icon opens the menu
# within 2 s.
asked_for() { [ "$(grep -c "sonoril.player: connecting to .*/encoder/cnr1\"" "$tmp/sonoril.log")" -ge "$1" ]; }
click_first_station() {
  local m X Y WIDTH HEIGHT SCREEN WINDOW
  m="$(windows_where 'h > 200 && w < 400' | head -n1)"
  [ -n "$m" ] || fail "no menu to click ($1)"
  eval "$(xdotool getwindowgeometry --shell "$m")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + 10)) click 1
  wait_for 2 menu_closed || fail "the menu stayed open after the click ($1)"
}
asked="$(grep -c 'sonoril.player: connecting to .*/encoder/cnr1"' "$tmp/sonoril.log" || true)"
menu hung-click
click_first_station hung-click
wait_for 2 asked_for $((asked + 1)) || { shot no-station; fail "the click on station 1 did not reach the player"; }
menu hung-stop
xdotool key Up Up Up Return
wait_for 2 grep -q 'sonoril.player: stopped' "$tmp/sonoril.log" || fail "广播停止 did not reach the player"
wait_for 2 menu_closed || fail "the menu stayed open after 广播停止"
sleep 0.5 # a right click at once after a key chose from the menu is not taken, stopped or not
menu hung-after-stop
click_first_station hung-click-again
wait_for 2 asked_for $((asked + 2)) || { shot no-station; fail "the second click on station 1 did not reach the player"; }
menu hung-after-click
close_menu
kill -0 "$radio" 2>/dev/null || fail "sonoril ended"

# --- it answers: the sound and no box
kill -CONT "$pulse_pid"
wait_for 45 plays 3 || { shot no-sound; fail "no sound after the sound server answered again"; }
box_gone() { ! box_up; }
wait_for 10 box_gone || { shot box-stays; fail "the box stayed after the sound came back"; }

menu exit
xdotool key Up Return
wait_for 10 bash -c "! kill -0 $radio 2>/dev/null" || { shot no-exit; fail "sonoril did not end after 退出"; }
status=0
wait "$radio" || status=$?
[ "$status" -eq 0 ] || fail "sonoril exited with $status"
echo "PASS: the menu stayed open over a retry and its notice came after; a hung sound server left the menu opening at once; the sound came back"
