# shellcheck shell=bash
# Shared by the Windows end-to-end tests: a signed release made by the Linux build's
# update-publish, served by nginx on 127.0.0.1, and program folders of version 1.0 for it.
# Source after scripts/lib/common.sh with LINUX_BUILD set; sets WORK, KEYS, RELEASE, KEY, URL.

PUBLISH=$LINUX_BUILD/bin/update-publish
[ -x "$PUBLISH" ] || { echo "no $PUBLISH (build the Linux tree first)"; exit 77; }
# wine keeps names as UTF-8 on the Linux side in a UTF-8 locale
export LC_ALL=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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

# A 1.0 program folder whose zerv.ini (GBK) names the server and the publisher's key.
setup_folder() {
  local app=$1
  mkdir -p "$app/update" "$app/data"
  printf 'MZ melvora 1.0\r\n' >"$app/melvora.exe"
  printf 'old song' >"$app/data/歌曲.dat"
  printf '[zerv]\r\nSubSys=melvora\r\nexe=\r\nPublisherKey=%s\r\n[update]\r\n主服务器=%s\r\n' "$KEY" "$URL" |
    iconv -f UTF-8 -t GBK >"$app/zerv.ini"
}

# What an update of APP (named NAME in the output) to the release leaves on disk.
check_updated() {
  local name=$1 app=$2 f
  for f in melvora.exe readme.txt data/歌曲.dat; do
    check "$name: $f installed" cmp -s "$RELEASE/$f" "$app/$f"
  done
  check "$name: melvora.exe.bak is the old program" grep -q 'melvora 1.0' "$app/melvora.exe.bak"
  check "$name: data/歌曲.dat.bak is the old file" grep -q 'old song' "$app/data/歌曲.dat.bak"
  check "$name: the version record is the release's list" cmp -s "$RELEASE/melvora.htm" "$app/update/update.ini"
  check "$name: the record's signature verifies" \
    minisign -Vq -p "$KEYS/pub" -m "$app/update/update.ini" -x "$app/update/update.ini.minisig"
  check "$name: no temporaries left" test -z "$(find "$app" -name '.*.~upd.*')"
}

# Shows every log and fails, or says that all passed.
finish() {
  if [ $fail -ne 0 ]; then
    for log in "$WORK"/*.log; do echo "=== $log"; cat "$log"; done
    exit 1
  fi
  echo "${DIE_PREFIX}all checks passed"
}
