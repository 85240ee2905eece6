#!/usr/bin/env bash
# Start-up under Xvfb with trayer as tray host: from the spawn to the updater's window being
# mapped, beside a bare Qt window, and to the radio's icon being mapped in trayer's panel,
# beside a bare Qt tray icon. startup-watch sees both from outside, through the X server.
#   bench/startup/run.sh [BUILD_DIR] [RUNS]
# BUILD_DIR must hold bin/update, bin/sonoril and this folder's programs (default: build);
# RUNS defaults to 9. Prints the median of each side and the ratio ours/plain, then the
# instructions each side runs from its start to that map, counted once under callgrind (when
# valgrind is there): "instructions ..." rows in millions.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-9}"
bin="$build/bin"
for p in update sonoril startup-watch startup-plain-window startup-plain-tray; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p; build the project first" >&2; exit 2; }
done
for t in Xvfb trayer xdotool iconv; do
  command -v "$t" >/dev/null || { echo "$t missing (scripts/install-deps.sh)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/startup-bench.XXXXXX")"
at_exit rm -rf "$work"

start_xvfb "$work" || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
start_trayer "$work" 160 || { echo "trayer did not start" >&2; cat "$work/trayer.log" >&2; exit 1; }

# The updater reads zerv.ini (GBK) from its own folder as it creates its window.
mkdir -p "$work/program/update"
cp "$bin/update" "$work/program/update.bin"
iconv -f UTF-8 -t GBK >"$work/program/zerv.ini" <<'EOF'
[zerv]
SubSys=melvora
[update]
主服务器=http://127.0.0.1:9/melvora/
Mirror=http://127.0.0.1:9/mirror/
EOF
# The radio reads its settings at start; it plays nothing until a station is chosen.
mkdir -p "$work/config/sonoril"
printf '[radio]\nAudioSink=fakesink\n' >"$work/config/sonoril/sonoril.ini"

# The same environment for both sides. No session bus, so both tray icons are docked by trayer.
export QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$work/runtime"

# A private session bus for the tray row that has one: the radio claims its names there and
# Qt's tray icon looks for a StatusNotifier host on it (finds none, and docks in trayer).
bus=""
if command -v dbus-daemon >/dev/null; then
  dbus-daemon --session --nofork --print-address=3 3>"$work/bus-address" >"$work/dbus.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 grep -q . "$work/bus-address" && bus="$(head -n1 "$work/bus-address")"
fi

# One run: prints the milliseconds from spawn to shown.
run_one() {
  local out
  case "$1" in
  updater) out="$("$bin/startup-watch" --window 'Melvora在线升级' --cwd "$work/program" --log "$work/updater.log" \
    -- "$work/program/update.bin")" ;;
  window) out="$("$bin/startup-watch" --window startup-plain-window --log "$work/window.log" \
    -- "$bin/startup-plain-window")" ;;
  radio) out="$("$bin/startup-watch" --tray --log "$work/radio.log" -- "$bin/sonoril")" ;;
  tray) out="$("$bin/startup-watch" --tray --log "$work/tray.log" -- "$bin/startup-plain-tray")" ;;
  radio-bus) out="$(DBUS_SESSION_BUS_ADDRESS="$bus" "$bin/startup-watch" --tray --log "$work/radio.log" \
    -- "$bin/sonoril")" ;;
  tray-bus) out="$(DBUS_SESSION_BUS_ADDRESS="$bus" "$bin/startup-watch" --tray --log "$work/tray.log" \
    -- "$bin/startup-plain-tray")" ;;
  esac
  # Lets trayer drop the ended icon before the next one docks.
  sleep 0.2
  echo "${out#shown_ms=}"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-22s %10s %10s %7s\n' case "ours ms" "plain ms" ratio
pairs=("updater window" "radio tray")
[ -n "$bus" ] && pairs+=("radio-bus tray-bus")
for pair in "${pairs[@]}"; do
  set -- $pair
  ours=$1 plain=$2
  # A first run of each fills the file cache and the font cache; it is not counted.
  run_one "$ours" >/dev/null
  run_one "$plain" >/dev/null
  : >"$work/ours.t"; : >"$work/plain.t"
  for _ in $(seq "$runs"); do
    run_one "$ours" >>"$work/ours.t"
    run_one "$plain" >>"$work/plain.t"
  done
  o="$(median <"$work/ours.t")"; p="$(median <"$work/plain.t")"
  case "$ours" in
  updater) label="updater window" ;;
  radio) label="tray icon" ;;
  radio-bus) label="tray icon, session bus" ;;
  esac
  awk -v l="$label" -v o="$o" -v p="$p" 'BEGIN { printf "%-22s %10.1f %10.1f %7.3f\n", l, o, p, o / p }'
done
echo "(median of $runs runs each, alternating; from spawn to the map of the window or of the icon in trayer's panel)"

# Instructions to the map: the same watch, the program under callgrind, which writes its count
# when the watch ends it at the map. The few instructions between the map and the end (painting
# the first frame) are in both sides' counts.
command -v valgrind >/dev/null || { echo "valgrind missing: no instruction counts" >&2; exit 0; }
count_one() { # NAME WATCH-ARGS... -- PROGRAM
  local name=$1
  shift
  local args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  "$bin/startup-watch" "${args[@]}" --timeout 180 --log "$work/$name.cg.log" -- \
    "$(command -v valgrind)" --tool=callgrind --callgrind-out-file="$work/$name.cg" "$@" >/dev/null || return 1
  sleep 0.2
  awk '$1 == "totals:" { print $2 }' "$work/$name.cg"
}
updater_i="$(count_one updater --window 'Melvora在线升级' --cwd "$work/program" -- "$work/program/update.bin")" || true
window_i="$(count_one window --window startup-plain-window -- "$bin/startup-plain-window")" || true
radio_i="$(count_one radio --tray -- "$bin/sonoril")" || true
tray_i="$(count_one tray --tray -- "$bin/startup-plain-tray")" || true
for pair in "updater window:$updater_i:$window_i" "tray icon:$radio_i:$tray_i"; do
  IFS=: read -r label o p <<<"$pair"
  [ -n "$o" ] && [ -n "$p" ] || { echo "instructions $label: no count" >&2; continue; }
  awk -v l="instructions $label" -v o="$o" -v p="$p" 'BEGIN { printf "%-28s %10.1f %10.1f %7.3f\n", l, o / 1e6, p / 1e6, o / p }'
done
echo "(instructions to the map, millions, one run of each under valgrind --tool=callgrind)"
