#!/usr/bin/env bash
# Sets up, builds, and shows the tool at work against an emulated board (tests/emulator, umockdev).
# The steps run as one shell script under the emulator, so the board keeps its state between them;
# to show more, add `step ...` lines to the STEPS text below.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
JOBS=${JOBS:-2}

bash "$ROOT/scripts/setup.sh"
echo "Building (first time: a few minutes)..."
BUILD_LOG=$(mktemp)
if ! { cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DZQ_SANITIZE=OFF &&
       cmake --build "$BUILD" -j"$JOBS" --target zqflasher zqemu; } >"$BUILD_LOG" 2>&1; then
  tail -n 40 "$BUILD_LOG"
  echo "demo: build failed (log: $BUILD_LOG)" >&2
  exit 1
fi
rm -f "$BUILD_LOG"

TOOL="$BUILD/src/zqflasher"
EMU="$BUILD/tests/emulator/zqemu"
# A short work directory (the emulator's socket paths must stay short) with a home of its own,
# so the demo leaves the user's ~/.config alone.
WORK=$(mktemp -d /tmp/zqdemo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home/.config"

# One board in mask-ROM mode on port 2 of bus 1.
cat >"$WORK/boards.ini" <<INI
[usb board]
vid=0x5a52
pid=0x0140
bcdusb=0x0200
serial=DEMO0001
bus=1
ports=2
storage=$WORK/board.img
storage_size=67108864
INI

STEPS='
step() {
  echo
  echo "\$ zqflasher $*"
  "$ZQ" "$@"
  echo "(exit status $?)"
}
step -v
step LD
step TD
'

HOME="$WORK/home" TMPDIR="$WORK" ZQ="$TOOL" \
  "$EMU" --scenario "$WORK/boards.ini" --transcript "$WORK/transcript.jsonl" --watchdog 300 -- /bin/sh -c "$STEPS"
