#!/usr/bin/env bash
# Builds the Windows (x86_64-w64-mingw32) dependencies from Debian's source packages into a cache
# folder on this machine, outside the clone, so a fresh clone reuses them:
#   $MELVORA_WINDOWS_CACHE/base-<key>  libsodium, curl (Schannel), zstd and googletest, static
#   $MELVORA_WINDOWS_CACHE/qt-<key>    qtbase (Widgets, accessibility on), shared
# Each key is a hash of the Debian source versions, the cross compiler's version and the recipe
# number below; a folder is reused when its key matches and built afresh when it does not.
#   scripts/windows-deps.sh           both
#   scripts/windows-deps.sh --no-qt   the base only
#   scripts/windows-deps.sh --packages   only the Debian packages the build needs, then exit, so a
#                                        caller can install them before starting the build beside
#                                        other work that uses apt
# Prints nothing but progress; scripts/windows-test.sh reads the folders through
# `windows-deps.sh --print base|qt`.
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE=${MELVORA_WINDOWS_CACHE:-/var/cache/melvora-windows}
JOBS=${JOBS:-$(nproc)}
# Bump when a build recipe below changes.
BASE_RECIPE=4
QT_RECIPE=4
HOST=x86_64-w64-mingw32

want_qt=1
print=""
packages_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-qt) want_qt=0 ;;
    --packages) packages_only=1 ;;
    --print) print=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

log() { [ -n "$print" ] || echo "windows-deps: $*"; }

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine
          autoconf automake libtool pkg-config dpkg-dev cmake ninja-build
          qt6-base-dev qt6-base-dev-tools librsvg2-bin xvfb xdotool imagemagick fonts-wqy-zenhei
          openbox nginx-light minisign)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ $packages_only = 0 ] || exit 0

# Source packages through a private apt configuration: the system's own Debian entries with their
# type changed to deb-src, so the system's apt state is left as it is.
APT=$CACHE/apt
mkdir -p "$APT/parts" "$APT/lists/partial" "$APT/cache/archives/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] || continue
  sed 's/^Types: deb$/Types: deb-src/' "$f" >"$APT/parts/$(basename "$f")"
done
{
  printf 'Dir::Etc::SourceList "/dev/null"; Dir::Etc::SourceParts "%s/parts";\n' "$APT"
  printf 'Dir::State::Lists "%s/lists"; Dir::Cache "%s/cache";\n' "$APT" "$APT"
} >"$APT/apt.conf"
export APT_CONFIG=$APT/apt.conf
# Refreshed at most once a day; a machine without the archive keeps building from what it has.
stamp=$APT/lists/.updated
if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
  if apt-get update -qq >/dev/null 2>&1; then touch "$stamp"; else log "source lists not refreshed"; fi
fi

srcver() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1; }
SODIUM_V=$(srcver libsodium)
CURL_V=$(srcver curl)
GTEST_V=$(srcver googletest)
ZSTD_V=$(srcver libzstd)
QT_V=$(srcver qt6-base)
CC_V=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
for v in SODIUM_V CURL_V GTEST_V ZSTD_V QT_V; do
  [ -n "${!v}" ] || { echo "windows-deps: no source version for $v" >&2; exit 1; }
done
key() { printf '%s\n' "$@" | sha256sum | cut -c1-16; }
BASE=$CACHE/base-$(key "$BASE_RECIPE" "$SODIUM_V" "$CURL_V" "$GTEST_V" "$ZSTD_V" "$CC_V")
QT=$CACHE/qt-$(key "$QT_RECIPE" "$QT_V" "$CC_V")

case "$print" in
  base) echo "$BASE"; exit 0 ;;
  qt) echo "$QT"; exit 0 ;;
  "") ;;
  *) echo "unknown --print $print" >&2; exit 2 ;;
esac

