#!/usr/bin/env bash
# Builds the updater for Windows (x86_64, mingw-w64) and runs its tests under wine64:
#   scripts/windows-test.sh            core, driver, wizard (when qtbase is cached or built)
#   scripts/windows-test.sh --no-gui   core and driver only
# The dependencies come from scripts/windows-deps.sh (a cache outside the clone, built when
# missing). The driver's end-to-end test uses the Linux build's update-publish (build/, made
# here when missing). Extra arguments after "--" go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

gui=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-gui) gui=0 ;;
    --) shift; break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

deps_args=()
[ $gui = 1 ] || deps_args+=(--no-qt)
scripts/windows-deps.sh "${deps_args[@]}"
BASE=$(scripts/windows-deps.sh --print base)
deps=$BASE
if [ $gui = 1 ]; then
  QT=$(scripts/windows-deps.sh --print qt)
  deps="$BASE;$QT"
fi

# update-publish for the end-to-end release
if [ ! -x build/bin/update-publish ]; then
  scripts/install-deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target update-publish -j "$(nproc)"
fi

build=build-windows
cmake_args=(-DWINDOWS_GUI=$([ $gui = 1 ] && echo ON || echo OFF))
[ "${CI:-}" = "true" ] && cmake_args+=(-DWERROR=ON)
export PKG_CONFIG_LIBDIR=$BASE/lib/pkgconfig
# pkg-config results are cached with their paths: a build made against other dependency folders
# is configured afresh.
if [ -e "$build/CMakeCache.txt" ] && [ "$(cat "$build/deps.stamp" 2>/dev/null)" != "$deps" ]; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DWINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWINDOWS_LINUX_BUILD="$PWD/build" "${cmake_args[@]}" >/dev/null
echo "$deps" >"$build/deps.stamp"
cmake --build "$build" -j "$(nproc)"

# A wine prefix of the build's own; names stay UTF-8 on the Linux side in a UTF-8 locale.
export WINEPREFIX=$PWD/$build/wine WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
trap 'wineserver -k 2>/dev/null || true' EXIT
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
