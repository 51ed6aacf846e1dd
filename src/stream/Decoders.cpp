/*
 * Buffers reads of the compressed file, picks the decoder for a form, and holds the raw, gzip and
 * zstd decoders together with the wording of failures. Each of these decoders runs the same loop:
 * fill() offers input, space() offers room, the codec runs, then consume() and commit() record
 * what moved. An empty space() or a false commit() ends the loop with no error, since the reader
 * wants no more. Input's consumed count and the output's produced count supply the positions in
 * failure lines, so input must be consumed before a failure is worded if it is to count.
 */
#include "stream/Decoders.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace zqstream::detail {

size_t Input::fill() {
    // Reads again only when every buffered byte is consumed, so the result can be a single
    // leftover byte, shorter than a magic. After a recorded error the buffer is empty and this
    // keeps returning 0.
    if (m_pos < m_end || m_error != 0)
        return m_end - m_pos;
    m_pos = m_end = 0;
    size_t n = std::fread(m_buffer.data(), 1, m_buffer.size(), m_file);
    // A short read is handed out first; an error counts only once a read brings nothing. EIO
    // stands in for an unset errno because 0 means no error.
    if (n == 0 && std::ferror(m_file))
        m_error = errno != 0 ? errno : EIO;
    m_end = n;
    return n;
}

namespace {

std::string where(uint64_t compressed, uint64_t image) {
    return "at compressed byte " + std::to_string(compressed) + ", image byte " + std::to_string(image);
}

}  // namespace

std::string truncated(ImageForm form, const Input& in, const Output& out) {
    // Decoders call this whenever input runs out too early; a read error is told apart here, so
    // they need not check for it.
    if (in.error() != 0)
        return std::string(form_name(form)) + " stream unreadable (" + std::strerror(in.error()) + ") " +
               where(in.consumed(), out.produced);
    return std::string(form_name(form)) + " stream truncated " + where(in.consumed(), out.produced);
}

std::string corrupt_at(ImageForm form, const std::string& why, uint64_t compressed, uint64_t image) {
    return std::string(form_name(form)) + " stream corrupt (" + why + ") " + where(compressed, image);
}

std::string corrupt(ImageForm form, const std::string& why, const Input& in, const Output& out) {
    return corrupt_at(form, why, in.consumed(), out.produced);
}

unsigned resolve_threads(unsigned threads) {
    if (threads != 0)
        return threads;
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one
    // thread.
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Bytes where the next member or frame should start that cannot start one: the bytes after the last
// one, counted to the file's end.
std::string bytes_after_last(ImageForm form, const char* unit, Input& in, const Output& out) {
    // Taken before the loop, whose consume() calls move the position: three stray bytes after a
    // member ending at 1000 are reported at compressed byte 1000.
    const std::string at = where(in.consumed(), out.produced);
    uint64_t n = 0;
    for (size_t avail; (avail = in.fill()) > 0; n += avail)
        in.consume(avail);
    return std::string(form_name(form)) + " stream corrupt (" + std::to_string(n) + (n == 1 ? " byte" : " bytes") +
           " after the last " + unit + ") " + at;
}

// Whether the available bytes can begin magic (as far as they go).
bool may_start(const Input& in, std::span<const uint8_t> magic) {
    // A buffer ending inside the magic passes on the part it has: a lone 1F may start a gzip
    // member, and the codec judges the rest.
    const size_t n = std::min(in.available(), magic.size());
    return std::memcmp(in.data(), magic.data(), n) == 0;
}

// Between zstd frames: the next starts with the frame magic, or 5X 2A 4D 18 (a skippable frame).
bool may_start_zstd_frame(const Input& in) {
    static constexpr uint8_t kFrameMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
    static constexpr uint8_t kSkippableMagic[] = {0x2A, 0x4D, 0x18};  // after the first byte
    if (may_start(in, kFrameMagic))
        return true;
    // Needs at least one available byte, or the subtraction wraps; decode_zstd returns before this
    // when there is none. The first byte's low four bits are free, so 5A passes as 50 does.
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
    // Adding 16 makes zlib accept only the gzip wrapper; MAX_WBITS allows the largest window.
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
            // Readies the same state for the next member without allocating it again; after
            // Z_STREAM_END inflate() would not go on by itself.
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
            // No progress is an error only when the file has ended; otherwise the next round
            // offers more input or fresh room.
            if (avail == 0)
                return {truncated(ImageForm::Gzip, in, out)};
        } else if (ret != Z_OK) {
            // zlib leaves msg null for some codes, so the number stands in.
            return {corrupt(ImageForm::Gzip, zs.msg != nullptr ? zs.msg : "error " + std::to_string(ret), in, out)};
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
        // The end of the file is clean only between frames. With a frame open the loop goes on, as
        // libzstd may still hold decoded bytes to flush.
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
        // Checked before consume() and commit(), so the reported position is where the failing
        // call's input began.
        if (ZSTD_isError(ret))
            return {corrupt(ImageForm::Zstd, ZSTD_getErrorName(ret), in, out)};
        in.consume(ib.pos);
        if (ob.pos > 0 && !out.commit(ob.pos))
            return {};
        // 0 means the frame is decoded and fully flushed; the next call then begins a new frame in
        // the same context. Any other value keeps the frame open, even if all its input has been
        // read.
        frame_open = ret != 0;
        if (frame_open && avail == 0 && ob.pos == 0)
            return {truncated(ImageForm::Zstd, in, out)};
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
    case ImageForm::Bzip2:
        // A count of 0 is not resolved to the number of cores here: like 1, it selects the decoder
        // on the calling thread.
        return options.bzip2_threads > 1 ? decode_bzip2_parallel(in, out, options.bzip2_threads)
                                         : decode_bzip2(in, out);
    }
    // Reached only by a value outside the cases above, each of which returns.
    return {"unknown image form"};
}

}  // namespace zqstream::detail
