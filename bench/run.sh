#!/usr/bin/env bash
# Builds the benchmarks, runs each beside its peer and prints one table of the results.
#   bench/run.sh [BUILD_DIR] [RUNS]
# BUILD_DIR defaults to build/ (configured here as RelWithDebInfo with Ninja when it is not yet);
# RUNS (default 9) is how many runs each median is taken over. BUILD_JOBS sets the build's jobs
# (default 4). UPDATE_RUNS (default: RUNS, at most 5) is how many pairs the whole-update bench runs.
# Takes a quarter of an hour: the whole updates move some 10 GiB (with 15 GiB free on the disk of
# TMPDIR), and the radio's CPU is measured over 20 s of playing.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-9}"
jobs="${BUILD_JOBS:-4}"

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
fi
build="$(cd "$build" && pwd)"
bin="$build/bin"

# Only the targets this build defines: a benchmark that is not part of it is reported as such.
wanted=(fetch_bench update-driver update-publish bench_ini radio-bench rtsp-test-server update sonoril
  startup-watch startup-plain-window startup-plain-tray)
known="$(cmake --build "$build" --target help 2>/dev/null | sed -E 's/^(\.\.\. )?([^: ]+).*/\2/')"
targets=()
for t in "${wanted[@]}"; do
  grep -qx -- "$t" <<<"$known" && targets+=("$t")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}" || exit 1

work="$(mktemp -d "${TMPDIR:-/tmp}/bench-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Runs one benchmark, its output kept in $work/NAME.out and repeated on stderr, where a failure
# is said too; stdout gets only the table.
run_bench() {
  local name=$1
  shift
  echo "== $name: $*" >&2
  if ! "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    echo "$name failed:" >&2
    tail -n 20 "$work/$name.err" >&2
    return 1
  fi
  # The bench's own report, for the detail behind its rows.
  cat "$work/$name.out" >&2
}

has() {
  local p
  for p in "$@"; do [ -x "$bin/$p" ] || return 1; done
}

rows="$work/rows" # case|ours|peer|ratio|goal|met
: >"$rows"
row() { printf '%s|%s|%s|%s|%s|%s\n' "$@" >>"$rows"; }
missing() { row "$1" "$2" "" "" "${3:-}" ""; }

# A time or size row: the ratio ours/peer and whether it is within the goal.
#   compare CASE OURS PEER DECIMALS GOAL_TEXT MAX_RATIO MAX_OURS (either limit may be "-")
compare() {
  awk -v c="$1" -v o="$2" -v p="$3" -v d="$4" -v g="$5" -v mr="$6" -v mo="$7" 'BEGIN {
    if (p + 0 <= 0) {
      printf "%s|%.*f|%.*f|n/a|%s|?\n", c, d, o, d, p, g
      exit
    }
    r = o / p
    met = "-"
    if (mr != "-") met = (r <= mr + 0) ? "yes" : "NO"
    if (mo != "-") met = (o < mo + 0) ? "yes" : "NO"
    printf "%s|%.*f|%.*f|%.3f|%s|%s\n", c, d, o, d, p, r, g, met
  }' >>"$rows"
}

