#!/usr/bin/env bash
# Regenerates the seed corpora of the block map and image stream targets (bmaptool, xz, zstd and
# pzstd, gzip, bzip2, lz4, lzip, img2simg, tar, zip). Usage: fuzz/make_stream_corpus.sh
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
mkdir -p "$HERE/corpus/bmap" "$HERE/corpus/stream"

# A small image with data, zeros and a hole, and a partial last block.
{ head -c 3000 /dev/urandom; head -c 5000 /dev/zero; seq 1 500; } > img
truncate -s 40000 img
printf 'end' >> img
dd if=/dev/urandom of=img bs=4096 seek=5 count=1 conv=notrunc status=none
bmaptool -q create img -o "$HERE/corpus/bmap/v20.bmap"
bmaptool -q create --no-checksum img -o "$HERE/corpus/bmap/nochk.bmap"
# The same map as version 1.3 (sha1) and 1.2 (no checksums), with a single-block range.
python3 - "$HERE/corpus/bmap" <<'PY'
import hashlib, sys
out = sys.argv[1]
img = open("img", "rb").read()
size = len(img)
ranges = [(0, 1), (5, 5), (9, (size + 4095) // 4096 - 1)]
def body(version, attr):
    t = '<?xml version="1.0" ?>\n<bmap version="%s">\n <ImageSize> %d </ImageSize>\n <BlockSize> 4096 </BlockSize>\n' % (version, size)
    t += ' <BlocksCount> %d </BlocksCount>\n <MappedBlocksCount> %d </MappedBlocksCount>\n' % ((size + 4095) // 4096, sum(b - a + 1 for a, b in ranges))
    if attr:
        t += ' <BmapFileSHA1> %s </BmapFileSHA1>\n' % ("0" * 40)
    t += ' <BlockMap>\n'
    for a, b in ranges:
        text = "%d" % a if a == b else "%d-%d" % (a, b)
        if attr:
            t += '  <Range sha1="%s"> %s </Range>\n' % (hashlib.sha1(img[a * 4096:min(size, (b + 1) * 4096)]).hexdigest(), text)
        else:
            t += '  <Range> %s </Range>\n' % text
    return t + ' </BlockMap>\n</bmap>\n'
open(out + "/v12.bmap", "w").write(body("1.2", False))
t = body("1.3", True)
open(out + "/v13.bmap", "w").write(t.replace("0" * 40, hashlib.sha1(t.encode()).hexdigest(), 1))
PY
# Odd lengths are resealed by the target: one seed of each parity with a broken own checksum.
sed 's/<BlockSize> 4096/<BlockSize> 4097/' "$HERE/corpus/bmap/v20.bmap" > "$HERE/corpus/bmap/bad_block_size.bmap"
[[ $(( $(stat -c %s "$HERE/corpus/bmap/bad_block_size.bmap") % 2 )) -eq 1 ]] || echo ' ' >> "$HERE/corpus/bmap/bad_block_size.bmap"

# The stream's seeds: every form with small decoder memory (xz with a 64 KiB dictionary, bzip2's
# 100k blocks), since the decoders' buffers, not the data, set the cost of a fuzzed input.
S=$HERE/corpus/stream
rm -f "$S"/*
head -c 20000 img > part1 && tail -c +20001 img > part2
cp img "$S/raw.img"
XZ=(xz -q -c --lzma2=preset=6,dict=64KiB)
"${XZ[@]}" --block-size=8KiB -T2 img > "$S/blocks.xz"
{ "${XZ[@]}" part1; "${XZ[@]}" part2; } > "$S/two.xz"
{ zstd -q -c < part1; zstd -q -c part2; } > "$S/two.zst"
{ gzip -c part1; gzip -c part2; } > "$S/two.gz"
{ bzip2 -1 -c part1; bzip2 -1 -c part2; } > "$S/two.bz2"
# zstd frames each behind a skippable frame (pzstd), and lz4 behind one (refused).
pzstd -q -p 2 -c img > "$S/pzstd.zst"
{ printf 'P*M\030\004\000\000\000skip'; lz4 -q -c part1; } > "$S/skippable_then.lz4"
# Compressed forms that are refused: lz4 (frame and legacy), lzip, lzma, and headers of 7z, rar
# (4 and 5) and Unix compress, followed by a little data.
lz4 -q -c part1 > "$S/part.lz4"
lz4 -l -q -c part1 > "$S/legacy.lz4"
lzip -q -c part1 > "$S/part.lz"
xz -q -c --format=lzma --lzma1=preset=6,dict=64KiB part1 > "$S/part.lzma"
{ printf '7z\274\257\047\034\000\004'; head -c 200 part1; } > "$S/header.7z"
{ printf 'Rar!\032\007\000'; head -c 200 part1; } > "$S/header4.rar"
{ printf 'Rar!\032\007\001\000'; head -c 200 part1; } > "$S/header5.rar"
{ printf '\037\235\220'; head -c 200 part1; } > "$S/header.Z"
# Images that expand to nothing, and bytes after the last member, frame or stream.
: > "$S/empty.img"
: | gzip -c > "$S/empty.gz"
: | zstd -q -c > "$S/empty.zst"
: | "${XZ[@]}" > "$S/empty.xz"
{ gzip -c part1; printf '\000\000\000'; } > "$S/trailing.gz"
{ zstd -q -c part1; printf 'junk'; } > "$S/trailing.zst"
{ "${XZ[@]}" part1; printf 'junk'; } > "$S/trailing.xz"
img2simg img simg 4096 && cp simg "$S/sparse.simg"
gzip -c simg > "$S/sparse.simg.gz"
tar -cf "$S/two.tar" part1 part2
zip -q "$S/two.zip" part1 part2
head -c 4M /dev/zero | gzip -9 -c > "$S/bomb.gz"
printf 'BZh9junk' > "$S/bzip2_header_only"
