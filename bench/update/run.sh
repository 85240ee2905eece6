#!/usr/bin/env bash
# A whole update, update-driver against shell_updater.sh (three processes per file) and
# batched_updater.sh (about 20 processes in all), from a local nginx into a program folder on
# disk, and the physical limits measured on the same run.
#   bench/update/run.sh [BUILD_DIR] [RUNS] [CASE...]
# CASE: large (one 1 GiB file), small (2,000 files of 4 KiB), many (20,000 files of 4 KiB,
# batched peer only), check (an up-to-date check of a list of 200,000 sections, batched peer
# only), syscalls (strace -c of the driver on the 2,000 files), memory (the driver's peak memory
# for one 4 GiB file); all by default. BUILD_DIR must hold bin/update-driver,
# bin/update-publish and bin/fetch_bench (default: build); RUNS defaults to 5. The releases are
# made by update-publish, so the list and signatures are whatever it writes today. BENCH_TMP
# picks the folder the work goes to (default TMPDIR or /tmp; it must be on a disk, not tmpfs).
# Each installation starts from the same old version, written and synced before the clock starts.
# Prints, for the detail and for bench/run.sh:
#   update 1 GiB          OURS_MS SHELL_MS RATIO
#   update 2000 x 4 KiB   OURS_MS SHELL_MS RATIO
#   batched 1 GiB, batched 2000 x 4 KiB, batched 20000 x 4 KiB   OURS_MS BATCHED_MS RATIO
#   driver peak 20000     OURS_MIB BATCHED_MIB           (largest of the 20,000-file runs)
#   check 200000          OURS_MS BATCHED_MS RATIO OURS_MIB BATCHED_MIB LIST_MIB
#                         (the installed record is the served list: read up to its stamp)
#   syscalls per file     CALLS_PER_FILE TOTAL_CALLS     (strace -f -c, 2,000 files)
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
[ ${#cases[@]} -gt 0 ] || cases=(large small many check syscalls memory)
bin="$build/bin"
for p in update-driver update-publish fetch_bench; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p; build the project first" >&2; exit 2; }
done
for c in nginx curl minisign b2sum strace /usr/bin/time; do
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
    small | many)
      mkdir -p "$app/data" "$app/update/data" # the updater makes no folders
      for i in $(seq -w 0 $(($(count_of "$rel") - 1))); do printf 'old %s\n' "$i" >"$app/data/f$i.bin"; done
      ;;
    # Up to date: the installed release is the one served, so its record is that list, signed.
    check)
      cp "$work/www/check/melvora.htm" "$app/update/update.ini"
      cp "$work/www/check/melvora.htm.minisig" "$app/update/update.ini.minisig"
      ;;
  esac
}

count_of() { case "$1" in small) echo 2000 ;; many) echo 20000 ;; check) echo 200000 ;; esac; }

# A list of COUNT sections as update-publish writes them, melvora.exe among them, signed; no
# files behind it, as only the check reads it.
make_list() {
  local dir=$1 count=$2 signed
  awk -v n="$count" -v st="$stamp" 'BEGIN {
    srand(1)
    printf "[melvora.exe]\r\ndatetime=%s\r\nsize=30\r\nblake2b=%064d\r\n", st, 0
    for (i = 0; i < n - 1; i++) {
      h = ""
      for (j = 0; j < 8; j++) h = h sprintf("%08x", int(rand() * 4294967296))
      printf "[data\\f%06d.bin]\r\ndatetime=%s\r\nsize=4096\r\nblake2b=%s\r\n", i, st, h
    }
  }' >"$dir/melvora.htm"
  signed="$(date +%s)"
  minisign -S -s "$work/key.sec" -m "$dir/melvora.htm" -x "$dir/melvora.htm.minisig" \
    -t "timestamp:$signed$(printf '\t')file:melvora.htm" >/dev/null
}

