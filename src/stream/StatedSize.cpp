/*
 * Finds the decompressed size of an xz or zstd file from its metadata alone. xz_size feeds
 * liblzma's file-info decoder and serves its seek requests, while zstd_size steps over frame and
 * block headers itself. xz_bytes_after_last_stream looks for an earlier end of the xz data and
 * proves each likely one by running xz_size on that shorter length. All of them work on the
 * caller's FILE, and both size functions move its position, then seek back to the start.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to walk the frames for a stated size
#include "stream/StatedSize.h"

#include <lzma.h>
#include <zstd.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "stream/Forms.h"

namespace zqstream::detail {

Result<uint64_t> xz_size(std::FILE* file, uint64_t file_size, uint64_t& blocks) {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    if (lzma_file_info_decoder(&strm, &index, UINT64_MAX, file_size) != LZMA_OK)
        return Result<uint64_t>::failure("xz index reader could not start");
    std::vector<uint8_t> buf(64 * 1024);
    std::string error;
    uint64_t size = 0;
    uint64_t pos = 0;  // where the next read starts; nothing past file_size is read
    if (std::fseek(file, 0, SEEK_SET) != 0)
        error = std::strerror(errno);
    while (error.empty()) {
        if (strm.avail_in == 0) {
            // file_size can be less than the real length when the footer search calls this, so
            // reads stop there: at pos 100000 of 131072, 31072 bytes are asked for.
            const auto want = static_cast<size_t>(std::min<uint64_t>(buf.size(), file_size - pos));
            size_t n = std::fread(buf.data(), 1, want, file);
            if (n == 0 && std::ferror(file)) {
                error = std::strerror(errno);
                break;
            }
            pos += n;
            strm.next_in = buf.data();
            strm.avail_in = n;
        }
        lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        if (ret == LZMA_SEEK_NEEDED) {
            if (strm.seek_pos > file_size ||
                fseeko(file, static_cast<off_t>(strm.seek_pos), SEEK_SET) != 0) {
                error = "cannot seek";
                break;
            }
            pos = strm.seek_pos;
            // Bytes still buffered belong to the old position; dropping them forces a read at the
            // new one.
            strm.avail_in = 0;
        } else if (ret == LZMA_STREAM_END) {
            // At stream end the index belongs to this function and lzma_end will not free it, so
            // both totals are taken and then it is released.
            size = lzma_index_uncompressed_size(index);
            blocks = lzma_index_block_count(index);
            lzma_index_end(index, nullptr);
            break;
        } else if (ret != LZMA_OK) {
            error = ret == LZMA_DATA_ERROR || ret == LZMA_FORMAT_ERROR ? "truncated or corrupt"
                    : ret == LZMA_BUF_ERROR                          ? "truncated"
                                                                     : "error " + std::to_string(int(ret));
            break;
        }
    }
    lzma_end(&strm);
    std::fseek(file, 0, SEEK_SET);
    if (!error.empty())
        return Result<uint64_t>::failure("xz stream unreadable: its index cannot be read (" + error + ")");
    return size;
}

std::string bytes_after(uint64_t n, const char* unit) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes") + " after the last " + unit;
}

std::optional<uint64_t> xz_bytes_after_last_stream(std::FILE* file, uint64_t file_size) {
    constexpr size_t kFooter = 12;
    constexpr uint64_t kWindow = 1 << 20;
    const uint64_t start = file_size > kWindow ? file_size - kWindow : 0;
    std::vector<uint8_t> tail(static_cast<size_t>(file_size - start));
    // Refusing a tail shorter than a footer also keeps tail.size() - 1 below from wrapping. pread
    // leaves the stream's position alone.
    if (tail.size() < kFooter ||
        ::pread(fileno(file), tail.data(), tail.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(tail.size()))
        return std::nullopt;
    // A stream header (12 bytes) stands before any footer; a footer ending at the file's end is no
    // case of bytes after it. Candidates are found by their last byte, 'Z', searching backwards.
    size_t end = tail.size() - 1;
    while (end >= kFooter && start + end >= 2 * kFooter) {
        // The search stops at index 11, so a 'Z' it finds has the footer's other 11 bytes before
        // it in the tail.
        const void* z = ::memrchr(tail.data() + kFooter - 1, 'Z', end - (kFooter - 1));
        if (z == nullptr)
            break;
        end = static_cast<size_t>(static_cast<const uint8_t*>(z) - tail.data()) + 1;
        const uint8_t* f = tail.data() + end - kFooter;
        uint64_t blocks = 0;
        // The cheap tests come first; xz_size, which reads the file again, runs only for a footer
        // whose CRC-32 matches.
        if (start + end >= 2 * kFooter && f[10] == 'Y' && f[8] == 0 && f[9] <= 0x0F &&
            lzma_crc32(f + 4, 6, 0) == le32(f) && xz_size(file, start + end, blocks))
            return file_size - (start + end);
        // Steps below the rejected 'Z', or the next search would find it again for ever.
        --end;
    }
    return std::nullopt;
}

std::optional<uint64_t> zstd_size(std::FILE* file, uint64_t file_size) {
    uint64_t pos = 0;
    unsigned frames = 0;
    uint64_t size = 0;
    uint8_t buf[ZSTD_FRAMEHEADERSIZE_MAX];
    auto read_at = [&](uint64_t at, size_t n) {
        return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(buf, 1, n, file) == n;
    };
    std::optional<uint64_t> result;
    while (pos < file_size) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, file_size - pos));
        if (n < 8 || !read_at(pos, n))
            break;
        if ((le32(buf) & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
            // The frame is 8 bytes of magic and length plus its content, so a length of 100 moves
            // pos by 108.
            pos += 8 + uint64_t(le32(buf + 4));
            continue;
        }
        ZSTD_frameHeader fh{};
        // A nonzero return means either an error or a header that needs more bytes. frames is
        // raised last, so it counts only frames that state a size.
        if (ZSTD_getFrameHeader(&fh, buf, n) != 0 || fh.frameType != ZSTD_frame ||
            fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || ++frames > 1)
            break;
        size = fh.frameContentSize;
        pos += fh.headerSize;
        // Blocks: a 3-byte header each (last flag, type, size); an RLE block carries one byte.
        bool last = false;
        while (!last) {
            if (pos + 3 > file_size || !read_at(pos, 3))
                break;
            // Bytes 25 03 00 (hex) give 0x325: last flag 1, type 2, size 100, so pos moves by 103.
            uint32_t h = buf[0] | buf[1] << 8 | buf[2] << 16;
            last = h & 1;
            uint32_t type = (h >> 1) & 3;
            if (type == 3)
                break;
            pos += 3 + (type == 1 ? 1 : (h >> 3));
        }
        if (!last)
            break;
        if (fh.checksumFlag)
            pos += 4;
        if (pos == file_size)
            result = size;
    }
    std::fseek(file, 0, SEEK_SET);
    // Equality also refuses a last block that claims bytes past the end; the frame count refuses
    // an empty file and one of skippable frames only.
    return pos == file_size && frames == 1 ? result : std::nullopt;
}

}  // namespace zqstream::detail
