#!/usr/bin/env bash
# A whole update (check, download, install) by update-driver from a local nginx, against a shell
# updater doing the same with curl, minisign -V, cp and mv, and against the physical limits:
# the transfer alone (curl -o /dev/null) plus one disk write (dd bs=1M conv=fsync).
#   bench/install/run.sh [BUILD_DIR] [RUNS]
# BUILD_DIR must hold bin/update-driver, bin/update-publish and bin/fetch_bench (default: build);
# RUNS (default 5) runs of each side, paired A B A B; the table gives medians. HUGE_GIB (default 4,
# 0 to skip) sizes the file whose update is run once for the driver's peak memory.
# Prints one line per case: "CASE ours_ms shell_ms ratio limit_ms ratio_to_limit ours_peak_MiB",
# then the flush and rename counts of one driver run of each case under strace.
#
# The driver's invocation, for other benchmarks: update-driver APPDIR/ http://HOST:PORT/FOLDER/
# with APPDIR/zerv.ini naming SubSys and PublisherKey and APPDIR/update/update.ini holding an older
# record; a run that installed everything prints "MESSAGE 提示 程序已更新！" and exits 0.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-5}"
huge_gib="${HUGE_GIB:-4}"
bin="$build/bin"
for p in update-driver update-publish fetch_bench; do
  [ -x "$bin/$p" ] || { echo "no $bin/$p; build the project first" >&2; exit 2; }
done
for t in nginx curl minisign strace; do
  command -v "$t" >/dev/null || { echo "$t missing (scripts/install-deps.sh)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/install-bench.XXXXXX")"
at_exit rm -rf "$work"

minisign -G -W -p "$work/k.pub" -s "$work/k.sec" >/dev/null
pubkey="$(sed -n 2p "$work/k.pub")"

# Each case: a release in www/CASE, signed for the driver (the list) and, for the shell updater,
# each file on its own, as the shell updater of old releases checked them.
make_release() {
  local case=$1
  "$bin/update-publish" "$work/www/$case" --subsys list --sign "$work/k.sec" --stamp "2021-3-4 5:06:07" \
    >"$work/publish-$case.log" 2>&1 || { cat "$work/publish-$case.log" >&2; exit 1; }
  (cd "$work/www/$case" && find . -type f ! -name '*.minisig' ! -name 'list.htm' -printf '%P\n' | sort >"$work/$case.names")
  while read -r n; do
    minisign -S -s "$work/k.sec" -m "$work/www/$case/$n" -x "$work/www/$case/$n.shell.minisig" >/dev/null </dev/null
  done <"$work/$case.names"
}
mkdir -p "$work/www/large" "$work/www/small"
echo "new main program" >"$work/www/large/melvora.exe"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/large/data.bin"
echo "new main program" >"$work/www/small/melvora.exe"
mkdir -p "$work/www/small/data"
for i in $(seq -w 0 1999); do head -c 4096 /dev/urandom >"$work/www/small/data/f$i.bin"; done
make_release large
make_release small

start_nginx "$work/www" "$work/nginx" "\
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;" || exit 1
base="http://127.0.0.1:$NGINX_PORT"

# An installation of the older release: every file there, older, and the update folder.
make_app() {
  local case=$1 app="$work/app-$case"
  rm -rf "$app"
  mkdir -p "$app/update"
  printf '[zerv]\r\nSubSys=list\r\nPublisherKey=%s\r\n' "$pubkey" >"$app/zerv.ini"
  while read -r n; do
    mkdir -p "$app/$(dirname "$n")"
    head -c "$(stat -c %s "$work/www/$case/$n")" /dev/zero >"$app/$n"
  done <"$work/$case.names"
  printf '[melvora.exe]\r\ndatetime=2020-1-1\r\n' >"$app/update/update.ini"
}
# Back to the older record, so the next run updates again; the files need not be older for that.
reset_app() {
  local case=$1 app="$work/app-$case"
  printf '[melvora.exe]\r\ndatetime=2020-1-1\r\n' >"$app/update/update.ini"
  rm -f "$app/update/update.ini.minisig"
}

driver_run() {
  local case=$1
  reset_app "$case"
  "$bin/fetch_bench" measure "$bin/update-driver" "$work/app-$case/" "$base/$case/" >"$work/driver.out" ||
    { cat "$work/driver.out" >&2; exit 1; }
  grep -q "^MESSAGE 提示 程序已更新！" "$work/driver.out" || { cat "$work/driver.out" >&2; exit 1; }
  grep -E '^wall_ms=' "$work/driver.out" | sed -E 's/wall_ms=([0-9.]+) maxrss_kb=([0-9]+)/\1 \2/'
}