make_release() {
  local rel=$1 dir="$work/www/$1"
  mkdir -p "$dir"
  program 2.0 >"$dir/melvora.exe"
  case "$rel" in
    large) head -c $((1024 * 1024 * 1024)) /dev/urandom >"$dir/big.bin" ;;
    small | many)
      mkdir -p "$dir/data"
      # f0000.bin to f1999.bin (f00000.bin to f19999.bin), the old version's names
      local n
      n="$(count_of "$rel")"
      head -c $((n * 4096)) /dev/urandom | split -a ${#n} -d -b 4096 --additional-suffix=.bin - "$dir/data/f"
      ;;
    huge) for _ in 1 2 3 4; do cat "$work/www/large/big.bin"; done >"$dir/big.bin" ;;
  esac
  if [ "$rel" = check ]; then
    make_list "$dir" "$(count_of check)"
  else
    publish "$rel"
  fi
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
  [ "$side" = batched ] && prog=$here/batched_updater.sh
  [ "$side" = ours ] && prog=$bin/update-driver done='MESSAGE .* 程序已更新！'
  if [ "$rel" = check ]; then
    done="up to date"
    [ "$side" = ours ] && done='MESSAGE .* 程序已最新,.*'
  fi
  reset_app "$rel"
  out="$("$bin/fetch_bench" measure sh -c '"$0" "$1" "$2" >"$3" 2>"$4"' "$prog" "$work/app" "$base/$rel/" \
    "$work/side.out" "$work/side.err")" || true
  if ! grep -qx "$done" "$work/side.out"; then
    echo "$side did not update:" >&2
    grep -E "^(MESSAGE|FAIL|ERROR)" "$work/side.out" | head -n 5 | cut -c1-300 >&2
    tail -n 5 "$work/side.err" >&2
    exit 1
  fi
  [ "$rel" = check ] || check_installed "$rel" "$side"
  echo "$out" | sed -E 's/wall_ms=([0-9.]+) maxrss_kb=([0-9]+)/\1 \2/'
}

# The check row: both sides' times and peak memory beside the size of the list.
report_check() {
  local o p om pm list
  o="$(median <"$work/ours.t")"; p="$(median <"$work/batched.t")"
  om="$(sort -n "$work/ours.m" | tail -n1)"; pm="$(sort -n "$work/batched.m" | tail -n1)"
  list="$(stat -c %s "$work/www/check/melvora.htm")"
  awk -v o="$o" -v p="$p" -v om="$om" -v pm="$pm" -v l="$list" 'BEGIN {
    printf "%-21s %10.1f %10.1f %7.3f %8.1f %8.1f %8.1f\n", "check 200000", o, p, o / p, om / 1024, pm / 1024, l / 1048576 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

wants() { local c; for c in "${cases[@]}"; do [ "$c" = "$1" ] && return 0; done; return 1; }

mkdir -p "$work/www"
echo "making the releases in $work" >&2
if wants large || wants memory; then make_release large; fi
if wants small || wants syscalls; then make_release small; fi
if wants many; then make_release many; fi
if wants check; then make_release check; fi
if wants memory; then make_release huge; fi

start_nginx "$work/www" "$work/nginx" "\
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;" || exit 1
base="http://127.0.0.1:$NGINX_PORT"
first_rel="$(ls "$work/www" | head -n1)"
curl -sf -o /dev/null "$base/$first_rel/melvora.htm" ||
  { cat "$work/nginx/error.log" >&2; exit 1; }

echo "paired runs, $runs of each side, the order rotated; medians" >&2
for rel in large small many check; do
  wants "$rel" || continue
  peers=(shell batched)
  case "$rel" in many | check) peers=(batched) ;; esac
  sides=(ours "${peers[@]}")
  : >"$work/loop.t"; : >"$work/disk.t"
  for s in "${sides[@]}"; do : >"$work/$s.t"; : >"$work/$s.m"; done
  for i in $(seq "$runs"); do
    # Each run starts with another side, so none always follows the same one.
    report="  $rel run $i:"
    for k in "${!sides[@]}"; do
      s="${sides[$(((k + i) % ${#sides[@]}))]}"
      run_one "$rel" "$s" >"$work/one.t"
      cut -d' ' -f1 "$work/one.t" >>"$work/$s.t"
      cut -d' ' -f2 "$work/one.t" >>"$work/$s.m"
      report="$report $s $(cut -d' ' -f1 "$work/one.t") ms"
    done
    echo "$report" >&2
    if [ "$rel" = large ]; then
      rm -rf "$work/app" && sync
      "$bin/fetch_bench" measure curl -sf -o /dev/null "$base/large/big.bin" | sed -E 's/wall_ms=([0-9.]+).*/\1/' >>"$work/loop.t"
      "$bin/fetch_bench" measure dd if=/dev/zero of="$work/dd.bin" bs=1M count=1024 conv=fsync status=none |
        sed -E 's/wall_ms=([0-9.]+).*/\1/' >>"$work/disk.t"
      rm -f "$work/dd.bin"
    fi
  done
  # One more run of ours, untimed, for where its time goes: the driver says when each phase starts.
  [ "$rel" = check ] && { report_check; continue; }
  reset_app "$rel"
  t0=$EPOCHREALTIME
  "$bin/update-driver" "$work/app" "$base/$rel/" | while IFS= read -r line; do
    case "$line" in PHASE*) echo "${line#PHASE } $EPOCHREALTIME" ;; esac
  done >"$work/phases"
  awk -v t0="$t0" -v r="$rel" '{ at[$1] = $2 } END {
    printf "  %s phases: check %.0f ms, download %.0f ms, install %.0f ms\n", r, (at["download"] - t0) * 1000,
      (at["install"] - at["download"]) * 1000, (at["done"] - at["install"]) * 1000 }' "$work/phases"
  o="$(median <"$work/ours.t")"
  size="1 GiB"; [ "$rel" = large ] || size="$(count_of "$rel") x 4 KiB"
  for s in "${peers[@]}"; do
    p="$(median <"$work/$s.t")"
    label="update $size"; [ "$s" = batched ] && label="batched $size"
    awk -v l="$label" -v o="$o" -v s="$p" 'BEGIN { printf "%-21s %10.1f %10.1f %7.3f\n", l, o, s, o / s }'
  done
  if [ "$rel" = many ]; then
    awk -v kb="$(sort -n "$work/ours.m" | tail -n1)" -v pkb="$(sort -n "$work/batched.m" | tail -n1)" \
      'BEGIN { printf "%-21s %10.1f %10.1f\n", "driver peak 20000", kb / 1024, pkb / 1024 }'
  fi
  if [ "$rel" = large ]; then
    l="$(median <"$work/loop.t")"; d="$(median <"$work/disk.t")"
    awk -v l="$l" -v d="$d" 'BEGIN { printf "%-21s %10.1f %10.1f %10.1f\n", "limits 1 GiB", l, d, l + d }'
    awk -v kb="$(sort -n "$work/ours.m" | tail -n1)" 'BEGIN { printf "%-21s %10.1f\n", "driver peak 1 GiB", kb / 1024 }'
  fi
