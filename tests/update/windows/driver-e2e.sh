#!/usr/bin/env bash
# update-driver.exe under wine updates program folders from a signed release on 127.0.0.1:
#   driver-e2e.sh UPDATE_DRIVER_EXE LINUX_BUILD_DIR
# The release is made by the Linux build's update-publish and minisign and served by nginx, which
# takes GBK request targets as raw bytes. Two folders, "e2e-ascii" and "程序": files, backups, the
# version record and its signature are checked; then a release that lists the running driver
# itself: it installs (the running file is moved aside) and the next run sweeps the old copy.
set -euo pipefail
DRIVER=$(realpath "$1")
LINUX_BUILD=$(realpath "$2")
cd "$(dirname "$0")/../../.."
source scripts/lib/common.sh
DIE_PREFIX="driver-e2e: "

PUBLISH=$LINUX_BUILD/bin/update-publish
[ -x "$PUBLISH" ] || { echo "driver-e2e: no $PUBLISH (build the Linux tree first)"; exit 77; }
# wine keeps names as UTF-8 on the Linux side in a UTF-8 locale
export LC_ALL=C.UTF-8 WINEDEBUG=-all
WINE=${WINE:-/usr/lib/wine/wine64}

WORK=$(mktemp -d)
at_exit rm -rf "$WORK"
KEYS=$WORK/keys RELEASE=$WORK/release
mkdir -p "$KEYS" "$RELEASE/data"
minisign -G -W -p "$KEYS/pub" -s "$KEYS/sec" >/dev/null
KEY=$(sed -n 2p "$KEYS/pub")

printf 'MZ melvora 2.0\r\n' >"$RELEASE/melvora.exe"
printf 'Melvora 2.0 说明\r\n' | iconv -f UTF-8 -t GBK >"$RELEASE/readme.txt"
head -c 200000 /dev/urandom >"$RELEASE/data/歌曲.dat"
"$PUBLISH" "$RELEASE" --subsys melvora --sign "$KEYS/sec" --stamp "2026-12-01 10:00:00" >"$WORK/publish.log" 2>&1 ||
  die "update-publish failed: $(cat "$WORK/publish.log")"

start_nginx "$RELEASE" "$WORK/nginx" "    location /melvora/ { alias $RELEASE/; }" || die "nginx did not start"
URL=http://127.0.0.1:$NGINX_PORT/melvora/

fail=0
check() { # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

winpath() { printf 'Z:%s\\' "$(printf '%s' "$1" | tr / '\\')"; }

setup_folder() {
  local app=$1
  mkdir -p "$app/update" "$app/data"
  printf 'MZ melvora 1.0\r\n' >"$app/melvora.exe"
  printf 'old song' >"$app/data/歌曲.dat"
  printf '[zerv]\r\nSubSys=melvora\r\nexe=melvora.exe\r\nPublisherKey=%s\r\n[update]\r\n主服务器=%s\r\n' "$KEY" "$URL" |
    iconv -f UTF-8 -t GBK >"$app/zerv.ini"
}

run_driver() { # EXE APP LOG
  "$WINE" "$1" "$(winpath "$2")" "$URL" >"$3" 2>&1 || true
}

for name in e2e-ascii 程序; do
  app=$WORK/$name
  setup_folder "$app"
  run_driver "$DRIVER" "$app" "$WORK/$name.log"
  echo "--- $name: $(grep -E '^(MESSAGE|CHECK-FAILED|ERROR)' "$WORK/$name.log" | head -3 | tr '\n' ' ')"
  check "$name: the run says updated" grep -q '^MESSAGE 提示 程序已更新！' "$WORK/$name.log"
  for f in melvora.exe readme.txt data/歌曲.dat; do
    check "$name: $f installed" cmp -s "$RELEASE/$f" "$app/$f"
  done
  check "$name: melvora.exe.bak is the old program" grep -q 'melvora 1.0' "$app/melvora.exe.bak"
  check "$name: data/歌曲.dat.bak is the old file" grep -q 'old song' "$app/data/歌曲.dat.bak"
  check "$name: the version record is the release's list" cmp -s "$RELEASE/melvora.htm" "$app/update/update.ini"
  check "$name: the record's signature verifies" \
    minisign -Vq -p "$KEYS/pub" -m "$app/update/update.ini" -x "$app/update/update.ini.minisig"
  check "$name: no temporaries left" test -z "$(find "$app" -name '.*.tmp-*')"
done

# The updater replacing itself: the release lists the running driver under its own name.
app=$WORK/self
setup_folder "$app"
cp "$DRIVER" "$app/update-driver.exe"
mkdir -p "$WORK/release-self"
cp -r "$RELEASE"/. "$WORK/release-self/"
rm -f "$WORK/release-self"/melvora.htm*
{ cat "$DRIVER"; printf 'new build'; } >"$WORK/release-self/update-driver.exe" # runs the same, other bytes
"$PUBLISH" "$WORK/release-self" --subsys melvora --sign "$KEYS/sec" --stamp "2026-12-02 10:00:00" \
  >"$WORK/publish-self.log" 2>&1 || die "update-publish failed: $(cat "$WORK/publish-self.log")"
rm -rf "${RELEASE:?}"/* && cp -r "$WORK/release-self"/. "$RELEASE/"
run_driver "$app/update-driver.exe" "$app" "$WORK/self.log"
echo "--- self: $(grep -E '^(MESSAGE|CHECK-FAILED|ERROR)' "$WORK/self.log" | head -3 | tr '\n' ' ')"
check "self: the run says updated" grep -q '^MESSAGE 提示 程序已更新！' "$WORK/self.log"
check "self: the new driver is in place" cmp -s "$RELEASE/update-driver.exe" "$app/update-driver.exe"
check "self: the old driver is the backup" cmp -s "$DRIVER" "$app/update-driver.exe.bak"
check "self: the running copy was moved aside" test -n "$(find "$app" -maxdepth 1 -name '.update-driver.exe.tmp-*')"
run_driver "$app/update-driver.exe" "$app" "$WORK/self-again.log"
check "self: the new driver runs" grep -qE '^(MESSAGE|CLOSE|PAGE)' "$WORK/self-again.log"
check "self: its sweep removed the old copy" test -z "$(find "$app" -maxdepth 1 -name '.update-driver.exe.tmp-*')"

if [ $fail -ne 0 ]; then
  for log in "$WORK"/*.log; do echo "=== $log"; cat "$log"; done
  exit 1
fi
echo "driver-e2e: all checks passed"
