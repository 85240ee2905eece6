#!/usr/bin/env bash
# The updater demo: builds, sets up a program folder demo/update-v1/ with a GBK configuration
# naming two servers, and starts the updater there.
# With a display the wizard stays open for you; without one it runs under Xvfb and a
# screenshot of its first page is saved in the demo folder.
# BUILD_DIR and BUILD_JOBS choose another build folder and the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="${BUILD_DIR:-$ROOT/build}"
DEMO="$ROOT/demo/update-v1"
# The program folder also holds the folder "update/", so the executable cannot be called
# "update" there.
UPDATER=update.bin
WINDOW_TITLE="Melvora在线升级"

PIDS=()
cleanup()
{
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

build_all()
{
  scripts/install-deps.sh
  cmake -S . -B "$BUILD" -G Ninja
  cmake --build "$BUILD" ${BUILD_JOBS:+-j "$BUILD_JOBS"}
}

# The configuration, written as UTF-8 here and stored in GBK as the updater expects.
write_config()
{
  iconv -f UTF-8 -t GBK >"$DEMO/zerv.ini" <<'EOF'
[zerv]
SubSys=melvora
[update]
主服务器=http://127.0.0.1:8480/melvora/
Mirror=http://127.0.0.1:8481/melvora/
EOF
}

setup_folder()
{
  rm -rf "$DEMO"
  mkdir -p "$DEMO/update"
  cp "$BUILD/bin/update" "$DEMO/$UPDATER"
  write_config
}

# Sets DISPLAY to a fresh Xvfb when there is no display.
start_display()
{
  [ -n "${DISPLAY:-}" ] && return 0
  local n=93
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do
    n=$((n + 1))
  done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  PIDS+=($!)
  export DISPLAY=":$n"
  local i
  for i in $(seq 50); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "Xvfb did not start on $DISPLAY" >&2
  return 1
}

# Starts the updater from its own folder, so relative names resolve there.
start_updater()
{
  (cd "$DEMO" && exec "./$UPDATER") &
  UPDATER_PID=$!
  PIDS+=("$UPDATER_PID")
}

wait_window()
{
  if ! timeout 20 xdotool search --sync --name "$WINDOW_TITLE" >/dev/null; then
    echo "the updater's window did not appear" >&2
    return 1
  fi
  sleep 1 # first paint
}

screenshot()
{
  local file="$DEMO/$1"
  import -window root "$file"
  echo "Screenshot: $file"
}

main()
{
  build_all
  setup_folder
  if [ -n "${DISPLAY:-}" ]; then
    echo "Starting $DEMO/$UPDATER"
    start_updater
    wait "$UPDATER_PID"
    return
  fi
  start_display
  start_updater
  wait_window
  screenshot screenshot-page0.png
}

main "$@"
