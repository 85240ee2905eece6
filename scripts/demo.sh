#!/usr/bin/env bash
# The main job: installs, builds and runs a demo.
#   scripts/demo.sh          the updater updating a demo program folder
#   scripts/demo.sh radio    the tray radio player against a local RTSP server
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-update}"
case "$what" in
  update) exec scripts/demo-update.sh ;;
  radio) exec scripts/demo-radio.sh ;;
  *) echo "usage: scripts/demo.sh [update|radio]" >&2; exit 2 ;;
esac
