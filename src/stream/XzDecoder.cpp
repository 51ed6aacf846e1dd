// xz: every stream of the file (and the padding between them), with liblzma verifying each block's
// check (CRC32, CRC64 or SHA-256) and the index. Files of several blocks decode on several threads
// (liblzma's multi-threaded decoder) within a memory bound.
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "stream/Decoders.h"

namespace zqstream::detail {

namespace {

const char* lzma_message(lzma_ret ret) {
    switch (ret) {
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_FORMAT_ERROR: return "not in the xz format";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_UNSUPPORTED_CHECK: return "integrity check of a type that cannot be verified";
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    default: return "decoder error";
    }
}

// The file's index, read from its end as liblzma's file-info decoder asks; null when it cannot be.
lzma_index* read_index(std::FILE* file, uint64_t file_size) {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    if (lzma_file_info_decoder(&strm, &index, UINT64_MAX, file_size) != LZMA_OK)
        return nullptr;
    std::vector<uint8_t> buf(64 * 1024);
    bool done = false;
    for (;;) {
        if (strm.avail_in == 0) {
            size_t n = std::fread(buf.data(), 1, buf.size(), file);
            if (n == 0 && std::ferror(file))
                break;
            strm.next_in = buf.data();
            strm.avail_in = n;
        }
        lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        if (ret == LZMA_SEEK_NEEDED) {
            if (strm.seek_pos > file_size || fseeko(file, static_cast<off_t>(strm.seek_pos), SEEK_SET) != 0)
                break;
            strm.avail_in = 0;
        } else if (ret == LZMA_STREAM_END) {
            done = true;
            break;
        } else if (ret != LZMA_OK) {
            break;
        }
    }
    lzma_end(&strm);
    if (!done && index != nullptr) {
        lzma_index_end(index, nullptr);
        index = nullptr;
    }
    return index;
}

// The memory liblzma's multi-threaded decoder takes for one block: the block's compressed bytes,
// its whole output and its filters' state (the dictionary), as it counts them. 0 when the block
// header cannot be read (the decoder then says what is wrong).
uint64_t block_memory(int fd, const lzma_index_iter& it) {
    uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
    const off_t at = static_cast<off_t>(it.block.compressed_file_offset);
    if (pread(fd, header, 1, at) != 1 || header[0] == 0)
        return 0;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    block.check = it.stream.flags->check;
    block.header_size = lzma_block_header_size_decode(header[0]);
    block.filters = filters;
    if (pread(fd, header, block.header_size, at) != static_cast<ssize_t>(block.header_size) ||
        lzma_block_header_decode(&block, nullptr, header) != LZMA_OK)
        return 0;
    const uint64_t filter_memory = lzma_raw_decoder_memusage(filters);
    lzma_filters_free(filters, nullptr);
    if (filter_memory == UINT64_MAX)
        return 0;
    return filter_memory + it.block.unpadded_size + it.block.uncompressed_size;
}

std::string mib(uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

}  // namespace

XzThreading plan_xz_threads(std::FILE* file, uint64_t file_size, unsigned threads, uint64_t memlimit) {
    XzThreading plan;
    lzma_index* index = read_index(file, file_size);
    std::fseek(file, 0, SEEK_SET);
    if (index == nullptr)
        return plan;
    uint64_t largest = 0;
    auto blocks = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
    lzma_index_iter it;
    lzma_index_iter_init(&it, index);
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
        largest = std::max(largest, block_memory(fileno(file), it));
        blocks->emplace_back(it.block.uncompressed_file_offset, it.block.compressed_file_offset);
    }
    lzma_index_end(index, nullptr);
    plan.blocks = std::move(blocks);
    if (largest == 0)
        return plan;
    // liblzma decodes a block bigger than the bound on its own thread, and starts a block only while
    // the blocks in progress fit: below two blocks at once it gains nothing over one thread.
    const uint64_t fit = memlimit / largest;
    if (fit < 2) {
        plan.notice = "xz image decoded on one thread: two of its blocks at once need " + mib(2 * largest) +
                      ", more than xz_memlimit (" + mib(memlimit) + ")";
        return plan;
    }
    plan.threads = static_cast<unsigned>(std::min<uint64_t>(threads, fit));
    return plan;
}

DecodeResult decode_xz(Input& in, Output& out, const DecodeOptions& options) {
    lzma_stream strm = LZMA_STREAM_INIT;
    const uint32_t flags = LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK;
    lzma_ret ret;
    bool threaded = options.xz_threads > 1;
    if (threaded) {
        // Without LZMA_FAIL_FAST the threaded decoder hands out every byte before a failure, as the
        // single-threaded one does, so that a failure names the same image byte.
        lzma_mt mt{};
        mt.flags = flags;
        mt.threads = options.xz_threads;
        mt.timeout = 0;
        mt.memlimit_threading = options.xz_memlimit_threading;
        mt.memlimit_stop = UINT64_MAX;
        ret = lzma_stream_decoder_mt(&strm, &mt);
    } else {
        ret = lzma_stream_decoder(&strm, UINT64_MAX, flags);
    }
    if (ret != LZMA_OK)
        return {std::string("xz decoder could not start (") + lzma_message(ret) + ")"};
    struct Guard {
        lzma_stream& s;
        ~Guard() { lzma_end(&s); }
    } guard{strm};
    DecodeResult result;
    for (;;) {
        size_t avail = in.fill();
        if (avail == 0 && in.error() != 0)
            return {truncated(ImageForm::Xz, in, out), result.xz_peak_memory};
        std::span<uint8_t> room = out.space();
        if (room.empty())
            return result;
        strm.next_in = in.data();
        strm.avail_in = avail;
        strm.next_out = room.data();
        strm.avail_out = room.size();
        ret = lzma_code(&strm, avail == 0 ? LZMA_FINISH : LZMA_RUN);
        size_t used = avail - strm.avail_in;
        size_t made = room.size() - strm.avail_out;
        in.consume(used);
        if (threaded)
            result.xz_peak_memory = std::max<uint64_t>(result.xz_peak_memory, lzma_memusage(&strm));
        if (made > 0 && !out.commit(made))
            return result;
        if (ret == LZMA_STREAM_END)
            return result;
        if (ret == LZMA_BUF_ERROR && avail == 0) {
            result.error = truncated(ImageForm::Xz, in, out);
            return result;
        }
        if (ret != LZMA_OK) {
            uint64_t compressed = in.consumed();
            if (threaded && options.xz_blocks && !options.xz_blocks->empty()) {
                const auto& b = *options.xz_blocks;
                auto after = std::upper_bound(b.begin(), b.end(), std::make_pair(out.produced, UINT64_MAX));
                compressed = after == b.begin() ? 0 : std::prev(after)->second;
            }
            result.error = corrupt_at(ImageForm::Xz, lzma_message(ret), compressed, out.produced);
            return result;
        }
    }
}

}  // namespace zqstream::detail
