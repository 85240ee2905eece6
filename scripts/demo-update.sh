#!/usr/bin/env bash
# The updater demo: a Melvora 1.0 program folder demo/update-v1/ is updated to a signed 2.0
# release demo/release-v2/ served by a local nginx.
#
#   demo/keys/          a fresh minisign key pair; its public key goes into zerv.ini
#   demo/release-v2/    the release as served: update-publish lists every file with its size and
#                       BLAKE2b-256 (melvora.htm) and signs that list (melvora.htm.minisig)
#   demo/nginx/         nginx's configuration, pid, logs and temporary files
#   demo/update-v1/     the program folder: update.bin, zerv.ini (GBK), melvora.exe, data files,
#                       update/update.ini stamped 2024-1-1
#
# With a display the wizard stays open for you to click through. Without one it runs under
# Xvfb, driven with xdotool, and screenshots shot-*.png are saved in demo/update-v1/.
# Afterwards the script shows what changed on disk; it exits 0 only when the installed files
# equal the release's and the updated program was started.
# BUILD_DIR and BUILD_JOBS choose another build folder and the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
ROOT=$PWD
BUILD="${BUILD_DIR:-$ROOT/build}"
DEMO="$ROOT/demo"
APP="$DEMO/update-v1"
RELEASE="$DEMO/release-v2"
KEYS="$DEMO/keys"
NGINX="$DEMO/nginx"
LOGS="$DEMO/update-logs"
# The program folder also holds the folder "update/", so the executable cannot be called
# "update" there.
UPDATER=update.bin
WINDOW_TITLE="Melvora在线升级"
RELEASE_STAMP="2026-12-01 10:00:00"
# Served slowly, so that the progress page stays up long enough to be seen. It sorts last in
# the list; LAST_QUICK is the request that comes right before it.
SLOW_FILE=skin.dat
LAST_QUICK=readme.txt
# btn_next's centre in the window's client area (button at 376,248, 75 by 25).
NEXT_X=413
NEXT_Y=260

trap 'exit 130' INT TERM
DIE_PREFIX="demo-update: "

build_all()
{
  scripts/install-deps.sh
  build_quietly "$DEMO/update-build.log" "$BUILD" update update-publish || die "the build failed"
}

make_keys()
{
  mkdir -p "$KEYS"
  minisign -G -W -p "$KEYS/pub" -s "$KEYS/sec" >/dev/null
  PUBLISHER_KEY="$(sed -n 2p "$KEYS/pub")"
  [ -n "$PUBLISHER_KEY" ] || die "minisign wrote no public key"
}

# melvora.exe stand-in: says its version; a normal start leaves started.txt beside it.
write_program()
{
  local file="$1" version="$2"
  cat >"$file" <<EOF
#!/bin/sh
version="$version"
echo "Melvora \$version"
[ "\${1:-}" = --version ] && exit 0
cd "\$(dirname "\$0")" && echo "Melvora \$version started \$(date '+%Y-%m-%d %H:%M:%S') in \$PWD" >started.txt
EOF
  chmod +x "$file"
}

make_release()
{
  mkdir -p "$RELEASE/data"
  write_program "$RELEASE/melvora.exe" 2.0
  cat >"$RELEASE/data/stations.txt" <<'EOF'
# 电台列表 2.0
中国之声
经济之声
音乐之声
华夏之声
EOF
  printf 'Melvora 2.0 说明：新增华夏之声，换了新皮肤。\n' >"$RELEASE/readme.txt"
  head -c 98304 /dev/urandom >"$RELEASE/$SLOW_FILE" # new in 2.0
  # How a publisher signs a release: one run of minisign over the list, which binds every file
  # by size and hash (this demo's key has no password; a real one is asked for once).
  echo "signing the release: update-publish demo/release-v2 --subsys melvora --sign demo/keys/sec"
  "$BUILD/bin/update-publish" "$RELEASE" --subsys melvora --sign "$KEYS/sec" --stamp "$RELEASE_STAMP"
  echo "  melvora.htm.minisig, $(sed -n 3p "$RELEASE/melvora.htm.minisig" | tr '\t' ' ')"
  echo "  first section of melvora.htm:"
  sed -n '1,4p' "$RELEASE/melvora.htm" | tr -d '\r' | sed 's/^/    /'
}

