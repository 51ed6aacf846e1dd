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
