#include "stream/Decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zqstream::detail {

size_t Input::fill() {
    if (m_pos < m_end || m_error != 0)
        return m_end - m_pos;
    m_pos = m_end = 0;
    size_t n = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
    if (n == 0 && std::ferror(m_file))
        m_error = errno != 0 ? errno : EIO;
    m_end = n;
    return n;
}

namespace {

std::string where(const Input& in, const Output& out) {
    return "at compressed byte " + std::to_string(in.consumed()) + ", image byte " + std::to_string(out.produced);
}

std::string truncated(ImageForm form, const Input& in, const Output& out) {
    if (in.error() != 0)
        return std::string(form_name(form)) + " stream unreadable (" + std::strerror(in.error()) + ") " + where(in, out);
    return std::string(form_name(form)) + " stream truncated " + where(in, out);
}

std::string corrupt(ImageForm form, const std::string& why, const Input& in, const Output& out) {
    return std::string(form_name(form)) + " stream corrupt (" + why + ") " + where(in, out);
}

// Bytes where the next member or frame should start that cannot start one: the bytes after the last
// one, counted to the file's end.
std::string bytes_after_last(ImageForm form, const char* unit, Input& in, const Output& out) {
    const std::string at = where(in, out);
    uint64_t n = 0;
    for (size_t avail; (avail = in.fill()) > 0; n += avail)
        in.consume(avail);
    return std::string(form_name(form)) + " stream corrupt (" + std::to_string(n) + (n == 1 ? " byte" : " bytes") +
           " after the last " + unit + ") " + at;
}

// Whether the available bytes can begin magic (as far as they go).
bool may_start(const Input& in, std::span<const uint8_t> magic) {
    const size_t n = std::min(in.available(), magic.size());
    return std::memcmp(in.data(), magic.data(), n) == 0;
}

// Between zstd frames: the next starts with the frame magic, or 5X 2A 4D 18 (a skippable frame).
bool may_start_zstd_frame(const Input& in) {
    static constexpr uint8_t kFrameMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
    static constexpr uint8_t kSkippableMagic[] = {0x2A, 0x4D, 0x18};  // after the first byte
    if (may_start(in, kFrameMagic))
        return true;
    const size_t n = std::min<size_t>(in.available() - 1, sizeof kSkippableMagic);
    return (in.data()[0] & 0xF0) == 0x50 && std::memcmp(in.data() + 1, kSkippableMagic, n) == 0;
}

// The codecs take at most UINT_MAX bytes per call (zlib, bzip2).
size_t clamp_uint(size_t n) { return std::min<size_t>(n, UINT_MAX); }

DecodeResult pass_through(ImageForm form, Input& in, Output& out) {
    for (;;) {
        size_t avail = in.fill();
        if (avail == 0) {
            if (in.error() != 0)
                return {truncated(form, in, out)};
            return {};
        }
        std::span<uint8_t> room = out.space();
        if (room.empty())
            return {};
        size_t n = std::min(avail, room.size());
        std::memcpy(room.data(), in.data(), n);
        in.consume(n);
        if (!out.commit(n))
            return {};
    }
}

// One gzip member after another; zlib checks each member's CRC-32 and length (ISIZE) at its end.
DecodeResult decode_gzip(Input& in, Output& out) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return {"gzip decoder could not start"};
    struct Guard {
        z_stream& zs;
        ~Guard() { inflateEnd(&zs); }
    } guard{zs};
    bool in_member = false;
    for (;;) {
        size_t avail = in.fill();
        if (!in_member) {
            if (avail == 0)
                return {in.error() != 0 ? truncated(ImageForm::Gzip, in, out) : std::string()};
            static constexpr uint8_t kMemberMagic[] = {0x1F, 0x8B};
            if (!may_start(in, kMemberMagic))
                return {bytes_after_last(ImageForm::Gzip, "member", in, out)};
            inflateReset(&zs);
            in_member = true;
        }
        std::span<uint8_t> room = out.space();
        if (room.empty())
            return {};
        zs.next_in = const_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(clamp_uint(avail));
        zs.next_out = room.data();
        zs.avail_out = static_cast<uInt>(clamp_uint(room.size()));
        int ret = inflate(&zs, Z_NO_FLUSH);
        size_t used = clamp_uint(avail) - zs.avail_in;
        size_t made = clamp_uint(room.size()) - zs.avail_out;
        in.consume(used);
        if (made > 0 && !out.commit(made))
            return {};
        if (ret == Z_STREAM_END) {
            in_member = false;
        } else if (ret == Z_BUF_ERROR || (ret == Z_OK && used == 0 && made == 0)) {
            if (avail == 0)
                return {truncated(ImageForm::Gzip, in, out)};
        } else if (ret != Z_OK) {
            return {corrupt(ImageForm::Gzip, zs.msg != nullptr ? zs.msg : "error " + std::to_string(ret), in, out)};
        }
    }
}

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