# The configuration, written as UTF-8 here and stored in GBK as the updater expects.
write_config()
{
  iconv -f UTF-8 -t GBK >"$APP/zerv.ini" <<EOF
[zerv]
SubSys=melvora
exe=./melvora.exe
PublisherKey=$PUBLISHER_KEY
[update]
主服务器=http://127.0.0.1:$PORT/melvora/
Mirror=http://127.0.0.1:$PORT/mirror/melvora/
EOF
}

setup_folder()
{
  mkdir -p "$APP/data" "$APP/update"
  cp "$BUILD/bin/update" "$APP/$UPDATER"
  write_program "$APP/melvora.exe" 1.0
  cat >"$APP/data/stations.txt" <<'EOF'
# 电台列表 1.0
中国之声
经济之声
EOF
  printf 'Melvora 1.0 说明。\n' >"$APP/readme.txt"
  printf '[melvora.exe]\r\ndatetime=2024-1-1\r\n' >"$APP/update/update.ini"
  write_config
}

# --- nginx serving the release at /melvora/ (main server) and /mirror/melvora/ (mirror)
serve_release()
{
  start_nginx "$RELEASE" "$NGINX" "\
    location /melvora/ { alias $RELEASE/; }
    location /mirror/melvora/ { alias $RELEASE/; }
    location = /melvora/$SLOW_FILE { alias $RELEASE/$SLOW_FILE; limit_rate 24k; }
    location = /mirror/melvora/$SLOW_FILE { alias $RELEASE/$SLOW_FILE; limit_rate 24k; }" || die "nginx did not start"
  PORT=$NGINX_PORT
  echo "nginx serves $RELEASE at http://127.0.0.1:$PORT/melvora/ and /mirror/melvora/"
}

# --- the updater
start_updater()
{
  (cd "$APP" && exec "./$UPDATER") >"$LOGS/updater.log" 2>&1 &
  UPDATER_PID=$!
  PIDS+=("$UPDATER_PID")
}

updater_ended() { ! kill -0 "$UPDATER_PID" 2>/dev/null; }

# The updater's exit status, once it has ended.
reap_updater()
{
  UPDATER_STATUS=0
  wait "$UPDATER_PID" || UPDATER_STATUS=$?
}

shot()
{
  import -window root "$APP/$1"
  echo "screenshot: demo/update-v1/$1"
}

logged() { grep -qF "$1" "$NGINX/access.log" 2>/dev/null; }

run_headless()
{
  start_xvfb "$LOGS" || die "Xvfb did not start"
  export QT_QPA_PLATFORM=xcb
  export XDG_RUNTIME_DIR="$LOGS/runtime"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"

  start_updater
  local win
  win="$(timeout 20 xdotool search --sync --onlyvisible --name "^$WINDOW_TITLE\$" | head -n1)" || true
  [ -n "$win" ] || die "the updater's window did not appear"
  sleep 1 # first paint
  shot shot-1-page0.png
  eval "$(xdotool getwindowgeometry --shell "$win")"
  echo "wizard window at $X,$Y, $WIDTH by $HEIGHT; pressing 下一步"

  xdotool mousemove --window "$win" "$NEXT_X" "$NEXT_Y" click 1
  wait_for 20 logged "/$LAST_QUICK " || die "the download pass did not reach $SLOW_FILE"
  sleep 0.5
  shot shot-2-progress.png

  # Any box of the run: "提示" when all went well, "错误提示" otherwise.
  local box
  box="$(timeout 30 xdotool search --sync --onlyvisible --name '提示$' | head -n1)" || true
  [ -n "$box" ] || die "no message box appeared"
  sleep 0.5
  shot shot-3-updated.png
  echo "message box \"$(xdotool getwindowname "$box")\" appeared; pressing Return"
  timeout 5 xdotool windowfocus --sync "$box" || true
  xdotool key Return
  if ! wait_for 10 updater_ended; then
    xdotool key --window "$box" Return
    wait_for 10 updater_ended || die "the updater did not end after its message box"
  fi
  reap_updater
}

run_interactive()
{
  echo "Starting $APP/$UPDATER: pick a server (the first is offered) and press 下一步."
  start_updater
  reap_updater
}

