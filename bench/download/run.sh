#!/usr/bin/env bash
# The transport alone: CurlHttpClient (fetch_bench) against curl -o /dev/null, each in one process
# over one kept connection to a local nginx, both dropping the body as it arrives (so neither
# side's way of writing files is measured; the whole update, disk included, is bench/update).
# Prints the median wall time and the peak memory of each side.
#   bench/download/run.sh [BUILD_DIR] [RUNS]
# BUILD_DIR must hold bin/fetch_bench (default: build); RUNS defaults to 5.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=scripts/lib/common.sh
source "$here/../../scripts/lib/common.sh"
build="$(cd "${1:-$here/../../build}" && pwd)"
runs="${2:-5}"
bench="$build/bin/fetch_bench"
[ -x "$bench" ] || { echo "no $bench; build the project first" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx missing (scripts/install-deps.sh)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl missing (scripts/install-deps.sh)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/download-bench.XXXXXX")"
at_exit rm -rf "$work"

mkdir -p "$work/www/small"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/large.bin"
for i in $(seq -w 0 1999); do head -c 4096 /dev/urandom >"$work/www/small/f$i.bin"; done

start_nginx "$work/www" "$work/nginx" "\
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;" || exit 1
curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/small/f0000.bin" || { cat "$work/nginx/error.log" >&2; exit 1; }

base="http://127.0.0.1:$NGINX_PORT"
echo "$base/large.bin -" >"$work/large.list"
printf 'url = "%s"\noutput = "/dev/null"\n' "$base/large.bin" >"$work/large.curl"
: >"$work/small.list"; : >"$work/small.curl"
for i in $(seq -w 0 1999); do
  echo "$base/small/f$i.bin -" >>"$work/small.list"
  printf 'url = "%s"\noutput = "/dev/null"\n' "$base/small/f$i.bin" >>"$work/small.curl"
done

# One run: prints "wall_ms maxrss_kb"; the served byte count must be what was asked for.
run_one() {
  local case=$1 side=$2 out sent
  : >"$work/nginx/access.log"
  if [ "$side" = curl ]; then
    out="$("$bench" measure curl -s -f -K "$work/$case.curl")"
  else
    out="$("$bench" measure "$bench" fetch "$work/$case.list")"
  fi
  sent="$(awk '$4 == 200 { n++; b += $5 } END { printf "%d %d", n, b }' "$work/nginx/access.log")"
  want="1 $((1024 * 1024 * 1024))"; [ "$case" = small ] && want="2000 $((2000 * 4096))"
  [ "$sent" = "$want" ] || { echo "$side: nginx sent $sent (requests, bytes), not $want" >&2; exit 1; }
  echo "$out" | sed -E 's/wall_ms=([0-9.]+) maxrss_kb=([0-9]+)/\1 \2/'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-22s %12s %12s %7s %14s %14s\n' case "curl ms" "ours ms" ratio "curl peak MiB" "ours peak MiB"
echo "(both sides drop the body: curl -o /dev/null, CurlHttpClient::getInto)"
for case in large small; do
  : >"$work/curl.t"; : >"$work/ours.t"
  for _ in $(seq "$runs"); do
    run_one "$case" curl >>"$work/curl.t"
    run_one "$case" ours >>"$work/ours.t"
  done
  ct="$(cut -d' ' -f1 "$work/curl.t" | median)"; ot="$(cut -d' ' -f1 "$work/ours.t" | median)"
  cm="$(cut -d' ' -f2 "$work/curl.t" | sort -n | tail -1)"; om="$(cut -d' ' -f2 "$work/ours.t" | sort -n | tail -1)"
  label="1 x 1 GiB"; [ "$case" = small ] && label="2000 x 4 KiB"
  awk -v l="$label" -v ct="$ct" -v ot="$ot" -v cm="$cm" -v om="$om" \
    'BEGIN { printf "%-22s %12.1f %12.1f %7.3f %14.1f %14.1f\n", l, ct, ot, ot / ct, cm / 1024, om / 1024 }'
done
echo "(wall time: median of $runs runs; peak memory: largest ru_maxrss of the runs)"
