#!/usr/bin/env bash
# Builds the packages from a programs-only build in build-package/ and checks them:
#   build-package/sonoril_VERSION_ARCH.deb              the radio
#   build-package/melvora-publisher_VERSION_ARCH.deb    update-publish and the updater kit
#   build-package/melvora-update-folder-VERSION.tar.gz  a ready program folder for the updater
# lintian must find no errors, the desktop entry and the AppStream data must validate. Then the
# publisher's .deb is installed with apt-get, the paths its texts name are checked and it is
# removed again; the radio's .deb is installed with apt-get, the installed /usr/bin/sonoril is started under Xvfb
# with trayer until its tray icon docks (screenshots build-package/installed-*.png), and the
# package is removed again.
#   scripts/package.sh               all of it (the install test needs root or sudo)
#   scripts/package.sh --no-install  build and check only
# BUILD_DIR and BUILD_JOBS choose another build folder and the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
ROOT=$PWD
BUILD="${BUILD_DIR:-$ROOT/build-package}"
DIE_PREFIX="package: "
install_test=1
case "${1:-}" in
  "") ;;
  --no-install) install_test=0 ;;
  *) echo "usage: scripts/package.sh [--no-install]" >&2; exit 2 ;;
esac
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

quietly() { run_quietly "$@" || die "failed: ${*:2}"; }

