#!/usr/bin/env bash
# Builds and runs the radio benchmark: first buffer played and CPU while both play at once, our
# player beside gst-launch-1.0 on the same local RTSP server; click to first audible sample
# through a PulseAudio of its own, beside gst-launch-1.0; the clicks of the first 5 s of sound
# per station kind (VLC, and the test server's L16, AAC and MP3) and jitter-buffer setting,
# beside gst-launch-1.0; gaps over a lossy link per latency.
#   bench/radio/run.sh [BUILD_DIR] [-- radio-bench options: --runs N --station N
#                                   --cpu-rounds N --cpu-seconds S --cpu-sinks pulse,fake
#                                   --sound-runs N --lossy-seconds S --lossy-latencies MS[/MODE],...
#                                   --lossy-links PERCENT/LONGEST-STALL-MS,...
#                                   --clean-runs N --clean-configs MS/MODE,...]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="build"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build="$1"; shift; fi
[ "${1:-}" = "--" ] && shift
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target radio-bench -j 4
exec "$build/bin/radio-bench" "$@"
