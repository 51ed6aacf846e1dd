#!/usr/bin/env bash
# Regenerates the committed seed corpus with zqpack. Usage: fuzz/make_corpus.sh PATH/TO/zqpack
set -euo pipefail
PACK=${1:?usage: make_corpus.sh PATH/TO/zqpack}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$HERE/corpus/loader" "$HERE/corpus/container"

pack() { (cd "$WORK" && printf "%b" "$2" | "$PACK" - "$1"); }

pack plain.bin 'loader\nchip 0x40\nentry 471 DDR size=40 seed=1 delay=1\nentry 472 USBPLUG size=60 seed=2\nentry loader FlashData size=48 seed=3\nentry loader FlashBoot size=24 seed=4\n'
pack signed.bin 'loader\nchip 0x30\nsign S\nrc4_flag 1\nstride 471 64\nentry 471 ABCDEFGHIJKLMNOPQRST size=16 seed=5\nentry 471 B size=0\nentry loader flashboot size=520 seed=6\nentry loader FLASHDATA size=30 seed=7\n'
pack empty.bin 'loader\n'
pack wide.bin 'loader\nstride loader 255\nentry loader FlashBoot size=8 seed=8\nentry loader FlashData size=8 seed=9\n'
cp "$WORK/plain.bin" "$WORK/signed.bin" "$WORK/empty.bin" "$WORK/wide.bin" "$HERE/corpus/loader/"

pack unsigned.img 'container\nchip 0x40\nos android\nboot file=plain.bin\nfirmware size=64 seed=10\n'
pack signed.img 'container\nchip 0x30\nboot file=signed.bin\nfirmware size=16 seed=11\nsignature size=128 seed=12\n'
pack high.img 'container\nboot file=empty.bin\nfirmware size=8\nfw_size_high 1\nsignature size=127\n'
cp "$WORK/unsigned.img" "$WORK/signed.img" "$WORK/high.img" "$HERE/corpus/container/"
cp "$WORK/plain.bin" "$HERE/corpus/container/bare.bin"

