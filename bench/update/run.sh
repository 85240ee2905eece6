#!/usr/bin/env bash
# A whole update, update-driver against shell_updater.sh, from a local nginx into a program
# folder on disk, and the physical limits measured on the same run.
#   bench/update/run.sh [BUILD_DIR] [RUNS] [CASE...]
# CASE: large (one 1 GiB file), small (2,000 files of 4 KiB), memory (the driver's peak memory
# for one 4 GiB file); all three by default. BUILD_DIR must hold bin/update-driver,
# bin/update-publish and bin/fetch_bench (default: build); RUNS defaults to 5. The releases are
# made by update-publish, so the list and signatures are whatever it writes today. BENCH_TMP
# picks the folder the work goes to (default TMPDIR or /tmp; it must be on a disk, not tmpfs).
# Each installation starts from the same old version, written and synced before the clock starts.
# Prints, for the detail and for bench/run.sh:
#   update 1 GiB          OURS_MS SHELL_MS RATIO
#   update 2000 x 4 KiB   OURS_MS SHELL_MS RATIO
#   limits 1 GiB          LOOPBACK_MS DISK_MS SUM_MS     (curl -o /dev/null; dd bs=1M conv=fsync)
#   driver peak 1 GiB     MIB                            (largest of the 1 GiB runs)
#   driver peak 4 GiB     MIB                            (maximum resident set, /usr/bin/time -v)
# and, from one more run of the driver, how long each of its phases took.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-5}"
shift $(($# > 2 ? 2 : $#))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(large small memory)
bin="$build/bin"
for p in update-driver update-publish fetch_bench; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p; build the project first" >&2; exit 2; }
done
for c in nginx curl minisign b2sum /usr/bin/time; do
  command -v "$c" >/dev/null || { echo "$c missing (scripts/install-deps.sh)" >&2; exit 2; }
done

work="$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/update-bench.XXXXXX")"
[ -n "${BENCH_KEEP:-}" ] || at_exit rm -rf "$work" # BENCH_KEEP=1 keeps it, to look into a failure
[ "$(stat -f -c %T "$work")" != tmpfs ] || echo "warning: $work is on tmpfs, the disk is not measured" >&2

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
key="$(sed -n 2p "$work/key.pub")"
stamp="2026-12-01 10:00:00"

program() { printf '#!/bin/sh\necho "Melvora %s"\n' "$1"; }

# A release REL (melvora.exe and the files that make_files writes into it), published and signed.
publish() {
  # Every release carries the same stamp, each one measured against the same old version.
  "$bin/update-publish" "$work/www/$1" --subsys melvora --sign "$work/key.sec" --stamp "$stamp" \
    --allow-stamp-not-newer >/dev/null
}

# The old version in APP: its own melvora.exe, the same names with other bytes, a record of 2024.
make_old() {
  local rel=$1 app=$2
  mkdir -p "$app/update"
  program 1.0 >"$app/melvora.exe"
  printf '[zerv]\r\nSubSys=melvora\r\nPublisherKey=%s\r\n' "$key" >"$app/zerv.ini"
  printf '[melvora.exe]\r\ndatetime=2024-1-1\r\n' >"$app/update/update.ini"
  case "$rel" in
    large) head -c $((1024 * 1024 * 1024)) /dev/zero >"$app/big.bin" ;;
    small)
      mkdir -p "$app/data" "$app/update/data" # the updater makes no folders
      for i in $(seq -w 0 1999); do printf 'old %s\n' "$i" >"$app/data/f$i.bin"; done
      ;;
  esac
}

make_release() {
  local rel=$1 dir="$work/www/$1"
  mkdir -p "$dir"
  program 2.0 >"$dir/melvora.exe"
  case "$rel" in
    large) head -c $((1024 * 1024 * 1024)) /dev/urandom >"$dir/big.bin" ;;
    small)
      mkdir -p "$dir/data"
      # f0000.bin to f1999.bin, the old version's names
      head -c $((2000 * 4096)) /dev/urandom | split -a 4 -d -b 4096 --additional-suffix=.bin - "$dir/data/f"
      ;;
    huge) for _ in 1 2 3 4; do cat "$work/www/large/big.bin"; done >"$dir/big.bin" ;;
  esac
  publish "$rel"
  make_old "$rel" "$work/old-$rel"
  (cd "$dir" && find . -type f ! -name '*.minisig' ! -name '*.htm' -print0 | sort -z | xargs -0 b2sum -l 128) \
    >"$work/want-$rel"
}

# A fresh copy of the old version for one run, on disk before the clock starts.
reset_app() {
  rm -rf "$work/app"
  cp -a "$work/old-$1" "$work/app"
  sync
}

# The installed files must equal the release's, whichever side installed them.
check_installed() {
  local rel=$1 side=$2
  (cd "$work/app" && sed 's/^[0-9a-f]*  //' "$work/want-$rel" | tr '\n' '\0' | xargs -0 b2sum -l 128) \
    >"$work/got" 2>/dev/null || true
  cmp -s "$work/want-$rel" "$work/got" || { echo "$side: installed files differ from the $rel release" >&2; exit 1; }
}

