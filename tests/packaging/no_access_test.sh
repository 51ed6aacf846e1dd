#!/usr/bin/env bash
# What a user without access to the board's node sees (no udev rule): the tool runs as an
# unprivileged user against an emulated board whose node is read-only. LD lists the board without
# its serial (so -s cannot pick it by serial), every USB command fails when it opens the board,
# and the log names libusb's access error. The same board then works once the node is writable.
# Usage: no_access_test.sh ZQFLASHER EMULATOR ZQPACK   (needs root, to drop to an unprivileged user)
set -euo pipefail
TOOL=${1:?usage: no_access_test.sh ZQFLASHER EMULATOR ZQPACK}
EMU=${2:?}
PACK=${3:?}
if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null; then
  echo "no_access: needs root and setpriv to run the tool as another user; skipped"
  exit 77
fi
# A short path: the testbed's socket paths must fit in 108 bytes.
WORK=$(mktemp -d /tmp/zqnaXXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cp "$TOOL" "$WORK/zqflasher" && cp "$EMU" "$WORK/zqflasher-emu" && cp "$(dirname "$EMU")/libzqflasher-emu-uevent.so" "$WORK/"
printf 'loader\nentry 471 DDR size=64 seed=1\nentry 472 USBPLUG size=64 seed=2\n' | "$PACK" - "$WORK/loader.bin" >/dev/null
head -c 1000 /dev/zero >"$WORK/data.bin"
head -c 4096 /dev/urandom >"$WORK/data.raw" && img2simg "$WORK/data.raw" "$WORK/data.simg" 4096
mkdir -p "$WORK/home/.config/zqflasher"
: >"$WORK/home/.config/zqflasher/config.ini"
cat >"$WORK/boards.ini" <<INI
[usb loader]
vid=0x5a52
pid=0x0140
bcdusb=0x0201
serial=SN0001
storage=$WORK/loader.img
storage_size=1048576

[usb maskrom]
vid=0x5a51
pid=0x0120
bcdusb=0x0200
serial=SN0002
storage=$WORK/maskrom.img
storage_size=1048576
INI
cat >"$WORK/run.sh" <<'SH'
nodes() { for n in "$UMOCKDEV_DIR"/dev/bus/usb/*/*; do chmod "$1" "$n"; done; }
zq() { echo "== $*"; "$WORK/zqflasher" "$@"; echo "status $?"; }
nodes 0444
zq LD
zq -s SN0001 TD
zq -s 101 TD
zq -s 101 RD 3
zq -s 101 WL 0 "$WORK/data.bin"
zq -s 101 WL 0 "$WORK/data.simg"
zq -s 101 RS 1 2 3 "$WORK/data.bin" "$WORK/data.bin" "$WORK/data.bin"
zq -s 102 DB "$WORK/loader.bin"
nodes 0666
zq -s SN0001 TD
SH
chown -R 65534:65534 "$WORK"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$WORK/home" \
      TMPDIR="$WORK" WORK="$WORK" ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
      "$WORK/zqflasher-emu" --scenario "$WORK/boards.ini" --transcript "$WORK/t.json" --watchdog 60 -- sh "$WORK/run.sh" |
      tr -d '\r' | grep -v '^Program Data in ')
expected="== LD
List of zqusb connected(2)
DevNo=1	Vid=0x5a51,Pid=0x120,LocationID=102	Mode=Maskrom
DevNo=2	Vid=0x5a52,Pid=0x140,LocationID=101	Mode=Loader
status 0
== -s SN0001 TD
No found specific zqusb device!
status 255
== -s 101 TD
Test Device quit,Creating comm object failed!
status 255
== -s 101 RD 3
Reset Device quit,Creating comm object failed!
status 255
== -s 101 WL 0 $WORK/data.bin
Write LBA quit, creating comm object failed!
status 255
== -s 101 WL 0 $WORK/data.simg
Write LBA quit, creating comm object failed!
status 255
== -s 101 RS 1 2 3 $WORK/data.bin $WORK/data.bin $WORK/data.bin
Run System quit, creating comm object failed!
status 255
== -s 102 DB $WORK/loader.bin
Creating Comm Object failed!
status 255
== -s SN0001 TD
Test Device OK.
status 0"
[[ "$out" == "$expected" ]] || fail "output:"$'\n'"$out"$'\n'"expected:"$'\n'"$expected"

# No command block reached a board while its node was read-only: the only one is the last TD.
cbws=$(grep -c '"ev":"cbw"' "$WORK/t.json" || true)
[[ $cbws -eq 1 ]] || fail "$cbws command blocks reached the boards"
log=$(cat "$WORK"/home/.config/zqflasher/log/*.txt)
grep -q 'Error:InitializeUsb-->open device failed,err=-3$' <<<"$(tr -d '\r' <<<"$log")" ||
  fail "log lacks the open failure:"$'\n'"$log"
echo "no_access: LD without serials, every USB command refused at open, TD ok with access"