# Unpacks a source package (Debian's patches applied) into $work and prints its folder. The
# newest version the lists name may be missing from the archive's pool; then the next is taken.
unpack() {
  local pkg=$1 work=$2 v
  for v in $(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
    (cd "$work" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1) || {
      # dpkg-source may refuse to unpack as root without --no-check when keys are missing
      (cd "$work" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1 &&
        dpkg-source -x --no-check ./*.dsc >/dev/null 2>&1)
    } || { rm -rf "${work:?}"/*; continue; }
    find "$work" -mindepth 1 -maxdepth 1 -type d | head -1
    return 0
  done
  echo "windows-deps: cannot fetch the source of $pkg" >&2
  return 1
}

TOOLCHAIN=$PWD/cmake/mingw-w64.cmake

# Runs CMD... in the background with its output in LOG; wait_built waits for every one and shows
# the log of each that failed.
BG_PIDS=()
BG_LOGS=()
in_background() {
  local log=$1
  shift
  ("$@") >"$log" 2>&1 &
  BG_PIDS+=($!)
  BG_LOGS+=("$log")
}
wait_built() {
  local i status=0
  for i in "${!BG_PIDS[@]}"; do
    wait "${BG_PIDS[i]}" && continue
    status=1
    echo "windows-deps: failed, the end of ${BG_LOGS[i]}:" >&2
    tail -40 "${BG_LOGS[i]}" >&2
  done
  BG_PIDS=()
  BG_LOGS=()
  return $status
}

build_sodium() {
  cd "$1"
  # Debian's source has no generated configure.
  ./autogen.sh -s
  ./configure -q --host=$HOST --prefix="$2" --disable-shared --enable-static
  make -s -j"$JOBS"
  make -s install
}

build_curl() {
  cd "$1"
  # The last two patches rename the library for Debian's other TLS flavours; the plain name is
  # the one wanted here. The shipped configure is used as it is: Debian's other changes to
  # configure.ac are for LDAP and GSS-API, both left out, and without maintainer mode make does
  # not regenerate it from the patched files.
  for p in 99_nss 90_gnutls; do patch -s -R -p1 <"debian/patches/$p.patch"; done
  ./configure -q --host=$HOST --prefix="$2" --disable-shared --enable-static --with-schannel \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2 \
    --without-libssh2 --without-librtmp --without-zlib --disable-ldap --disable-manual --disable-docs
  make -s -j"$JOBS" -C lib
  make -s -C lib install
  make -s -C include install
  make -s install-pkgconfigDATA
}

# zstd: the library alone, static; its CMake build also writes the libzstd.pc that pkg-config finds.
build_cmake() {
  local src=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --build "$build" -j "$JOBS"
  cmake --install "$build"
}

build_base() {
  local prefix=$1 work sodium curl zstd gtest
  work=$(mktemp -d "$CACHE/work.XXXXXX")
  mkdir "$work/sodium" "$work/curl" "$work/zstd" "$work/gtest"
  log "libsodium $SODIUM_V, curl $CURL_V, zstd $ZSTD_V, googletest $GTEST_V"
  sodium=$(unpack libsodium "$work/sodium")
  curl=$(unpack curl "$work/curl")
  zstd=$(unpack libzstd "$work/zstd")
  gtest=$(unpack googletest "$work/gtest")
  # The four are independent and their configure steps run on one core: side by side.
  in_background "$work/sodium.log" build_sodium "$sodium" "$prefix"
  in_background "$work/curl.log" build_curl "$curl" "$prefix"
  in_background "$work/zstd.log" build_cmake "$zstd/build/cmake" "$work/zstd/build" "$prefix" \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
  in_background "$work/gtest.log" build_cmake "$gtest" "$work/gtest/build" "$prefix" \
    -DBUILD_SHARED_LIBS=OFF
  wait_built
  rm -rf "$work"
}

build_qt() {
  local prefix=$1 work src
  work=$(mktemp -d "$CACHE/work.XXXXXX")
  log "qtbase $QT_V (about 20 min on 2 cores)"
  src=$(unpack qt6-base "$work")
  # The wizard needs Core, Gui and Widgets with the Windows platform plugin, and PNG (built into
  # Gui) for its pictures; what it never uses is left out to cut the build. Accessibility stays
  # on: UI Automation on Windows. OpenGL and Direct2D stay: without them the Windows platform
  # plugin of 6.4 does not build or link; Direct2D 1.1 only adds the separate direct2d platform
  # plugin, which is not shipped. HarfBuzz stays for shaping; its font subsetter, which Qt never
  # calls, is not compiled. Not built: Qt Test (the tests use GoogleTest), the image format
  # plugins, FreeType (an optional font engine on Windows, GDI and DirectWrite being the default)
  # with the offscreen plugin that needs it, the Vista style plugin (not shipped) and widgets and
  # document formats the wizard does not show.
  sed -i '/src\/hb-subset/d' "$src/src/3rdparty/harfbuzz-ng/CMakeLists.txt"
  local off=(sql dbus network xml printsupport concurrent tabletevent testlib
             jpeg gif ico freetype direct2d1_1 style_windowsvista
             pdf movie textodfwriter textmarkdownreader textmarkdownwriter
             graphicsview mdiarea calendarwidget colordialog fontdialog wizard undoview columnview
             datawidgetmapper)
  local f features=()
  for f in "${off[@]}"; do features+=("-DFEATURE_$f=OFF"); done
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_accessibility=ON "${features[@]}" \
    >"$work/configure.log" 2>&1 ||
    { tail -40 "$work/configure.log" >&2; return 1; }
  cmake --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 || {
    grep -E -m 20 -A 3 'error:|FAILED:' "$work/build.log" >&2
    cp "$work/build.log" "$CACHE/failed-qt-build.log"
    return 1
  }
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
}

# Installed files name their prefix, so a build goes straight to its folder; the marker is
# written last, and a folder without it (a stopped build) is built again.
ensure() {
  local what=$1 dest=$2 start=$SECONDS
  if [ -e "$dest/.complete" ]; then
    log "$what cached in $dest"
    return 0
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  "build_$what" "$dest"
  touch "$dest/.complete"
  log "$what built in $((SECONDS - start)) s into $dest"
}

mkdir -p "$CACHE"
# One run at a time per cache: a second waits, then finds what the first built.
exec 9>"$CACHE/.lock"
flock 9
rm -rf "$CACHE"/work.*
# Folders of other keys are what older sources or compilers made.
for old in "$CACHE"/base-* "$CACHE"/qt-*; do
  [ -e "$old" ] || continue
  [ "$old" = "$BASE" ] || [ "$old" = "$QT" ] || rm -rf "$old"
done
if [ $want_qt = 1 ]; then
  # qtbase does not need the base libraries: the two builds run side by side, so one's
  # single-threaded configure steps leave no core idle while the other compiles.
  # A failed qtbase build still lets the base build end and keep its folder.
  trap wait EXIT
  ensure base "$BASE" &
  base_pid=$!
  ensure qt "$QT"
  wait "$base_pid"
else
  ensure base "$BASE"
fi
exit 0