# --- what changed on disk
SNAPSHOT_FILES=()
declare -A BEFORE
describe()
{
  local f="$1"
  [ -f "$f" ] || { echo "(none)"; return; }
  local sum first
  sum="$(sha256sum <"$f" | cut -c1-12)"
  if [ "${f##*/}" = melvora.exe ] && [ -x "$f" ]; then
    first="$("$f" --version 2>&1 | head -n1)"
  elif grep -qI . "$f"; then
    first="$(head -n1 "$f")"
  else
    first="($(stat -c %s "$f") bytes of binary data)"
  fi
  echo "sha256 $sum…  $first"
}

release_files() { (cd "$RELEASE" && find . -type f ! -name '*.minisig' ! -name melvora.htm | sed 's|^\./||' | sort); }

# Where the 1.0 copy of a file is kept for comparing its backup.
v1_copy() { echo "$LOGS/v1-${1//\//_}"; }

snapshot_v1()
{
  local f
  while IFS= read -r f; do
    SNAPSHOT_FILES+=("$f")
    BEFORE[$f]="$(describe "$APP/$f")"
    if [ -f "$APP/$f" ]; then
      cp "$APP/$f" "$(v1_copy "$f")"
    fi
  done < <(release_files)
}

report()
{
  local ok=1 f status
  echo
  echo "== What changed in demo/update-v1 (updater exit status $UPDATER_STATUS)"
  for f in "${SNAPSHOT_FILES[@]}"; do
    if cmp -s "$APP/$f" "$RELEASE/$f"; then
      status="equal to release-v2"
    else
      status="DIFFERS from release-v2"
      ok=0
    fi
    echo "$f  [$status]"
    echo "  before: ${BEFORE[$f]}"
    echo "  now:    $(describe "$APP/$f")"
    local v1
    v1="$(v1_copy "$f")"
    if [ -f "$v1" ]; then
      if cmp -s "$APP/$f.bak" "$v1"; then
        echo "  backup: $f.bak, equal to the 1.0 file"
      else
        echo "  backup: $f.bak MISSING or not the 1.0 file"
        ok=0
      fi
    elif [ -e "$APP/$f.bak" ]; then
      echo "  backup: $f.bak exists although 1.0 had no such file"
      ok=0
    else
      echo "  backup: none (new in 2.0)"
    fi
  done

  echo
  echo "== update/update.ini (GBK, shown as UTF-8)"
  iconv -f GBK -t UTF-8 "$APP/update/update.ini" | tr -d '\r' | sed 's/^/  /'
  if cmp -s "$APP/update/update.ini" "$RELEASE/melvora.htm" \
    && cmp -s "$APP/update/update.ini.minisig" "$RELEASE/melvora.htm.minisig"; then
    echo "  = the server's list melvora.htm, kept with its signature as update/update.ini.minisig"
  else
    echo "  NOT the server's list melvora.htm with its signature"
    ok=0
  fi

  echo
  echo "== files in update/"
  (cd "$APP/update" && find . -type f | sed 's|^\./||' | sort | sed 's/^/  /')

  echo
  echo "== requests nginx answered"
  sed 's/^/  /' "$NGINX/access.log" 2>/dev/null || echo "  (none)"

  echo
  echo "== started program"
  if wait_for 10 test -s "$APP/started.txt"; then
    echo "  started.txt: $(cat "$APP/started.txt")"
  else
    echo "  no started.txt: melvora.exe was not started"
    ok=0
  fi
  if [ -s "$LOGS/updater.log" ]; then
    echo
    echo "== updater output"
    sed 's/^/  /' "$LOGS/updater.log"
  fi

  echo
  if [ "$ok" = 1 ] && [ "$UPDATER_STATUS" = 0 ]; then
    echo "Update done: demo/update-v1 now holds Melvora 2.0."
    return 0
  fi
  echo "The update did not happen as it should." >&2
  return 1
}

main()
{
  build_all
  cleanup_state
  mkdir -p "$LOGS"
  make_keys
  make_release
  serve_release
  setup_folder
  snapshot_v1
  if [ -n "${DISPLAY:-}" ]; then
    run_interactive
  else
    run_headless
  fi
  report
}

# Every run starts from scratch; the radio demo's files in demo/ are left alone.
cleanup_state() { rm -rf "$APP" "$RELEASE" "$KEYS" "$NGINX" "$LOGS"; }

main "$@"
