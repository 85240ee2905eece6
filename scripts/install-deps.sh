#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demos and the benchmarks need.
# Quick when everything is already present: apt is only asked when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang-format librsvg2-bin
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev
  libcurl4-openssl-dev libsodium-dev libzstd-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  # Qt's own Chinese texts, loaded by both programs
  qt6-translations-l10n
  # the start-up benchmark's window watcher
  libxcb1-dev
  # fuzzing (libFuzzer and the sanitizer runtimes)
  clang libclang-rt-14-dev
  # test peers and tools
  nginx-light minisign curl time
  # the patch benchmark's peers
  xdelta3 zstd
  # the benchmarks' system-call and instruction counts
  strace valgrind
  # package checks (scripts/package.sh)
  lintian desktop-file-utils appstream
  # a private session bus for the radio's media-player and single-instance tests
  dbus-bin dbus-daemon
  # the radio's streams: every codec stations send, the video sinks a stream with video meets,
  # and a real sound server with its tools and GStreamer's client for it
  gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-pulseaudio
  pulseaudio pulseaudio-utils
  # the same sound tests on PipeWire; the media-player test drives the radio with playerctl
  pipewire pipewire-pulse wireplumber playerctl
  # a station server nobody here wrote, for the radio benchmark's clean-start figures
  vlc-bin vlc-plugin-base
  # display for GUI end-to-end tests and demos
  xvfb trayer openbox xdotool x11-utils imagemagick fonts-wqy-zenhei dbus-x11
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
