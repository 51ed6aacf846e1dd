#!/usr/bin/env bash
# Builds the image-stream fixtures in the directory given, with the field's own tools: a GPT disk
# image (sfdisk) holding an ext4 made from a folder (mke2fs -d), its block map (bmaptool create),
# and the image compressed in every form, each in several members, streams or frames.
set -euo pipefail
dir=$1
version=$(sha256sum < "${BASH_SOURCE[0]}")
mkdir -p "$dir"
cd "$dir"
# Test processes may start side by side: one builds, the others wait for it.
exec 9>lock
flock 9
# Fixtures made by another version of this script are made again.
[[ -e done && "$(cat done)" == "$version" ]] && exit 0
find . -mindepth 1 -maxdepth 1 ! -name lock -exec rm -rf {} +

mkdir -p content/sub
head -c 1500000 /dev/urandom > content/blob
seq 1 20000 > content/numbers.txt
echo hello > content/sub/hi

# 24 MiB and 1000 bytes: the last block is partial, so the last range's checksum stops at ImageSize.
truncate -s 24M disk.img
printf 'label: gpt\nstart=2048, size=32768, type=linux\n' | sfdisk -q disk.img
mke2fs -q -t ext4 -d content -E offset=1048576 disk.img 16M
printf 'TAIL' | dd of=disk.img bs=1 seek=$((24 * 1048576 + 996)) conv=notrunc status=none
bmaptool -q create disk.img -o disk.img.bmap
bmaptool -q create --no-checksum disk.img -o nochk.bmap
# An image that is one range of 16 MiB less 1000 bytes: its last block is partial.
head -c $((16 * 1048576 - 1000)) /dev/urandom > tail.img
bmaptool -q create tail.img -o tail.img.bmap

half=$((12 * 1048576 + 12345))
size=$(stat -c %s disk.img)
head -c "$half" disk.img > part1
tail -c +"$((half + 1))" disk.img > part2

# xz: several blocks (multi-threaded writer), and two streams.
xz -q -T2 --block-size=1MiB -c disk.img > disk.img.xz
xz -q -c part1 > two.xz && xz -q -c part2 >> two.xz
# zstd: one frame from a pipe (no size stated) and one from a file; and one frame stating its size.
head -c "$half" disk.img | zstd -q -c > disk.img.zst
zstd -q -c part2 >> disk.img.zst
zstd -q -c disk.img > one.zst
# gzip and bzip2: two members / streams each, as cat joins them.
gzip -c part1 > a.gz && gzip -c part2 > b.gz && cat a.gz b.gz > disk.img.gz
bzip2 -c part1 > a.bz2 && bzip2 -c part2 > b.bz2 && cat a.bz2 b.bz2 > disk.img.bz2
pigz -q -c disk.img > pigz.gz
# bzip2 in many blocks (100 kB of input each at -1), as pbzip2 writes it (a stream of one block per
# 900 kB of input) and as lbzip2 writes it (its own encoder).
bzip2 -1 -c disk.img > blocks.bz2
pbzip2 -q -c -p2 disk.img > pbzip2.bz2
lbzip2 -c -n 2 disk.img > lbzip2.bz2
# Where the blocks start, by bzip2recover (which names the bit after each block's 48-bit magic) and
# the sizes of the blocks it writes out: lines "bit-of-the-magic first-image-byte".
for f in blocks.bz2 pbzip2.bz2 disk.img.bz2; do
  rm -rf rec && mkdir rec && cp "$f" rec/
  (cd rec && bzip2recover "$f" 2>&1 | sed -n 's/.*block [0-9]* runs from \([0-9]*\) to.*/\1/p' > starts
   image=0
   i=1
   for r in rec*"$f"; do
     echo "$(($(sed -n "${i}p" starts) - 48)) $image"
     image=$((image + $(bzip2 -dc "$r" | wc -c)))
     i=$((i + 1))
   done) > "$f.layout"
  rm -rf rec
done

# Versions 1.2 (no checksums) and 1.3 (sha1 ranges, BmapFileSHA1) of the same map.
python3 - "$size" <<'PY'
import hashlib, re, sys
size = int(sys.argv[1])
text = open("disk.img.bmap").read()
ranges = re.findall(r'<Range chksum="[0-9a-f]+">\s*([0-9-]+)\s*</Range>', text)
img = open("disk.img", "rb").read()
def rng(r):
    a, b = (r.split("-") + [r])[:2]
    return int(a), int(b)
def head(version):
    return ('<?xml version="1.0" ?>\n<bmap version="%s">\n    <ImageSize> %d </ImageSize>\n'
            '    <BlockSize> 4096 </BlockSize>\n    <BlocksCount> %d </BlocksCount>\n'
            '    <MappedBlocksCount> %d </MappedBlocksCount>\n'
            % (version, size, (size + 4095) // 4096, sum(rng(r)[1] - rng(r)[0] + 1 for r in ranges)))
body12 = head("1.2") + "    <BlockMap>\n"
body13 = head("1.3") + "    <BmapFileSHA1> " + "0" * 40 + " </BmapFileSHA1>\n    <BlockMap>\n"
for r in ranges:
    a, b = rng(r)
    data = img[a * 4096:min(size, (b + 1) * 4096)]
    body12 += "        <Range> %s </Range>\n" % r
    body13 += '        <Range sha1="%s"> %s </Range>\n' % (hashlib.sha1(data).hexdigest(), r)
body12 += "    </BlockMap>\n</bmap>\n"
body13 += "    </BlockMap>\n</bmap>\n"
open("v12.bmap", "w").write(body12)
digest = hashlib.sha1(body13.encode()).hexdigest()
open("v13.bmap", "w").write(body13.replace("0" * 40, digest, 1))
PY

# Forms that are refused: archives, and a sparse image compressed.
tar -cf two.tar content/blob content/numbers.txt
(cd content && zip -q -r ../two.zip blob numbers.txt)
img2simg disk.img sparse.img
gzip -c sparse.img > sparse.img.gz
gzip -c two.tar > two.tar.gz
# A small stream that expands far past the image: 128 MiB of zeros in 128 KiB.
head -c 128M /dev/zero | gzip -1 -c > bomb.gz
echo "$version" > done