# --- downloads: the transport alone, CurlHttpClient against curl -o /dev/null from a local nginx
if has fetch_bench && run_bench download "$root/bench/download/run.sh" "$build" "$runs"; then
  # "1 x 1 GiB  curl_ms ours_ms ratio curl_MiB ours_MiB"
  for label in "1 x 1 GiB" "2000 x 4 KiB"; do
    line="$(grep -F "$label " "$work/download.out" | head -n1)"
    set -- ${line#"$label"}
    name="Download ${label/ x /x}"
    if [ $# -lt 5 ]; then
      missing "$name" "no result" "see the download bench"
      continue
    fi
    limit=1.05 && [ "$label" = "2000 x 4 KiB" ] && limit=1.2
    compare "$name, ms (peer curl -o /dev/null)" "$2" "$1" 1 "<=${limit}x" "$limit" -
    compare "$name, peak memory MiB (peer curl)" "$5" "$4" 1 "<32 MiB" - 32
  done
else
  for label in "1x1 GiB" "2000x4 KiB"; do
    s="not built"; has fetch_bench && s="failed"
    missing "Download $label" "$s"
  done
fi

# --- whole update: update-driver against the shell updater, and the physical limits of the same
# run; fewer runs, as one pair of the 2,000-file case takes half a minute
update_runs="${UPDATE_RUNS:-$(( runs < 5 ? runs : 5 ))}"
if has update-driver update-publish fetch_bench &&
  run_bench update "$root/bench/update/run.sh" "$build" "$update_runs"; then
  field() { grep -F "$1 " "$work/update.out" | head -n1 | sed "s/^$1 *//"; }
  if v="$(field "update 1 GiB")" && [ -n "$v" ]; then
    set -- $v
    ours1g=$1
    compare "Update 1 GiB, ms (peer per-file shell updater)" "$1" "$2" 1 "<=0.6x" 0.6 -
  else
    missing "Update 1 GiB" "no result" "<=0.6x"
  fi
  if v="$(field "limits 1 GiB")" && [ -n "$v" ] && [ -n "${ours1g:-}" ]; then
    set -- $v
    compare "Update 1 GiB, ms (peer loopback + one disk write)" "$ours1g" "$3" 1 "<=1.3x" 1.3 -
    compare "Limits 1 GiB: loopback curl -o /dev/null, ms (peer dd bs=1M conv=fsync)" "$1" "$2" 1 "-" - -
  else
    missing "Update 1 GiB against the limits" "no result" "<=1.3x"
  fi
  if v="$(field "update 2000 x 4 KiB")" && [ -n "$v" ]; then
    set -- $v
    compare "Update 2000x4 KiB, ms (peer per-file shell updater)" "$1" "$2" 1 "<=0.35x" 0.35 -
  else
    missing "Update 2000x4 KiB" "no result" "<=0.35x"
  fi
  # The batched shell updater: about 20 processes whatever the number of files.
  for size in "1 GiB" "2000 x 4 KiB" "20000 x 4 KiB"; do
    goal=0.6 && [ "$size" = "1 GiB" ] && goal=0.5
    name="Update ${size/ x /x}, ms (peer batched shell updater)"
    if v="$(field "batched $size")" && [ -n "$v" ]; then
      set -- $v
      compare "$name" "$1" "$2" 1 "<=${goal}x" "$goal" -
    else
      missing "$name" "no result" "<=${goal}x"
    fi
  done
  # Linear: ten times the files cost about ten times as much, on both sides.
  a="$(field "batched 2000 x 4 KiB")"; b="$(field "batched 20000 x 4 KiB")"
  if [ -n "$a" ] && [ -n "$b" ]; then
    awk -v a="$a" -v b="$b" 'BEGIN {
      split(a, x, " "); split(b, y, " "); go = y[1] / x[1]; gp = y[2] / x[2]
      printf "Update growth 20000/2000 files (x) (peer batched shell updater)|%.2f|%.2f|%.3f|~10 (<=12.5)|%s\n", go, gp, go / gp, go <= 12.5 ? "yes" : "NO"
    }' >>"$rows"
  fi
  if v="$(field "syscalls per file")" && [ -n "$v" ]; then
    set -- $v
    row "Update 2000x4 KiB, system calls per file (strace -f -c update-driver)" "$1" "-" "-" "<=25" \
      "$(awk -v c="$1" 'BEGIN { print (c <= 25) ? "yes" : "NO" }')"
  else
    missing "Update 2000x4 KiB, system calls per file" "no result" "<=25"
  fi
  # "driver peak 20000  OURS_MIB BATCHED_MIB": maximum resident sets, the peer's largest process
  if v="$(field "driver peak 20000")" && [ -n "$v" ]; then
    set -- $v
    compare "Update 20000x4 KiB, peak memory MiB (update-driver vs bench/update/batched_updater.sh)" \
      "$1" "${2:-0}" 1 "<32 MiB" - 32
  else
    missing "Update 20000x4 KiB, peak memory (update-driver)" "no result" "<32 MiB"
  fi
  # "check 200000  OURS_MS BATCHED_MS RATIO OURS_MIB BATCHED_MIB LIST_MIB"
  if v="$(field "check 200000")" && [ -n "$v" ]; then
    set -- $v
    compare "Up-to-date check, 200,000 sections, ms (update-driver vs bench/update/batched_updater.sh)" \
      "$1" "$2" 1 "<=1.0x" 1.0 -
    list=$6
    compare "Up-to-date check, 200,000 sections, peak memory MiB (update-driver vs bench/update/batched_updater.sh; list ${list} MiB)" \
      "$4" "$5" 1 "<=$(awk -v l="$list" 'BEGIN { printf "%.1f", 2 * l }') MiB" - "$(awk -v l="$list" 'BEGIN { print 2 * l + 0.001 }')"
  else
    missing "Up-to-date check, 200,000 sections (update-driver)" "no result" "<=1.0x"
  fi
  p1="$(field "driver peak 1 GiB")"; p4="$(field "driver peak 4 GiB")"
  if [ -n "$p1" ] && [ -n "$p4" ]; then
    compare "Update 4 GiB, driver peak memory MiB (peer the same at 1 GiB)" "$p4" "$p1" 1 "<32 MiB" - 32
  else
    missing "Update 4 GiB, driver peak memory" "no result" "<32 MiB"
  fi
else
  s="not built"; has update-driver update-publish fetch_bench && s="failed"
  missing "Update 1 GiB" "$s" "<=0.6x"
  missing "Update 2000x4 KiB" "$s" "<=0.35x"
  missing "Update 4 GiB, driver peak memory" "$s" "<32 MiB"
fi

# --- check and list: IniFile against QSettings, reading "datetime" of every section; the
# repetitions of all four cases are interleaved, so a busy moment does not land on one of them
if has bench_ini && run_bench ini "$bin/bench_ini" '--benchmark_filter=^BM_(IniFile|QSettings)/(2000|20000)$' \
  "--benchmark_repetitions=$runs" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=csv; then
  # CSV: "BM_IniFile/2000_median",repetitions,real_time,cpu_time,ms,...
  median_of() { awk -F, -v n="\"$1_median\"" '$1 == n { print $3 }' "$work/ini.out"; }
  o2="$(median_of BM_IniFile/2000)"; p2="$(median_of BM_QSettings/2000)"
  o20="$(median_of BM_IniFile/20000)"; p20="$(median_of BM_QSettings/20000)"
  if [ -n "$o2" ] && [ -n "$p2" ] && [ -n "$o20" ] && [ -n "$p20" ]; then
    compare "Check and list 2,000 sections, ms/run (peer QSettings)" "$o2" "$p2" 3 "-" - -
    compare "Check and list 20,000 sections, ms/run (peer QSettings)" "$o20" "$p20" 3 "-" - -
    # Linear: ten times the sections cost about ten times as much; the per-section cost may
    # grow by at most a quarter.
    awk -v o2="$o2" -v o20="$o20" -v p2="$p2" -v p20="$p20" 'BEGIN {
      go = o20 / o2; gp = p20 / p2
      printf "Check and list growth 20,000/2,000 (x)|%.2f|%.2f|%.3f|~10 (<=12.5)|%s\n", go, gp, go / gp, go <= 12.5 ? "yes" : "NO"
    }' >>"$rows"
  else
    missing "Check and list" "no result" "see bench_ini"
  fi