build_packages()
{
  scripts/install-deps.sh
  mkdir -p "$BUILD"
  rm -f "$BUILD"/*.deb "$BUILD"/*.tar.gz
  # Debian's own compiler and linker flags, hardening included; the build type adds none of its own.
  local flags
  flags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  eval "$flags"
  CXXFLAGS="$CPPFLAGS $CXXFLAGS" CFLAGS="$CPPFLAGS $CFLAGS" quietly "$BUILD/configure.log" \
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
  quietly "$BUILD/build.log" cmake --build "$BUILD" -j "${BUILD_JOBS:-$(nproc)}"
  (cd "$BUILD" && quietly "$BUILD/cpack.log" cpack)
  RADIO_DEB="$(echo "$BUILD"/sonoril_*.deb)"
  PUBLISHER_DEB="$(echo "$BUILD"/melvora-publisher_*.deb)"
  FOLDER_TGZ="$(echo "$BUILD"/melvora-update-folder-*.tar.gz)"
  for f in "$RADIO_DEB" "$PUBLISHER_DEB" "$FOLDER_TGZ"; do
    [ -f "$f" ] || die "cpack made no $f"
    echo "package: ${f#"$ROOT"/}"
  done
}

check_packages()
{
  local out
  # lintian warns when run as root; what it says about the packages is all that is shown.
  out="$(lintian --fail-on error "$RADIO_DEB" "$PUBLISHER_DEB" 2>&1)" || { echo "$out" >&2; die "lintian found errors"; }
  out="$(grep -v 'running with root privileges' <<<"$out" || true)"
  echo "lintian: no errors${out:+; it says:}"
  [ -z "$out" ] || sed 's/^/  /' <<<"$out"

  local tree="$BUILD/deb-contents"
  rm -rf "$tree"
  dpkg-deb -x "$RADIO_DEB" "$tree"
  desktop-file-validate "$tree/usr/share/applications/sonoril.desktop" || die "the desktop entry does not validate"
  appstreamcli validate --no-net "$tree"/usr/share/metainfo/*.metainfo.xml >"$BUILD/appstream.log" 2>&1 \
    || { cat "$BUILD/appstream.log" >&2; die "the AppStream data does not validate"; }
  echo "desktop entry and AppStream data: valid"

  local listing top
  listing="$(tar tzf "$FOLDER_TGZ")"
  top="$(basename "$FOLDER_TGZ" .tar.gz)"
  for f in update.bin zerv.ini update/; do
    grep -qxF "$top/$f" <<<"$listing" || die "the program folder lacks $f"
  done
  tar xzf "$FOLDER_TGZ" -O "$top/zerv.ini" | iconv -f GBK -t UTF-8 | grep -q '^主服务器=' \
    || die "the program folder's zerv.ini is not GBK"
  echo "program folder: update.bin, zerv.ini (GBK), update/"
}

radio_installed() { dpkg-query -W -f='${Status}' sonoril 2>/dev/null | grep -q 'install ok installed'; }

install_and_run()
{
  # One install test at a time on a machine: two runs would install and remove the same package.
  exec 9>"${TMPDIR:-/tmp}/sonoril-package-test.lock"
  flock 9
  radio_installed && die "sonoril is installed already; remove it first (apt-get remove sonoril)"
  export DEBIAN_FRONTEND=noninteractive
  # A failure on the way still removes it; at the end the removal is checked.
  at_exit remove_if_installed
  quietly "$BUILD/apt-install.log" $SUDO apt-get install -y -q "$RADIO_DEB"
  [ -x /usr/bin/sonoril ] || die "the package installed no /usr/bin/sonoril"
  echo "installed: $(dpkg-query -W -f='${Package} ${Version}' sonoril)"

  local logs="$BUILD/installed-run"
  rm -rf "$logs" "$BUILD"/installed-*.png
  mkdir -p "$logs/config/sonoril"
  printf '[radio]\nStreamHost=127.0.0.1\nAudioSink="fakesink sync=true"\n' >"$logs/config/sonoril/sonoril.ini"
  start_xvfb "$logs" || die "Xvfb did not start"
  start_trayer "$logs" 120 || die "trayer did not start"
  XDG_CONFIG_HOME="$logs/config" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$logs/no-bus" \
    /usr/bin/sonoril >"$logs/sonoril.log" 2>&1 &
  local radio=$!
  PIDS+=("$radio")
  wait_for 15 tray_icon sonoril >/dev/null || { cat "$logs/sonoril.log" >&2; die "the installed sonoril's tray icon did not appear"; }
  kill -0 "$radio" 2>/dev/null || die "the installed sonoril ended early"
  sleep 1 # first paint of the icon
  import -window root "$BUILD/installed-screen.png"
  import -window "$TRAY" "$BUILD/installed-tray.png"
  echo "the installed /usr/bin/sonoril docked its icon in the tray:" \
    "${BUILD#"$ROOT"/}/installed-screen.png, ${BUILD#"$ROOT"/}/installed-tray.png"
  stop_pid "$radio"
  remove_radio
}

remove_radio()
{
  quietly "$BUILD/apt-remove.log" $SUDO apt-get remove -y -q sonoril
  ! radio_installed || die "sonoril is still installed after its removal"
  [ ! -e /usr/bin/sonoril ] || die "the removal left /usr/bin/sonoril behind"
  echo "removed: sonoril"
}
remove_if_installed() { ! radio_installed || $SUDO apt-get remove -y -q sonoril >/dev/null 2>&1 || true; }

publisher_installed() { dpkg-query -W -f='${Status}' melvora-publisher 2>/dev/null | grep -q 'install ok installed'; }
remove_publisher_if_installed() { ! publisher_installed || $SUDO apt-get remove -y -q melvora-publisher >/dev/null 2>&1 || true; }

# The publisher's package as a publisher meets it: installed, every path its man page and kit
# README name is there, the tool answers --version, and the removal leaves nothing behind.
install_publisher()
{
  publisher_installed && die "melvora-publisher is installed already; remove it first (apt-get remove melvora-publisher)"
  export DEBIAN_FRONTEND=noninteractive
  at_exit remove_publisher_if_installed
  quietly "$BUILD/apt-install-publisher.log" $SUDO apt-get install -y -q "$PUBLISHER_DEB"
  /usr/bin/update-publish --version | grep -qx "update-publish $(dpkg-query -W -f='${Version}' melvora-publisher)" \
    || die "the installed update-publish does not answer --version with the package's version"
  local named path
  named="$( (zcat /usr/share/man/man1/update-publish.1.gz; cat /usr/libexec/melvora-update/README) \
    | grep -o '/usr/[A-Za-z0-9_./-]*' | sed 's/[.]$//' | sort -u)"
  [ -n "$named" ] || die "the man page and the kit README name no installed path"
  for path in $named; do
    [ -e "$path" ] || die "the man page or the kit README names $path, which the package does not install"
  done
  echo "installed: $(dpkg-query -W -f='${Package} ${Version}' melvora-publisher); the paths its texts name:" $named
  quietly "$BUILD/apt-remove-publisher.log" $SUDO apt-get remove -y -q melvora-publisher
  ! publisher_installed || die "melvora-publisher is still installed after its removal"
  [ ! -e /usr/bin/update-publish ] || die "the removal left /usr/bin/update-publish behind"
  echo "removed: melvora-publisher"
}

build_packages
check_packages
if [ "$install_test" = 1 ]; then
  install_publisher
  install_and_run
fi
echo "package: done in ${SECONDS} s"
