#!/usr/bin/env bash
# Sets up, builds, and shows the tool at work against an emulated board (emulator/, umockdev).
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
       cmake --build "$BUILD" -j"$JOBS" --target zqflasher zqflasher-emu zqpack; } >"$BUILD_LOG" 2>&1; then
  tail -n 40 "$BUILD_LOG"
  echo "demo: build failed (log: $BUILD_LOG)" >&2
  exit 1
fi
rm -f "$BUILD_LOG"

TOOL="$BUILD/src/zqflasher"
EMU="$BUILD/emulator/zqflasher-emu"
PACK="$BUILD/tools/packer/zqpack"
# A short work directory (the emulator's socket paths must stay short) with a home of its own,
# so the demo leaves the user's ~/.config alone.
WORK=$(mktemp -d /tmp/zqdemo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home/.config"

# The inputs: a loader made by the test-file packer, and an Android sparse image of 8 MiB whose
# first MiB is random data.
printf 'loader\nentry 471 DDR size=2048 seed=1\nentry 472 USBPLUG size=6000 seed=2\n' |
  "$PACK" - "$WORK/loader.bin"
head -c 1048576 /dev/urandom >"$WORK/data.raw"
truncate -s 8M "$WORK/data.raw"
img2simg "$WORK/data.raw" "$WORK/demo.simg" 4096

# One board in mask-ROM mode on port 2 of bus 1; after the boot download it comes back as a loader.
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
step LD
step DB "$WORK/loader.bin"
step LD
step WL 0x800 "$WORK/demo.simg"
step RL 0x800 16384 "$WORK/readback.raw"
step TD
step RD
'

HOME="$WORK/home" TMPDIR="$WORK" ZQ="$TOOL" WORK="$WORK" \
  "$EMU" --scenario "$WORK/boards.ini" --transcript "$WORK/transcript.jsonl" --watchdog 300 -- /bin/sh -c "$STEPS"

# The board's storage from sector 0x800 on must hold the image as simg2img expands it.
simg2img "$WORK/demo.simg" "$WORK/expanded.raw"
echo
if cmp -s <(tail -c +$((0x800 * 512 + 1)) "$WORK/board.img" | head -c "$(stat -c %s "$WORK/expanded.raw")") \
          "$WORK/expanded.raw"; then
  echo "The board's storage at sector 0x800 matches the sparse image."
else
  echo "The board's storage at sector 0x800 does NOT match the sparse image." >&2
  exit 1
fi
# What RL read back from the board must be the same image.
if cmp -s "$WORK/readback.raw" "$WORK/expanded.raw"; then
  echo "What RL read back from sector 0x800 matches the sparse image."
else
  echo "What RL read back from sector 0x800 does NOT match the sparse image." >&2
  exit 1
fi