else
  s="not built"; has bench_ini && s="failed"
  missing "Check and list 2,000 and 20,000 sections" "$s"
fi

# --- radio: our player against gst-launch-1.0 on the local RTSP test server
if has radio-bench rtsp-test-server && run_bench radio "$root/bench/radio/run.sh" "$build" -- --runs "$runs"; then
  # "<label>  ours  gst-launch  ratio  <= goal"
  radio_row() {
    local line
    line="$(grep -E "^$1" "$work/radio.out" | head -n1)"
    [ -n "$line" ] || return 1
    set -- $(sed -E "s/^$1[^0-9]*//" <<<"$line")
    [ $# -ge 2 ] || return 1
    echo "$1 $2"
  }
  if v="$(radio_row 'first buffer played, median ms')"; then
    set -- $v
    compare "Radio start to first buffer played, ms (peer gst-launch-1.0)" "$1" "$2" 1 "<=1.1x" 1.1 -
  else
    missing "Radio start to first buffer played" "no result" "<=1.1x"
  fi
  if v="$(radio_row 'CPU user\+sys over [0-9]+ s, ms')"; then
    set -- $v
    seconds="$(grep -oE 'CPU user\+sys over [0-9]+ s' "$work/radio.out" | grep -oE '[0-9]+' | head -n1)"
    compare "Radio CPU over ${seconds} s, ms (peer gst-launch-1.0)" "$1" "$2" 0 "<=1.05x" 1.05 -
  else
    missing "Radio CPU while playing" "no result" "<=1.05x"
  fi
else
  s="not built"; has radio-bench rtsp-test-server && s="failed"
  missing "Radio start to first buffer played" "$s" "<=1.1x"
  missing "Radio CPU while playing" "$s" "<=1.05x"
fi

# --- radio through a real sound server (bench/radio: a PulseAudio of its own, the null sink's
# monitor recorded), and over a lossy link; from the same radio-bench run as above
if [ -s "$work/radio.out" ]; then
  # "first audible sample, median ms  ours  gst-launch  ratio  <= 1.00"
  if v="$(radio_row 'first audible sample, median ms')"; then
    set -- $v
    compare "Radio click to first audible sample through PulseAudio, ms (peer gst-launch-1.0 playbin)" "$1" "$2" 1 "<=1.0x" 1.0 -
  else
    missing "Radio click to first audible sample through PulseAudio" "no result" "<=1.0x"
  fi
  # 'sound after "playing", ms: median -11, min -13, max -10'
  line="$(grep -F 'sound after "playing"' "$work/radio.out" | head -n1)"
  if [ -n "$line" ]; then
    awk -v l="$line" 'BEGIN {
      n = split(l, w, /[ ,]+/); lo = ""; hi = ""
      for (i = 1; i < n; i++) { if (w[i] == "min") lo = w[i + 1]; if (w[i] == "max") hi = w[i + 1] }
      a = lo < 0 ? -lo : lo; b = hi < 0 ? -hi : hi; worst = a > b ? a : b
      printf "Radio first sound vs \"playing\" (state 3), worst of the runs, ms|%s|-|-|<=250|%s\n", worst, worst <= 250 ? "yes" : "NO"
    }' >>"$rows"
  else
    missing "Radio first sound vs state 3" "no result" "<=250"
  fi
  # One block per link: "lossy link (...: P% of segments lost and resent after A-B ms, ...)", then
  # "<latency>  <click> ms  <gaps>  <gaps/min>  <stalls>" per latency
  lossy="$(awk '/^lossy link/ { match($0, /[0-9.]+% of segments lost and resent after [0-9]+-[0-9]+ ms/)
      link = substr($0, RSTART, RLENGTH); sub(/ of segments lost and resent after /, " loss, stalls ", link); next }
    link != "" && /^[0-9]+ / { print link "|" $0 }' "$work/radio.out")"
  if [ -n "$lossy" ]; then
    while IFS='|' read -r link line; do
      set -- $line
      latency=$1 click=$2 per_min=$5
      ref="$(awk -F'|' -v l="$link" '$1 == l { split($2, f, " "); if (f[1] == 2000) print f[5] }' <<<"$lossy")"
      what="Radio lossy link ($link, TCP), latency ${latency} ms: gaps/min, click to sound ${click} ms (peer rtspsrc's 2000 ms)"
      [ "$latency" = 1000 ] && what="$what, the default"
      row "$what" "$per_min" "${ref:-?}" "-" "as peer" "$(awk -v o="$per_min" -v p="${ref:-0}" 'BEGIN { print (o <= p + 0.5) ? "yes" : "no" }')"
    done <<<"$lossy"
  else
    missing "Radio lossy link" "no result"
  fi