# Sparse images: one made by img2simg (raw, fill and don't-care chunks), and hand-made ones for the
# CRC32 and unknown chunk types, an empty chunk list, larger headers, a don't-care chunk of 4 GiB,
# the end of the sector range, a failing board and an empty fill before another fill. major_version stays 1 (the reference reader
# refuses others); minor_version and image_checksum steer the start sector and the board's faults.
mkdir -p "$HERE/corpus/sparse" "$HERE/corpus/config"
le16() { printf "\\\\x%02x\\\\x%02x" $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
# header_sz FILE_HDR_SZ CHUNK_HDR_SZ MINOR BLK_SZ TOTAL_BLKS TOTAL_CHUNKS CHECKSUM
header_sz() { printf "%b" "$(le32 0xED26FF3A)$(le16 1)$(le16 "$3")$(le16 "$1")$(le16 "$2")$(le32 "$4")$(le32 "$5")$(le32 "$6")$(le32 "$7")"; }
# header MINOR BLK_SZ TOTAL_BLKS TOTAL_CHUNKS CHECKSUM
header() { header_sz 28 12 "$@"; }
# chunk TYPE CHUNK_SZ TOTAL_SZ
chunk() { printf "%b" "$(le16 "$1")$(le16 0)$(le32 "$2")$(le32 "$3")"; }
{ head -c 1024 /dev/urandom; head -c 2048 /dev/zero; printf 'abcd%.0s' $(seq 256); head -c 700 /dev/urandom; } >"$WORK/data.raw"
truncate -s 8192 "$WORK/data.raw"
img2simg "$WORK/data.raw" "$HERE/corpus/sparse/img2simg.simg" 1024
{ header 0 512 8 5 0
  chunk 0xCAC1 1 524; head -c 512 /dev/urandom
  chunk 0xCAC2 2 16; printf '\x11\x22\x33\x44'
  chunk 0xCAC4 0 16; printf '\xde\xad\xbe\xef'
  chunk 0xCAC5 0 12
  chunk 0xCAC3 5 12; } >"$HERE/corpus/sparse/all_types.simg"
header 0 4096 16 0 0 >"$HERE/corpus/sparse/no_chunks.simg"
{ header_sz 36 20 0 512 4 3 0x1234; printf '\xa5%.0s' $(seq 8)
  chunk 0xCAC1 1 532; printf '\x5a%.0s' $(seq 8); head -c 512 /dev/urandom
  chunk 0xCAC2 2 24; printf '\x5a%.0s' $(seq 8); printf '\x01\x02\x03\x04'
  chunk 0xCAC3 1 20; printf '\x5a%.0s' $(seq 8); } >"$HERE/corpus/sparse/large_headers.simg"
{ header 0 4096 1048578 4 0x0100
  chunk 0xCAC1 1 4108; head -c 4096 /dev/urandom
  chunk 0xCAC2 0 16; printf '\0\0\0\0'
  chunk 0xCAC3 1048576 12
  chunk 0xCAC1 1 4108; head -c 4096 /dev/urandom; } >"$HERE/corpus/sparse/dont_care_4g.simg"
{ header 0xFFFF 512 16 2 0xFFF0
  chunk 0xCAC2 8 16; printf '\x01\x02\x03\x04'
  chunk 0xCAC1 8 4108; head -c 4096 /dev/urandom; } >"$HERE/corpus/sparse/range_end.simg"
{ header 0 512 256 1 0xFA000001
  chunk 0xCAC2 256 16; printf '\x55\xaa\x55\xaa'; } >"$HERE/corpus/sparse/failing_write.simg"
# A fill of 0 blocks right before another fill, which libsparse misplaces (the target leaves
# empty chunks out of the reference's copy).
{ header 0 1024 8 5 0
  chunk 0xCAC1 1 1036; head -c 1024 /dev/urandom
  chunk 0xCAC2 0 16; printf '\0\0\0\0'
  chunk 0xCAC2 1 16; printf 'abcd'
  chunk 0xCAC1 1 1036; head -c 1024 /dev/urandom
  chunk 0xCAC2 5 16; printf '\0\0\0\0'; } >"$HERE/corpus/sparse/empty_fill_before_fill.simg"
head -c 64 /dev/urandom >"$HERE/corpus/sparse/not_sparse.bin"

# config.ini files: every key, blanks, CRLF line ends, comments, long names and values.
printf 'log_dir = /tmp/zqlog\nloader=/bin/sh\nzqusb_id=5a52#0240#5a52#0140\nmsc_id=0x5a52#0x30\nrb_check_off=TRUE\nrc4_key=000102030405060708090a0b0c0d0e0f\n' >"$HERE/corpus/config/keys.ini"
printf '[section]\r\n# loader=/x\r\n  LOG_DIR\t= a=b \r\nzqusb_id=5a52 #1#2#3\r\nmsc_id=1#\r\n=value\r\nname=\r\n\r\n' >"$HERE/corpus/config/syntax.ini"
{ printf 'loader=%0255d\n' 0; printf '%020d=x\n' 0; printf 'log_dir=%0256d\n' 0; printf 'zqusb_id=1#2#3#4\nzqusb_id=5#6#7#8'; } >"$HERE/corpus/config/limits.ini"

# GPT storages made by sfdisk and sgdisk: small disks (the seeded runs take inputs up to 64 KiB)
# with short entry arrays, a 128-entry table, names with a blank, a non-ASCII letter and a
# character outside the BMP (set by sgdisk), a primary whose entries fail their CRC (the backup
# holds), no protective MBR, and erased storage.
mkdir -p "$HERE/corpus/gpt"
SFDISK=/usr/sbin/sfdisk SGDISK=/usr/sbin/sgdisk
gpt() { rm -f "$WORK/$1"; truncate -s "$2" "$WORK/$1"; printf "%b" "$3" | "$SFDISK" -q "$WORK/$1"; }
gpt small.img 16K 'label: gpt\ntable-length: 4\nfirst-lba: 3\nstart=3, size=10, type=L, name="boot"\nstart=13, size=5, name="system"\n'
gpt names.img 64K 'label: gpt\ntable-length: 16\nfirst-lba: 6\nstart=6, size=20, name="user data"\nstart=26, size=20, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="syst\xc3\xa8me"\nstart=46, size=40, name="v"\nstart=86, size=1, name="abcdefghijklmnopqrstuvwxyz0123456789"\n'
"$SGDISK" -c "3:vendor$(printf '\xf0\x9f\x98\x80')" "$WORK/names.img" >/dev/null
gpt full.img 64K 'label: gpt\nfirst-lba: 34\nstart=34, size=30, name="one"\nstart=64, size=8, name="two"\n'
cp "$WORK/small.img" "$WORK/backup.img"
printf 'B' | dd of="$WORK/backup.img" bs=1 seek=$((2 * 512 + 56)) conv=notrunc status=none
cp "$WORK/small.img" "$WORK/no_mbr.img"
dd if=/dev/zero of="$WORK/no_mbr.img" bs=512 count=1 conv=notrunc status=none
head -c 1024 /dev/zero >"$WORK/erased.img"
cp "$WORK/small.img" "$WORK/names.img" "$WORK/full.img" "$WORK/backup.img" "$WORK/no_mbr.img" "$WORK/erased.img" \
  "$HERE/corpus/gpt/"
# The same tables with the first byte of sector 0 at 3: the target then repairs both tables' CRCs
# after each mutation, so that mutated fields reach the checks behind the CRCs.
for f in small names full; do
  cp "$WORK/$f.img" "$HERE/corpus/gpt/${f}_resealed.img"
  printf '\003' | dd of="$HERE/corpus/gpt/${f}_resealed.img" bs=1 conv=notrunc status=none
done
# The damaged primary entries with only the backup repaired (first byte 2): every input made from
# it takes the backup path, and mutated backup fields reach the backup's own checks.
cp "$WORK/backup.img" "$HERE/corpus/gpt/backup_resealed.img"
printf '\002' | dd of="$HERE/corpus/gpt/backup_resealed.img" bs=1 conv=notrunc status=none
