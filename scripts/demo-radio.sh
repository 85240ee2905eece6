#!/usr/bin/env bash
# The radio demo: builds, starts the local RTSP test server with the eight stations, writes a
# settings folder demo/radio-config/ pointing at it and runs sonoril with it.
# With a display the radio stays in your tray until you choose "退出"; without one it runs
# under Xvfb with trayer as tray host, opens the menu, plays station 3, shows the about box,
# tries station 5 (which the server refuses), exits from the menu and saves screenshots
# demo/radio-*.png.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
ROOT=$PWD
BUILD="${BUILD_DIR:-$ROOT/build}" # BUILD_DIR: another build folder
DEMO="$ROOT/demo"
CONFIG="$DEMO/radio-config"
LOGS="$DEMO/radio-logs"

build_all()
{
  scripts/install-deps.sh
  build_quietly "$DEMO/radio-build.log" "$BUILD" sonoril rtsp-test-server || die "the build failed"
}

start_server()
{
  # Station 5 is "off the air", to show what a station that cannot be reached looks like.
  "$BUILD/bin/rtsp-test-server" --port 0 --fail-path /encoder/cnr5 >"$LOGS/server.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 grep -q '^PORT ' "$LOGS/server.log" || die "the RTSP test server did not start"
  PORT="$(awk '/^PORT /{print $2; exit}' "$LOGS/server.log")"
  echo "RTSP test server on 127.0.0.1:$PORT (/encoder/cnr1 ... /encoder/cnr8)"
}

write_config()
{
  local sink="$1"
  mkdir -p "$CONFIG/sonoril"
  cat >"$CONFIG/sonoril/sonoril.ini" <<INI
[radio]
StreamHost=127.0.0.1
StreamPort=$PORT
HomePage=http://127.0.0.1:$PORT/
AuthorSite=127.0.0.1
AudioSink="$sink"
INI
  echo "settings: $CONFIG/sonoril/sonoril.ini"
}

# --- with a display: the radio is yours until you choose "退出"
run_interactive()
{
  write_config "${AUDIO_SINK:-autoaudiosink}"
  echo "sonoril is in your tray: right-click its icon to pick a station; \"退出\" ends the demo."
  XDG_CONFIG_HOME="$CONFIG" "$BUILD/bin/sonoril"
}

# --- without one: Xvfb, trayer, and the menu driven with xdotool

# A visible radio window at least $1 pixels high (the menu is tall, a notice short).
window_taller_than()
{
  local w
  for w in $(xdotool search --onlyvisible --class sonoril 2>/dev/null); do
    [ "$(xwininfo -id "$w" | awk '/Height:/{print $2}')" -gt "$1" ] && return 0
  done
  return 1
}
menu_open() { window_taller_than 200; }
about_open() { xdotool search --onlyvisible --name '^关于' >/dev/null 2>&1; }

shot() { import -window root "$DEMO/radio-$1.png" && echo "screenshot: demo/radio-$1.png"; }

open_menu()
{
  wait_for 5 right_click_icon sonoril || die "the tray icon could not be clicked"
  wait_for 5 menu_open || die "the tray menu did not open"
}

run_headless()
{
  start_xvfb "$LOGS" || die "Xvfb did not start"
  start_trayer "$LOGS" 160 || die "trayer did not start"

  write_config "${AUDIO_SINK:-fakesink sync=true}"
  # No session bus here, so the notices are the tray icon's own balloons, drawn by Qt.
  XDG_CONFIG_HOME="$CONFIG" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$LOGS/no-bus" \
    "$BUILD/bin/sonoril" >"$LOGS/sonoril.log" 2>&1 &
  local radio=$!
  PIDS+=("$radio")
  wait_for 15 tray_icon sonoril >/dev/null || die "the tray icon did not appear"
  sleep 1
  shot 1-start

  open_menu
  xdotool key Down Down Down # station 3
  sleep 0.3
  shot 2-menu
  xdotool key Return
  wait_for 20 grep -q '^OPEN /encoder/cnr3 ' "$LOGS/server.log" || die "station 3 was not played"
  sleep 0.5
  shot 3-buffering
  # "开始播放" comes once the first buffer is heard, after the stream's jitter buffer (about 2 s).
  sleep 2.5
  shot 4-playing

  open_menu
  xdotool key Up Up Return # "说明..."
  wait_for 5 about_open || die "the about box did not open"
  sleep 0.5
  shot 5-about
  xdotool key Escape

  # A station the server refuses: "连接中..." stays up, the failure itself shows no notice.
  open_menu
  xdotool key Down Down Down Down Down Return
  sleep 2
  shot 6-unreachable-station

  open_menu
  xdotool key Up Return # "退出"
  local status=0
  wait_for 10 bash -c "! kill -0 $radio 2>/dev/null" || die "sonoril did not end"
  wait "$radio" || status=$?
  echo "sonoril ended with status $status; server log:"
  sed 's/^/  /' "$LOGS/server.log"
  return "$status"
}

build_all
rm -rf "$CONFIG" "$LOGS" "$DEMO"/radio-*.png
mkdir -p "$LOGS"
start_server
if [ -n "${DISPLAY:-}" ]; then
  run_interactive
else
  run_headless
fi