fi

# --- start-up: the updater's window and the radio's tray icon against bare Qt programs; a row
# that came out stands even when the other side of the bench failed
if has startup-watch startup-plain-window startup-plain-tray update sonoril; then
  run_bench startup "$root/bench/startup/run.sh" "$build" "$runs" || true
  # "<label>  ours_ms plain_ms ratio", and "instructions <label>  ours_M plain_M ratio"
  for label in "instructions updater window" "instructions tray icon"; do
    line="$(grep -F "$label " "$work/startup.out" 2>/dev/null | head -n1)"
    set -- ${line#"$label"}
    name="Start-up, updater window, instructions to map, M (callgrind; peer bare Qt window)"
    [ "$label" = "instructions tray icon" ] && name="Start-up, tray icon, instructions to map, M (callgrind; peer bare Qt tray icon)"
    if [ $# -ge 2 ]; then
      compare "$name" "$1" "$2" 1 "<=1.2x" 1.2 -
    else
      missing "$name" "no result" "<=1.2x"
    fi
  done
  for label in "updater window" "tray icon"; do
    line="$(grep -E "^$label " "$work/startup.out" 2>/dev/null | head -n1)"
    set -- ${line#"$label"}
    name="Start-up, updater window shown, ms (peer bare Qt window, CJK label, button)"
    [ "$label" = "tray icon" ] && name="Start-up, tray icon shown, ms (peer bare Qt tray icon)"
    if [ $# -ge 2 ]; then
      compare "$name" "$1" "$2" 1 "<=1.2x" 1.2 -
    else
      missing "$name" "no result" "<=1.2x"
    fi
  done
else
  missing "Start-up, updater window shown" "not built" "<=1.2x"
  missing "Start-up, tray icon shown" "not built" "<=1.2x"
fi

echo
echo "Benchmarks, $(date '+%Y-%m-%d %H:%M %Z'), $(nproc) cores, medians of $runs runs (peak memory: largest of the runs)"
awk -F'|' '
  { for (i = 1; i <= 6; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    split("case|ours|peer|ratio|goal|met?", head, "|")
    for (i = 1; i <= 6; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
    line = ""
    for (i = 1; i <= 6; i++) line = line sprintf(i == 1 ? "%-*s" : "  %*s", w[i], head[i])
    print line
    for (r = 1; r <= NR; r++) {
      line = ""
      for (i = 1; i <= 6; i++) line = line sprintf(i == 1 ? "%-*s" : "  %*s", w[i], cell[r, i])
      print line
    }
  }' "$rows"