# One timed run of SIDE on release REL: prints "wall_ms maxrss_kb".
run_one() {
  local rel=$1 side=$2 out prog=$here/shell_updater.sh done=updated
  [ "$side" = ours ] && prog=$bin/update-driver done='MESSAGE .* 程序已更新！'
  reset_app "$rel"
  out="$("$bin/fetch_bench" measure sh -c '"$0" "$1" "$2" >"$3" 2>"$4"' "$prog" "$work/app" "$base/$rel/" \
    "$work/side.out" "$work/side.err")" || true
  if ! grep -qx "$done" "$work/side.out"; then
    echo "$side did not update:" >&2
    grep -E "^(MESSAGE|FAIL|ERROR)" "$work/side.out" | head -n 5 | cut -c1-300 >&2
    tail -n 5 "$work/side.err" >&2
    exit 1
  fi
  check_installed "$rel" "$side"
  echo "$out" | sed -E 's/wall_ms=([0-9.]+) maxrss_kb=([0-9]+)/\1 \2/'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wants() { local c; for c in "${cases[@]}"; do [ "$c" = "$1" ] && return 0; done; return 1; }

mkdir -p "$work/www"
echo "making the releases in $work" >&2
wants large || wants memory && make_release large
wants small && make_release small
wants memory && make_release huge

start_nginx "$work/www" "$work/nginx" "\
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;" || exit 1
base="http://127.0.0.1:$NGINX_PORT"
curl -sf -o /dev/null "$base/large/melvora.htm" || curl -sf -o /dev/null "$base/small/melvora.htm" ||
  { cat "$work/nginx/error.log" >&2; exit 1; }

echo "paired runs, $runs of each side; medians" >&2
for rel in large small; do
  wants "$rel" || continue
  : >"$work/ours.t"; : >"$work/shell.t"; : >"$work/loop.t"; : >"$work/disk.t"; : >"$work/ours.m"
  for i in $(seq "$runs"); do
    run_one "$rel" ours >"$work/one.t"
    cut -d' ' -f1 "$work/one.t" >>"$work/ours.t"
    cut -d' ' -f2 "$work/one.t" >>"$work/ours.m"
    run_one "$rel" shell | cut -d' ' -f1 >>"$work/shell.t"
    echo "  $rel run $i: ours $(tail -n1 "$work/ours.t") ms, shell $(tail -n1 "$work/shell.t") ms" >&2
    if [ "$rel" = large ]; then
      rm -rf "$work/app" && sync
      "$bin/fetch_bench" measure curl -sf -o /dev/null "$base/large/big.bin" | sed -E 's/wall_ms=([0-9.]+).*/\1/' >>"$work/loop.t"
      "$bin/fetch_bench" measure dd if=/dev/zero of="$work/dd.bin" bs=1M count=1024 conv=fsync status=none |
        sed -E 's/wall_ms=([0-9.]+).*/\1/' >>"$work/disk.t"
      rm -f "$work/dd.bin"
    fi
  done
  # One more run of ours, untimed, for where its time goes: the driver says when each phase starts.
  reset_app "$rel"
  t0=$EPOCHREALTIME
  "$bin/update-driver" "$work/app" "$base/$rel/" | while IFS= read -r line; do
    case "$line" in PHASE*) echo "${line#PHASE } $EPOCHREALTIME" ;; esac
  done >"$work/phases"
  awk -v t0="$t0" -v r="$rel" '{ at[$1] = $2 } END {
    printf "  %s phases: check %.0f ms, download %.0f ms, install %.0f ms\n", r, (at["download"] - t0) * 1000,
      (at["install"] - at["download"]) * 1000, (at["done"] - at["install"]) * 1000 }' "$work/phases"
  o="$(median <"$work/ours.t")"; s="$(median <"$work/shell.t")"
  label="update 1 GiB"; [ "$rel" = small ] && label="update 2000 x 4 KiB"
  awk -v l="$label" -v o="$o" -v s="$s" 'BEGIN { printf "%-21s %10.1f %10.1f %7.3f\n", l, o, s, o / s }'
  if [ "$rel" = large ]; then
    l="$(median <"$work/loop.t")"; d="$(median <"$work/disk.t")"
    awk -v l="$l" -v d="$d" 'BEGIN { printf "%-21s %10.1f %10.1f %10.1f\n", "limits 1 GiB", l, d, l + d }'
    awk -v kb="$(sort -n "$work/ours.m" | tail -n1)" 'BEGIN { printf "%-21s %10.1f\n", "driver peak 1 GiB", kb / 1024 }'
  fi
done

if wants memory; then
  reset_app huge
  /usr/bin/time -v -o "$work/time.txt" "$bin/update-driver" "$work/app" "$base/huge/" >"$work/side.out"
  grep -q '程序已更新！' "$work/side.out" || { echo "update-driver did not update 4 GiB:" >&2; grep -E "^(MESSAGE|FAIL|ERROR)" "$work/side.out" | head -n 5 | cut -c1-300 >&2; exit 1; }
  cmp -s "$work/www/huge/big.bin" "$work/app/big.bin" || { echo "4 GiB: installed file differs" >&2; exit 1; }
  kb="$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p' "$work/time.txt")"
  awk -v kb="$kb" 'BEGIN { printf "%-21s %10.1f\n", "driver peak 4 GiB", kb / 1024 }'
fi
echo "(wall time: median of $runs paired runs; peak: maximum resident set size of update-driver, MiB)" >&2
