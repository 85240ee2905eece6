#!/usr/bin/env bash
# Patches side by side with the tools users of deltas know, in one run:
#   bench/patch/run.sh [BUILD_DIR] [CASE...]
# CASE: large (one 1 GiB file, 1% changed: 10,240 random 1 KiB regions and a 5 KB insertion),
# many (a release of 2,000 files of 64 KiB, 20 of them changed the same way); both by default.
# BUILD_DIR must hold bin/update-publish, bin/update-driver and bin/patch_apply (default: build).
# BENCH_RATE limits nginx's rate per connection (limit_rate), as a user's link would.
# Prints:
#   patch size   OURS XDELTA3 ZSTD RATIO          (bytes; RATIO = ours / the smaller peer)
#   apply        OURS_MS ZSTD_MS RATIO            (zstd -d --patch-from --long=31)
#   apply peak   OURS_MIB ZSTD_MIB                (maximum resident set, /usr/bin/time)
#   update       DELTA_MS WHOLE_MS RATIO          (update-driver from nginx, with and without --delta-from)
#   fetched      DELTA_BYTES WHOLE_BYTES          (nginx's body bytes for the update)
#   driver peak  MIB                              (the update with deltas)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
shift $(($# > 1 ? 1 : $#))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(large many)
bin="$build/bin"
for p in update-driver update-publish patch_apply; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p; build the project first" >&2; exit 2; }
done
for c in nginx minisign xdelta3 zstd python3 /usr/bin/time; do
  command -v "$c" >/dev/null || { echo "$c missing (scripts/install-deps.sh)" >&2; exit 2; }
done

work="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/patch-bench.XXXXXX")"
[ -n "${BENCH_KEEP:-}" ] || at_exit rm -rf "$work"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
key="$(sed -n 2p "$work/key.pub")"

ms() { date +%s%3N; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / max(float(sys.argv[2]), 1):.3f}')" "$1" "$2"; }

# DST: SRC with 1% changed in random 1 KiB regions and 5,000 bytes put in.
edit() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
src, dst = sys.argv[1], sys.argv[2]
data = bytearray(open(src, "rb").read())
rng = random.Random(len(data))
for _ in range(max(1, len(data) // 100 // 1024)):
    at = rng.randrange(0, len(data) - 1024)
    data[at:at + 1024] = os.urandom(1024)
at = rng.randrange(0, len(data))
data[at:at] = os.urandom(5000)
open(dst, "wb").write(data)
PY
}

publish() { # DIR [ARGS...]
  local dir=$1
  shift
  "$bin/update-publish" "$dir" --subsys melvora --sign "$work/key.sec" --stamp "2026-12-01 10:00:00" \
    --allow-stamp-not-newer --allow-older-signed-time "$@" >/dev/null
}

# The installation of release OLD, served release NEW at nginx; prints "MS BYTES PEAK_KIB".
update_from() {
  local old=$1 served=$2 app="$work/app"
  rm -rf "$app" && cp -a "$old" "$app"
  mkdir -p "$app/update"
  printf '[zerv]\r\nSubSys=melvora\r\nPublisherKey=%s\r\n' "$key" >"$app/zerv.ini"
  printf '[melvora.exe]\r\ndatetime=2024-1-1\r\n' >"$app/update/update.ini"
  sync
  : >"$work/nginx/access.log"
  local t0 t1
  t0=$(ms)
  /usr/bin/time -f %M -o "$work/peak" "$bin/update-driver" "$app" "http://127.0.0.1:$NGINX_PORT/$served/" >"$work/driver.log"
  t1=$(ms)
  grep -q '程序已更新' "$work/driver.log" || { tail -20 "$work/driver.log" >&2; exit 1; }
  local bytes
  bytes=$(awk '{ s += $5 } END { print s }' "$work/nginx/access.log")
  echo "$((t1 - t0)) $bytes $(cat "$work/peak")"
}

mkdir -p "$work/www"
# BENCH_RATE (nginx's limit_rate, e.g. 20m) stands in for a user's link; loopback is unlimited.
start_nginx "$work/www" "$work/nginx" "${BENCH_RATE:+limit_rate $BENCH_RATE;}"

for c in "${cases[@]}"; do
  v1="$work/www/$c-1" v2="$work/www/$c-2" whole="$work/www/$c-whole"
  mkdir -p "$v1" "$v2"
  case "$c" in
    large)
      head -c $((1024 * 1024 * 1024)) /dev/urandom >"$v1/big.bin"
      edit "$v1/big.bin" "$v2/big.bin"
      base="$v1/big.bin" target="$v2/big.bin"
      ;;
    many)
      for i in $(seq 1 2000); do head -c 65536 /dev/urandom >"$v1/f$i.bin"; done
      cp -a "$v1/." "$v2/"
      for i in $(seq 1 100 2000); do edit "$v1/f$i.bin" "$v2/f$i.bin"; done
      base="$v1/f1.bin" target="$v2/f1.bin"
      ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
  printf '#!/bin/sh\necho 1\n' >"$v1/melvora.exe"
  printf '#!/bin/sh\necho 2\n' >"$v2/melvora.exe"
  publish "$v1"
  cp -a "$v2" "$whole"
  publish "$whole"
  publish "$v2" --delta-from "$v1"

  echo "== $c"
  ours=$(awk -F= '/^patch1-size=/ { s += $2 } END { print s }' "$v2/melvora.htm" | tr -d '\r')
  if [ "$c" = large ]; then
    xdelta3 -e -f -s "$base" "$target" "$work/x.vcdiff"
    zstd -q -f --long=31 --patch-from="$base" "$target" -o "$work/z.zst"
    xd=$(stat -c %s "$work/x.vcdiff") zs=$(stat -c %s "$work/z.zst")
    echo "patch size   $ours $xd $zs $(ratio "$ours" "$((xd < zs ? xd : zs))")"
    patch="$(ls "$v2"/_patches/*.zst)"
    sync
    /usr/bin/time -f %M -o "$work/peak-ours" "$bin/patch_apply" "$base" "$patch" "$work/out-ours" "$(stat -c %s "$target")" >"$work/ours-ms"
    t0=$(ms)
    /usr/bin/time -f %M -o "$work/peak-zstd" zstd -q -f -d --long=31 --patch-from="$base" "$work/z.zst" -o "$work/out-zstd"
    t1=$(ms)
    cmp -s "$work/out-ours" "$target" || { echo "our patch made other bytes" >&2; exit 1; }
    echo "apply        $(cat "$work/ours-ms") $((t1 - t0)) $(ratio "$(cat "$work/ours-ms")" "$((t1 - t0))")"
    echo "apply peak   $(($(cat "$work/peak-ours") / 1024)) $(($(cat "$work/peak-zstd") / 1024))"
    rm -f "$work/out-ours" "$work/out-zstd" "$work/x.vcdiff" "$work/z.zst"
  else
    xd=0 zs=0
    for i in $(seq 1 100 2000); do
      xdelta3 -e -f -s "$v1/f$i.bin" "$v2/f$i.bin" "$work/x.vcdiff"
      zstd -q -f --long=31 --patch-from="$v1/f$i.bin" "$v2/f$i.bin" -o "$work/z.zst"
      xd=$((xd + $(stat -c %s "$work/x.vcdiff"))) zs=$((zs + $(stat -c %s "$work/z.zst")))
    done
    echo "patch size   $ours $xd $zs $(ratio "$ours" "$((xd < zs ? xd : zs))")"
  fi
  read -r dms dbytes dpeak < <(update_from "$v1" "$c-2")
  read -r wms wbytes _ < <(update_from "$v1" "$c-whole")
  echo "update       $dms $wms $(ratio "$dms" "$wms")"
  echo "fetched      $dbytes $wbytes"
  echo "driver peak  $((dpeak / 1024))"
  rm -rf "$v1" "$v2" "$whole" "$work/app"
done