done

if wants syscalls; then
  reset_app small
  strace -f -c -o "$work/strace.txt" "$bin/update-driver" "$work/app" "$base/small/" >"$work/side.out"
  grep -q '程序已更新！' "$work/side.out" || { echo "update-driver did not update under strace" >&2; exit 1; }
  check_installed small "ours under strace"
  # The summary's last line: "100.00 SECONDS USECS/CALL CALLS [ERRORS] total"
  calls="$(awk '$NF == "total" { print $4 }' "$work/strace.txt")"
  awk -v c="$calls" -v n="$(count_of small)" 'BEGIN { printf "%-21s %10.1f %10d\n", "syscalls per file", c / n, c }'
  sort -k4 -n -r "$work/strace.txt" | awk 'NF >= 5 && $NF != "total" && $NF != "syscall"' | head -n 8 |
    awk -v n="$(count_of small)" '{ printf "  %-16s %6.1f per file\n", $NF, $4 / n }' >&2
fi

if wants memory; then
  reset_app huge
  /usr/bin/time -v -o "$work/time.txt" "$bin/update-driver" "$work/app" "$base/huge/" >"$work/side.out"
  grep -q '程序已更新！' "$work/side.out" || { echo "update-driver did not update 4 GiB:" >&2; grep -E "^(MESSAGE|FAIL|ERROR)" "$work/side.out" | head -n 5 | cut -c1-300 >&2; exit 1; }
  cmp -s "$work/www/huge/big.bin" "$work/app/big.bin" || { echo "4 GiB: installed file differs" >&2; exit 1; }
  kb="$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p' "$work/time.txt")"
  awk -v kb="$kb" 'BEGIN { printf "%-21s %10.1f\n", "driver peak 4 GiB", kb / 1024 }'
fi
echo "(wall time: median of $runs paired runs; peak: maximum resident set size of update-driver, MiB)" >&2
