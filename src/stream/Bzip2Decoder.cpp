// bzip2 on the calling thread: one stream after another, libbz2 checking each block's CRC and each
// stream's combined CRC; and the decoding of one block on its own, for the parallel decoder.
#include <bzlib.h>

#include <algorithm>
#include <climits>

#include "stream/Bzip2Block.h"
#include "stream/Decoders.h"

namespace zqstream::detail {

const char* bz_message(int ret) {
    switch (ret) {
    case BZ_DATA_ERROR: return "data integrity error (CRC)";
    case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
    case BZ_MEM_ERROR: return "out of memory";
    default: return "decoder error";
    }
}

namespace {

// libbz2 takes at most UINT_MAX bytes per call.
size_t clamp_uint(size_t n) { return std::min<size_t>(n, UINT_MAX); }

// Owns the libbz2 state of one stream at a time. open is true only between a successful start()
// and finish(), so the destructor releases the state on an early return and never a second time.
struct Bz {
    bz_stream s{};
    bool open = false;
    ~Bz() {
        if (open)
            BZ2_bzDecompressEnd(&s);
    }
    bool start() {
        // Zeroed so that the allocator pointers are null and libbz2 uses malloc and free; nothing
        // of the previous stream is carried over.
        s = bz_stream{};
        open = BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK;
        return open;
    }
    void finish() {
        BZ2_bzDecompressEnd(&s);
        open = false;
    }
};

}  // namespace

DecodeResult decode_bzip2(Input& in, Output& out) {
    Bz bz;
    bz_stream& bs = bz.s;
    for (;;) {
        size_t avail = in.fill();
        // Between streams the decoder is closed, so input ending here, an empty file included, is
        // a clean end.
        if (!bz.open) {
            if (avail == 0)
                return {in.error() != 0 ? truncated(ImageForm::Bzip2, in, out) : std::string()};
            if (!bz.start())
                return {"bzip2 decoder could not start"};
        }
        std::span<uint8_t> room = out.space();
        if (room.empty())
            return {};
        bs.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
        bs.avail_in = static_cast<unsigned>(clamp_uint(avail));
        bs.next_out = reinterpret_cast<char*>(room.data());
        bs.avail_out = static_cast<unsigned>(clamp_uint(room.size()));
        int ret = BZ2_bzDecompress(&bs);
        // libbz2 counts avail_in and avail_out down, so the difference is what this call used:
        // 1000 bytes offered and 40 left means 960 consumed.
        size_t used = clamp_uint(avail) - bs.avail_in;
        size_t made = clamp_uint(room.size()) - bs.avail_out;
        in.consume(used);
        // Output goes out before ret is looked at, so bytes decoded in the same call as an error
        // or a stream's end are still handed over.
        if (made > 0 && !out.commit(made))
            return {};
        if (ret == BZ_STREAM_END) {
            bz.finish();
        } else if (ret == BZ_OK) {
            // With no input left libbz2 may still hold decoded bytes, so the loop goes on while
            // calls yield some; a call that yields none means truncation.
            if (avail == 0 && made == 0)
                return {truncated(ImageForm::Bzip2, in, out)};
        } else {
            return {corrupt(ImageForm::Bzip2, bz_message(ret), in, out)};
        }
    }
}

BlockOutcome decode_wrapped_block(const std::vector<uint8_t>& wrapped, BlockSink& sink) {
    using Kind = BlockOutcome::Kind;
    BlockOutcome outcome;
    Bz bz;
    if (!bz.start())
        return {Kind::Failed, "bzip2 decoder could not start"};
    bz_stream& bs = bz.s;
    // Set once: the whole block is in memory and libbz2 advances the pointer itself, so the loop
    // renews only the output side.
    bs.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(wrapped.data()));
    bs.avail_in = static_cast<unsigned>(wrapped.size());
    for (;;) {
        std::span<uint8_t> room = sink.room();
        if (room.empty()) {
            outcome.kind = Kind::Stopped;
            return outcome;
        }
        bs.next_out = reinterpret_cast<char*>(room.data());
        bs.avail_out = static_cast<unsigned>(clamp_uint(room.size()));
        int ret = BZ2_bzDecompress(&bs);
        size_t made = clamp_uint(room.size()) - bs.avail_out;
        if (made > 0) {
            sink.commit(made);
            outcome.produced = true;
        }
        if (ret == BZ_STREAM_END) {
            // The block must end where the next marker was found, not before it.
            if (bs.avail_in != 0) {
                outcome.kind = Kind::Failed;
                outcome.why = bz_message(BZ_DATA_ERROR);
            }
            return outcome;
        }
        if (ret != BZ_OK || (bs.avail_in == 0 && made == 0)) {
            outcome.kind = Kind::Failed;
            outcome.why = bz_message(ret == BZ_OK ? BZ_DATA_ERROR : ret);
            // True only when the input ran out without libbz2 reporting an error.
            outcome.cut_short = ret == BZ_OK;
            return outcome;
        }
    }
}

}  // namespace zqstream::detail
