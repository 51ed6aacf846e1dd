/*
 * Checks a sparse image's header and chunk table, and reads chunk records and bodies from a file.
 * The steps build on one another: sparse_header_from_file puts the raw header in host order,
 * check_sparse_header judges those numbers, and walk_sparse_chunk_table relies on the sizes that
 * passed. The walk carries a file offset and a block count from chunk to chunk, reading each
 * record with EatSparseChunk and passing it to check_sparse_chunk_header. The first fault ends a
 * check, with its reason in SparseFault.
 */
#include "stream/SparseImage.h"

#include <endian.h>

#include <cerrno>
#include <cstdarg>

#include "common/ZQLog.h"

namespace {

constexpr ULONGLONG kSectorCount32 = 0x100000000ULL;

// Returns false so that a check can record the reason and refuse in one statement. Text too long
// for the buffer is cut but still terminated.
[[gnu::format(printf, 2, 3)]] bool set_fault(SparseFault& fault, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(fault.text, sizeof(fault.text), format, args);
    va_end(args);
    return false;
}

}  // namespace

// Converts in place, so on a big-endian host a second call would swap the fields back.
void sparse_header_from_file(sparse_header_t& header) {
    header.magic = le32toh(header.magic);
    header.major_version = le16toh(header.major_version);
    header.minor_version = le16toh(header.minor_version);
    header.file_hdr_sz = le16toh(header.file_hdr_sz);
    header.chunk_hdr_sz = le16toh(header.chunk_hdr_sz);
    header.blk_sz = le32toh(header.blk_sz);
    header.total_blks = le32toh(header.total_blks);
    header.total_chunks = le32toh(header.total_chunks);
    header.image_checksum = le32toh(header.image_checksum);
}

bool check_sparse_header(const sparse_header_t& header, UINT begin, SparseFault& fault) {
    fault.chunk = 0;
    // A longer header is accepted; the walk passes over its extra bytes by starting at
    // file_hdr_sz.
    if (header.file_hdr_sz < sizeof(sparse_header_t))
        return set_fault(fault, "file_hdr_sz=%u below 28", header.file_hdr_sz);
    if (header.chunk_hdr_sz < sizeof(chunk_header_t))
        return set_fault(fault, "chunk_hdr_sz=%u below 12", header.chunk_hdr_sz);
    if (header.blk_sz == 0 || header.blk_sz % 512 != 0)
        return set_fault(fault, "blk_sz=%u not a whole number of sectors", header.blk_sz);
    // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, past 32
    // bits, though only 16,000,000 sectors.
    const ULONGLONG imageSectors = static_cast<ULONGLONG>(header.blk_sz) * header.total_blks / 512;
    // The sum is an exclusive end: begin 0xFFFFFFF8 passes with 8 sectors but not with 9.
    if (imageSectors >= kSectorCount32 || begin + imageSectors > kSectorCount32)
        return set_fault(fault, "image past sector 0xFFFFFFFF,begin=0x%x,sectors=%llu", begin,
                         static_cast<unsigned long long>(imageSectors));
    return true;
}