// Every xz stream of the file (and the padding between them); liblzma verifies each block's check
// (CRC32, CRC64 or SHA-256) and the index. A check it cannot verify is refused.
DecodeResult decode_xz(Input& in, Output& out, const DecodeOptions& options) {
    lzma_stream strm = LZMA_STREAM_INIT;
    const uint32_t flags = LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK;
    lzma_ret ret;
    bool threaded = options.xz_threads > 1;
    if (threaded) {
        lzma_mt mt{};
        mt.flags = flags | LZMA_FAIL_FAST;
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
            result.error = corrupt(ImageForm::Xz, lzma_message(ret), in, out);
            return result;
        }
    }
}

// Every zstd frame of the file (skippable frames included); libzstd verifies each frame's checksum
// where the frame carries one, and its stated content size.
DecodeResult decode_zstd(Input& in, Output& out) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (dctx == nullptr)
        return {"zstd decoder could not start"};
    struct Guard {
        ZSTD_DCtx* d;
        ~Guard() { ZSTD_freeDCtx(d); }
    } guard{dctx};
    bool frame_open = false;
    for (;;) {
        size_t avail = in.fill();
        if (avail == 0 && in.error() != 0)
            return {truncated(ImageForm::Zstd, in, out)};
        if (avail == 0 && !frame_open)
            return {};
        if (!frame_open && !may_start_zstd_frame(in))
            return {bytes_after_last(ImageForm::Zstd, "frame", in, out)};
        std::span<uint8_t> room = out.space();
        if (room.empty())
            return {};
        ZSTD_inBuffer ib{in.data(), avail, 0};
        ZSTD_outBuffer ob{room.data(), room.size(), 0};
        size_t ret = ZSTD_decompressStream(dctx, &ob, &ib);
        if (ZSTD_isError(ret))
            return {corrupt(ImageForm::Zstd, ZSTD_getErrorName(ret), in, out)};
        in.consume(ib.pos);
        if (ob.pos > 0 && !out.commit(ob.pos))
            return {};
        frame_open = ret != 0;
        if (frame_open && avail == 0 && ob.pos == 0)
            return {truncated(ImageForm::Zstd, in, out)};
    }
}

const char* bz_message(int ret) {
    switch (ret) {
    case BZ_DATA_ERROR: return "data integrity error (CRC)";
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
    case BZ_MEM_ERROR: return "out of memory";
    default: return "decoder error";
    }
}

// One bzip2 stream after another; libbz2 checks each block's CRC and the stream's combined CRC.
DecodeResult decode_bzip2(Input& in, Output& out) {
    bz_stream bs{};
    bool open = false;
    struct Guard {
        bz_stream& bs;
        bool& open;
        ~Guard() {
            if (open)
                BZ2_bzDecompressEnd(&bs);
        }
    } guard{bs, open};
    for (;;) {
        size_t avail = in.fill();
        if (!open) {
            if (avail == 0)
                return {in.error() != 0 ? truncated(ImageForm::Bzip2, in, out) : std::string()};
            bs = bz_stream{};
            if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK)
                return {"bzip2 decoder could not start"};
            open = true;
        }
        std::span<uint8_t> room = out.space();
        if (room.empty())
            return {};
        bs.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
        bs.avail_in = static_cast<unsigned>(clamp_uint(avail));
        bs.next_out = reinterpret_cast<char*>(room.data());
        bs.avail_out = static_cast<unsigned>(clamp_uint(room.size()));
        int ret = BZ2_bzDecompress(&bs);
        size_t used = clamp_uint(avail) - bs.avail_in;
        size_t made = clamp_uint(room.size()) - bs.avail_out;
        in.consume(used);
        if (made > 0 && !out.commit(made))
            return {};
        if (ret == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&bs);
            open = false;
        } else if (ret == BZ_OK) {
            if (avail == 0 && made == 0)
                return {truncated(ImageForm::Bzip2, in, out)};
        } else {
            return {corrupt(ImageForm::Bzip2, bz_message(ret), in, out)};
        }
    }
}

}  // namespace

DecodeResult decode(ImageForm form, Input& in, Output& out, const DecodeOptions& options) {
    switch (form) {
    case ImageForm::Raw:
    case ImageForm::Sparse: return pass_through(form, in, out);
    case ImageForm::Gzip: return decode_gzip(in, out);
    case ImageForm::Xz: return decode_xz(in, out, options);
    case ImageForm::Zstd: return decode_zstd(in, out);
    case ImageForm::Bzip2: return decode_bzip2(in, out);
    }
    return {"unknown image form"};
}

}  // namespace zqstream::detail
