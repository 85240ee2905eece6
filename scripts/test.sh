#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite.
#   scripts/test.sh             plain build in build/
#   scripts/test.sh --sanitize  ASan/UBSan build in build-asan/
# Extra arguments after "--" go to ctest (e.g. -- -R update_core).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    # The benchmarks are not run there; the plain build keeps them compiling.
    # Line tables only (-g1): the sanitizers' reports keep their functions, files and lines,
    # and the instrumented build compiles about a fifth faster than with full debug info.
    --sanitize)
      build=build-asan
      cmake_args+=(-DSANITIZE=ON -DBUILD_BENCHMARKS=OFF
                   "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                   "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
    --) shift; break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
[ "${CI:-}" = "true" ] && cmake_args+=(-DWERROR=ON)

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