bool check_sparse_chunk_header(const sparse_header_t& header, const chunk_header_t& chunk, ULONGLONG blocksBefore,
                               ULONGLONG& blocks, SparseFault& fault) {
    if (chunk.total_sz < header.chunk_hdr_sz)
        return set_fault(fault, "type=0x%x,total_sz=%u below chunk_hdr_sz=%u", chunk.chunk_type, chunk.total_sz,
                         header.chunk_hdr_sz);
    ULONGLONG body = 0;
    switch (chunk.chunk_type) {
    case CHUNK_TYPE_RAW:
        // In 32 bits, 0x100000 blocks of 4096 bytes would wrap to 0 and match a bare header's
        // total_sz.
        body = static_cast<ULONGLONG>(chunk.chunk_sz) * header.blk_sz;
        blocks = chunk.chunk_sz;
        break;
    case CHUNK_TYPE_FILL:
        // One 4-byte pattern stands for the whole run, so with a 12-byte header total_sz must be
        // 16 whatever chunk_sz says.
        body = 4;
        blocks = chunk.chunk_sz;
        break;
    case CHUNK_TYPE_DONT_CARE:
        blocks = chunk.chunk_sz;
        break;
    case CHUNK_TYPE_CRC32:
        body = 4;
        blocks = 0;
        break;
    default:
        // Another type is passed over only when it is a bare header that covers nothing.
        if (chunk.total_sz != header.chunk_hdr_sz || chunk.chunk_sz != 0)
            return set_fault(fault, "unknown type=0x%x,chunk_sz=%u,total_sz=%u", chunk.chunk_type, chunk.chunk_sz,
                             chunk.total_sz);
        blocks = 0;
        break;
    }
    if (chunk.total_sz != header.chunk_hdr_sz + body)
        return set_fault(fault, "type=0x%x,chunk_sz=%u,total_sz=%u,expected=%llu", chunk.chunk_type, chunk.chunk_sz,
                         chunk.total_sz, static_cast<unsigned long long>(header.chunk_hdr_sz + body));
    if (blocksBefore + blocks > header.total_blks)
        return set_fault(fault, "type=0x%x,chunk_sz=%u past the image's %u blocks", chunk.chunk_type, chunk.chunk_sz,
                         header.total_blks);
    return true;
}

SparseWalk walk_sparse_chunk_table(std::FILE* file, const sparse_header_t& header, ULONGLONG fileSize,
                                   SparseFault& fault) {
    ULONGLONG pos = header.file_hdr_sz;
    ULONGLONG blocks = 0;
    for (DWORD index = 0; index < header.total_chunks; ++index) {
        fault.chunk = index;
        // pos is compared first because the unsigned subtraction would wrap. It can exceed
        // fileSize only on the first pass, through file_hdr_sz; after that the total_sz test below
        // keeps it within the file.
        if (pos > fileSize || fileSize - pos < header.chunk_hdr_sz) {
            set_fault(fault, "file ends in the chunk header,offset=%llu,file size=%llu",
                      static_cast<unsigned long long>(pos), static_cast<unsigned long long>(fileSize));
            return SparseWalk::Invalid;
        }
        chunk_header_t chunk;
        if (fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0 || !EatSparseChunk(file, chunk))
            return SparseWalk::ReadFailed;
        ULONGLONG chunkBlocks = 0;
        if (!check_sparse_chunk_header(header, chunk, blocks, chunkBlocks, fault))
            return SparseWalk::Invalid;
        if (fileSize - pos < chunk.total_sz) {
            set_fault(fault, "file ends in the chunk data,offset=%llu,total_sz=%u,file size=%llu",
                      static_cast<unsigned long long>(pos), chunk.total_sz, static_cast<unsigned long long>(fileSize));
            return SparseWalk::Invalid;
        }
        pos += chunk.total_sz;
        blocks += chunkBlocks;
    }
    return SparseWalk::Whole;
}

bool EatSparseChunk(std::FILE* file, chunk_header_t& chunk) {
    if (std::fread(&chunk, 1, sizeof(chunk), file) != sizeof(chunk)) {
        ZQ_LOG("Error:EatSparseChunk failed,err=%d", errno);
        return false;
    }
    chunk.chunk_type = le16toh(chunk.chunk_type);
    chunk.reserved1 = le16toh(chunk.reserved1);
    chunk.chunk_sz = le32toh(chunk.chunk_sz);
    chunk.total_sz = le32toh(chunk.total_sz);
    return true;
}

// pBuf needs room for dwSize bytes and may be partly filled after a failure. A size of 0 succeeds.
bool EatSparseData(std::FILE* file, PBYTE pBuf, DWORD dwSize) {
    if (std::fread(pBuf, 1, dwSize, file) != dwSize) {
        ZQ_LOG("Error:EatSparseData failed,err=%d", errno);
        return false;
    }
    return true;
}