# The shell updater: the list, then per file curl, minisign -V, a cp backup and cp + mv install.
cat >"$work/shell-updater.sh" <<'EOF'
set -e
app=$1 url=$2 names=$3 pub=$4
curl -sf -o "$app/update/temp_update.ini" "$url/list.htm"
while read -r n; do
  mkdir -p "$app/update/$(dirname "$n")"
  curl -sf -o "$app/update/$n" "$url/$n"
  curl -sf -o "$app/update/$n.minisig" "$url/$n.shell.minisig"
  minisign -Vq -p "$pub" -m "$app/update/$n" -x "$app/update/$n.minisig"
  cp "$app/$n" "$app/$n.bak"
  cp "$app/update/$n" "$app/$n.tmp"
  mv "$app/$n.tmp" "$app/$n"
done <"$names"
cp "$app/update/temp_update.ini" "$app/update/update.ini"
EOF
shell_run() {
  local case=$1
  reset_app "$case"
  "$bin/fetch_bench" measure bash "$work/shell-updater.sh" "$work/app-$case" "$base/$case" "$work/$case.names" \
    "$work/k.pub" | sed -E 's/wall_ms=([0-9.]+) maxrss_kb=([0-9]+)/\1 \2/'
}

# The limits: every file over loopback in one curl process, plus writing the bytes once with fsync.
limit_run() {
  local case=$1 t0 t1
  : >"$work/limit.curl"
  while read -r n; do printf 'url = "%s"\noutput = "/dev/null"\n' "$base/$case/$n" >>"$work/limit.curl"; done \
    <"$work/$case.names"
  t0=$(date +%s%N)
  curl -s -f -K "$work/limit.curl"
  t1=$(date +%s%N)
  local bytes
  bytes=$(du -sb "$work/www/$case" | cut -f1)
  local d0 d1
  d0=$(date +%s%N)
  dd if=/dev/zero of="$work/dd.out" bs=1M count=$(((bytes + 1048575) / 1048576)) conv=fsync status=none
  d1=$(date +%s%N)
  rm -f "$work/dd.out"
  echo $(((t1 - t0 + d1 - d0) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-16s %10s %10s %7s %10s %9s %10s\n' case "ours ms" "shell ms" ratio "limit ms" "to limit" "peak MiB"
for case in large small; do
  make_app "$case"
  : >"$work/ours.t"; : >"$work/shell.t"; : >"$work/limit.t"
  for _ in $(seq "$runs"); do
    driver_run "$case" >>"$work/ours.t"
    shell_run "$case" >>"$work/shell.t"
    limit_run "$case" >>"$work/limit.t"
  done
  ot="$(cut -d' ' -f1 "$work/ours.t" | median)"; st="$(cut -d' ' -f1 "$work/shell.t" | median)"
  lt="$(median <"$work/limit.t")"; om="$(cut -d' ' -f2 "$work/ours.t" | sort -n | tail -1)"
  label="1 x 1 GiB"; [ "$case" = small ] && label="2000 x 4 KiB"
  awk -v l="$label" -v o="$ot" -v s="$st" -v li="$lt" -v m="$om" \
    'BEGIN { printf "%-16s %10.1f %10.1f %7.3f %10.1f %9.3f %10.1f\n", l, o, s, o / s, li, o / li, m / 1024 }'
done
echo "(median of $runs paired runs; limit: curl -o /dev/null over loopback plus dd bs=1M conv=fsync)"

# Flushes and renames of one driver run, as strace counts them.
for case in large small; do
  reset_app "$case"
  strace -f -c -o "$work/strace-$case.txt" -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,link,linkat \
    "$bin/update-driver" "$work/app-$case/" "$base/$case/" >/dev/null
  printf '%s:' "$case"
  awk '$NF ~ /^(fsync|fdatasync|syncfs|rename|renameat|renameat2|link|linkat)$/ { printf " %s=%s", $NF, $4 }' \
    "$work/strace-$case.txt"
  echo
done

# Peak memory of the driver for one huge file.
if [ "$huge_gib" -gt 0 ]; then
  rm -rf "$work/www/large" "$work/app-large" "$work/www/small" "$work/app-small"
  mkdir -p "$work/www/huge"
  echo "new main program" >"$work/www/huge/melvora.exe"
  head -c $((huge_gib * 1024 * 1024 * 1024)) /dev/urandom >"$work/www/huge/data.bin"
  make_release huge
  make_app huge
  read -r ms kb < <(driver_run huge)
  awk -v g="$huge_gib" -v ms="$ms" -v kb="$kb" \
    'BEGIN { printf "driver, 1 x %d GiB: %.1f ms, peak %.1f MiB\n", g, ms, kb / 1024 }'
fi
