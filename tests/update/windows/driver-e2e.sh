#!/usr/bin/env bash
# update-driver.exe under wine updates program folders from a signed release on 127.0.0.1:
#   driver-e2e.sh UPDATE_DRIVER_EXE LINUX_BUILD_DIR
# The release is made by the Linux build's update-publish and minisign and served by nginx, which
# takes GBK request targets as raw bytes. Two folders, "e2e-ascii" and "程序": files, backups, the
# version record and its signature are checked; then a release that lists the running driver
# itself: it installs (the running file is moved aside) and the next run sweeps the old copy.
set -euo pipefail
DRIVER=$(realpath "$1")
LINUX_BUILD=$(realpath "$2")
cd "$(dirname "$0")/../../.."
source scripts/lib/common.sh
DIE_PREFIX="driver-e2e: "

source tests/update/windows/release.sh

run_driver() { # EXE APP LOG
  "$WINE" "$1" "$(winpath "$2")" "$URL" >"$3" 2>&1 || true
}

for name in e2e-ascii 程序; do
  app=$WORK/$name
  setup_folder "$app"
  run_driver "$DRIVER" "$app" "$WORK/$name.log"
  echo "--- $name: $(grep -E '^(MESSAGE|CHECK-FAILED|ERROR)' "$WORK/$name.log" | head -3 | tr '\n' ' ')"
  check "$name: the run says updated" grep -q '^MESSAGE 提示 程序已更新！' "$WORK/$name.log"
  check_updated "$name" "$app"
done

# The updater replacing itself: the release lists the running driver under its own name.
app=$WORK/self
setup_folder "$app"
cp "$DRIVER" "$app/update-driver.exe"
mkdir -p "$WORK/release-self"
cp -r "$RELEASE"/. "$WORK/release-self/"
rm -f "$WORK/release-self"/melvora.htm*
{ cat "$DRIVER"; printf 'new build'; } >"$WORK/release-self/update-driver.exe" # runs the same, other bytes
"$PUBLISH" "$WORK/release-self" --subsys melvora --sign "$KEYS/sec" --stamp "2026-12-02 10:00:00" \
  >"$WORK/publish-self.log" 2>&1 || die "update-publish failed: $(cat "$WORK/publish-self.log")"
rm -rf "${RELEASE:?}"/* && cp -r "$WORK/release-self"/. "$RELEASE/"
run_driver "$app/update-driver.exe" "$app" "$WORK/self.log"
echo "--- self: $(grep -E '^(MESSAGE|CHECK-FAILED|ERROR)' "$WORK/self.log" | head -3 | tr '\n' ' ')"
check "self: the run says updated" grep -q '^MESSAGE 提示 程序已更新！' "$WORK/self.log"
check "self: the new driver is in place" cmp -s "$RELEASE/update-driver.exe" "$app/update-driver.exe"
check "self: the old driver is the backup" cmp -s "$DRIVER" "$app/update-driver.exe.bak"
check "self: the running copy was moved aside" test -n "$(find "$app" -maxdepth 1 -name '.update-driver.exe.~upd.*')"
run_driver "$app/update-driver.exe" "$app" "$WORK/self-again.log"
check "self: the new driver runs" grep -qE '^(MESSAGE|CLOSE|PAGE)' "$WORK/self-again.log"
check "self: its sweep removed the old copy" test -z "$(find "$app" -maxdepth 1 -name '.update-driver.exe.~upd.*')"

finish
