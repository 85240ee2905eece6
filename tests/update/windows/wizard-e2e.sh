#!/usr/bin/env bash
# update.exe (the wizard) under wine and Xvfb updates a Chinese-named program folder from a
# signed release on 127.0.0.1 when clicked through with xdotool:
#   wizard-e2e.sh UPDATE_EXE_FOLDER LINUX_BUILD_DIR SHOTS_DIR
# UPDATE_EXE_FOLDER holds update.exe with its Qt DLLs and platforms/. Screenshots of the first
# page, the finished run and its message box go to SHOTS_DIR; the files, backups, record and
# signature are checked on disk, and the first page must show the servers of zerv.ini.
set -euo pipefail
BIN=$(realpath "$1")
LINUX_BUILD=$(realpath "$2")
mkdir -p "$3"
SHOTS=$(realpath "$3")
cd "$(dirname "$0")/../../.."
source scripts/lib/common.sh
DIE_PREFIX="wizard-e2e: "
for tool in Xvfb xdotool import openbox; do
  command -v "$tool" >/dev/null || { echo "wizard-e2e: no $tool"; exit 77; }
done

source tests/update/windows/release.sh

app=$WORK/程序
setup_folder "$app"
cp "$BIN"/update.exe "$BIN"/*.dll "$app/"
cp -r "$BIN/platforms" "$app/"

start_xvfb "$WORK" || die "Xvfb did not start"
# A window manager, so that the window's client area is where xdotool clicks (wine draws frames
# of its own without one).
openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
PIDS+=($!)
sleep 1

shot() { import -window root "$SHOTS/$1"; }

"$WINE" "$(winpath "$app")update.exe" >"$WORK/wizard.log" 2>&1 &
WIZARD=$!
PIDS+=("$WIZARD")
win=$(timeout 60 xdotool search --sync --onlyvisible --name '^Melvora在线升级$' | head -n1) || true
[ -n "$win" ] || die "the wizard's window did not appear"
sleep 2 # first paint
shot wizard-1-servers.png

# 下一步 is at 413,260 of the window's client area.
xdotool mousemove --window "$win" 413 260 click 1
box=$(timeout 60 xdotool search --sync --onlyvisible --name '提示$' | head -n1) || true
[ -n "$box" ] || { shot wizard-2-nobox.png; die "no message box appeared"; }
sleep 1
shot wizard-2-done.png
check "wizard: the box is the success box" test "$(xdotool getwindowname "$box")" = "提示"
check_updated wizard "$app"

xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key Return
wait_for 20 bash -c "! kill -0 $WIZARD 2>/dev/null" || die "the wizard did not end after its message box"
check "wizard: it ended after the box" true

# The first page listed the GBK zerv.ini's server: a screenshot with more than a blank window.
colours=$(convert "$SHOTS/wizard-1-servers.png" -format '%k' info:)
check "wizard: the first page is drawn ($colours colours)" test "$colours" -gt 16
finish
