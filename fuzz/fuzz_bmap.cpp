// Fuzz target: the block map reader over arbitrary text. A mutated map almost never keeps its own
// checksum, which would hold the fuzzer at that check; so an input of odd length is resealed first:
// the digits after the first "<BmapFileChecksum>" or "<BmapFileSHA1>" (64 or 40 hex digits) are
// replaced by the checksum of the text as the reader computes it. Even lengths are read as they are.
//
// Checks, besides what ASan and UBSan see: a refusal says so and gives no map; an accepted map has
// a block size that is a non-zero multiple of 512, BlocksCount = ceil(ImageSize / BlockSize),
// ranges in order, not overlapping, inside BlocksCount and covering bytes below ImageSize, a mapped
// count equal to their blocks, and digests of the length its checksum kind has (none when it has
// none); and the same text with the map's own ImageSize as the stated size is accepted, with any
// other size refused.
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Hex.h"
#include "stream/BlockMap.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_bmap: %s\n", what);
    std::abort();
}

void reseal(std::string& text) {
    for (const char* tag : {"<BmapFileChecksum>", "<BmapFileSHA1>"}) {
        size_t at = text.find(tag);
        if (at == std::string::npos)
            continue;
        at += std::string(tag).size();
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
        size_t end = at;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
            ++end;
        size_t n = end - at;
        if (n != 64 && n != 40)
            return;
        std::string digits = text.substr(at, n);
        size_t first = text.find(digits);  // the reader zeroes the first occurrence
        text.replace(first, n, std::string(n, '0'));
        text.replace(first, n, digest_hex(n == 64 ? EVP_sha256() : EVP_sha1(), text));
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size % 2 == 1)
        reseal(text);
    zqstream::Result<zqstream::BlockMap> r = zqstream::parse_block_map(text);
    if (!r) {
        if (r.error().rfind("block map refused: ", 0) != 0)
            fail("refusal without its prefix");
        return 0;
    }
    const zqstream::BlockMap& m = *r;
    if (m.block_size == 0 || m.block_size % 512 != 0)
        fail("block size accepted");
    if (m.blocks_count != m.image_size / m.block_size + (m.image_size % m.block_size != 0))
        fail("BlocksCount does not match ImageSize");
    size_t digits = m.checksum == zqstream::ChecksumKind::Sha256 ? 64 : m.checksum == zqstream::ChecksumKind::Sha1 ? 40 : 0;
    uint64_t mapped = 0;
    for (size_t i = 0; i < m.ranges.size(); ++i) {
        const zqstream::BlockRange& g = m.ranges[i];
        if (g.last_block < g.first_block || g.last_block >= m.blocks_count)
            fail("range outside the image");
        if (i > 0 && g.first_block <= m.ranges[i - 1].last_block)
            fail("ranges out of order or overlapping");
        if (m.range_offset(g) >= m.range_end(g) || m.range_end(g) > m.image_size)
            fail("range covers no bytes of the image");
        if (g.digest.size() != digits)
            fail("digest of the wrong length");
        mapped += g.last_block - g.first_block + 1;
    }
    if (mapped != m.mapped_count)
        fail("mapped count does not match the ranges");
    if (!zqstream::parse_block_map(text, m.image_size))
        fail("refused with its own ImageSize stated");
    if (zqstream::parse_block_map(text, m.image_size + 1))
        fail("accepted with another size stated");
    return 0;
}
