#!/usr/bin/env bash
# Builds the libFuzzer targets of the updater core with clang (ASan and UBSan) and runs each one.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS per target (default 30), all targets by default
# Every target starts from its seeds in fuzz/corpus/<target>/, copied into a scratch corpus
# <build>/corpus-run/<target>/ that grows there, never in the source tree. Crashes, leaks and
# time-outs go to <build>/artifacts/<target>/, the fuzzer's output to <build>/fuzz-logs/.
# Prints one line per target; exits non-zero when any target found something.
# BUILD_DIR (default build-fuzz) and BUILD_JOBS choose another build folder and the build's jobs.
# FUZZ_SEED fixes libFuzzer's random seed (default: a new one each run) and starts the scratch
# corpus afresh from the seeds, so that a short run retraces the same inputs and a finding can be
# replayed by running again. FUZZ_RUNS caps the inputs each target tries, so that with a fixed seed
# a fast machine goes no deeper than a local run of the same settings did; SECONDS stays the limit.
# (Coverage that depends on addresses can still steer two runs apart a little.)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="${BUILD_DIR:-$ROOT/build-fuzz}"
ALL_TARGETS=(fuzz_ini fuzz_timestamp fuzz_listed_name fuzz_minisign fuzz_http_response fuzz_cookie_jar fuzz_patch)

seconds=30
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${ALL_TARGETS[@]}")
for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "unknown target: $t" >&2; exit 2; }
done

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DSANITIZE=ON >/dev/null
cmake --build "$BUILD" -j "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

# Leaks inside third-party caches are not ours; everything else stops the run.
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=0
summary=()
for t in "${targets[@]}"; do
  corpus="$BUILD/corpus-run/$t"
  artifacts="$BUILD/artifacts/$t"
  log="$BUILD/fuzz-logs/$t.log"
  # a fixed seed retraces its inputs only from the same corpus: the seeds alone
  [ -z "${FUZZ_SEED:-}" ] || rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -r "fuzz/corpus/$t/." "$corpus/"
  stamp="$artifacts/.started"
  touch "$stamp"
  echo "== $t: ${seconds}s"
  rc=0
  started=$SECONDS
  "$BUILD/bin/$t" -seed="${FUZZ_SEED:-0}" -runs="${FUZZ_RUNS:--1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$artifacts" -type f ! -name .started -newer "$stamp" | head -n 1)
  if [ "$rc" -eq 0 ] && [ -z "$found" ]; then
    summary+=("$t: ${runs:-?} executions in $((SECONDS - started))s, no crash")
  else
    failed=1
    summary+=("$t: ${runs:-?} executions, CRASH (exit $rc) ${found:-see $log}")
    grep -E 'ERROR:|invariant failed|runtime error' "$log" | head -n 3 | sed 's/^/    /' || true
  fi
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
