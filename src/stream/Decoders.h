// The decoders behind the image stream: each reads its form from an input file and writes the image
// bytes into an output that may ask it to stop. Used on the stream's own thread, for the counting
// pass and for a look at the first image bytes. One file per form: Decoders.cpp (raw, gzip, zstd
// and the choice), XzDecoder.cpp, Bzip2Decoder.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stream/ImageStream.h"

namespace zqstream::detail {

// Buffered reads of the compressed file, with the count of bytes taken by the decoder.
class Input {
public:
    explicit Input(std::FILE* file, size_t buffer = 256 * 1024) : m_file(file), m_buffer(buffer) {}
    // Bytes available, reading more when none are left; 0 only at the end of the file or on a
    // read error (error() then says which).
    size_t fill();
    const uint8_t* data() const { return m_buffer.data() + m_pos; }
    size_t available() const { return m_end - m_pos; }
    void consume(size_t n) { m_pos += n; m_consumed += n; }
    bool at_end() { return fill() == 0; }
    uint64_t consumed() const { return m_consumed; }
    int error() const { return m_error; }

private:
    std::FILE* m_file;
    std::vector<uint8_t> m_buffer;
    size_t m_pos = 0;
    size_t m_end = 0;
    uint64_t m_consumed = 0;
    int m_error = 0;
};

// Where a decoder writes image bytes. Called from the decoder's calling thread only.
class Output {
public:
    virtual ~Output() = default;
    // Room for the next bytes; empty when the reader wants no more (the decoder then stops).
    virtual std::span<uint8_t> space() = 0;
    // n bytes of space() now hold image bytes; false when the reader wants no more.
    virtual bool commit(size_t n) = 0;
    uint64_t produced = 0;
};

struct DecodeOptions {
    // Threads of liblzma's multi-threaded decoder; 1: its single-threaded decoder.
    unsigned xz_threads = 1;
    // The multi-threaded xz decoder's memory bound (liblzma's memlimit_threading).
    uint64_t xz_memlimit_threading = kDefaultXzMemlimit;
    // Threaded xz: where each block starts, {image byte, compressed byte}, in order, so that a
    // failure names the compressed byte where the block it stopped in starts (the threaded decoder
    // reads ahead of the block it hands out).
    std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> xz_blocks;
    // Threads decoding bzip2 blocks side by side; 1: libbz2 on the calling thread.
    unsigned bzip2_threads = 1;
};

struct DecodeResult {
    std::string error;       // empty: the stream ended cleanly or the output stopped it
    uint64_t xz_peak_memory = 0;
};

// Decodes input of the given form into out. Raw and sparse pass the file's bytes through.
DecodeResult decode(ImageForm form, Input& in, Output& out, const DecodeOptions& options);

DecodeResult decode_xz(Input& in, Output& out, const DecodeOptions& options);
DecodeResult decode_bzip2(Input& in, Output& out);
DecodeResult decode_bzip2_parallel(Input& in, Output& out, unsigned threads);

// The failure lines every decoder uses: "<form> stream truncated at compressed byte N, image byte
// M", "<form> stream unreadable (why) at ...", "<form> stream corrupt (why) at ...".
std::string truncated(ImageForm form, const Input& in, const Output& out);
std::string corrupt(ImageForm form, const std::string& why, const Input& in, const Output& out);
std::string corrupt_at(ImageForm form, const std::string& why, uint64_t compressed, uint64_t image);

// What the multi-threaded xz decoder will do with a file of several blocks: the threads it gets
// within the memory bound, and the line saying why it decodes on one thread when that is so.
struct XzThreading {
    unsigned threads = 1;
    std::string notice;
    std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> blocks;  // as DecodeOptions::xz_blocks
};
XzThreading plan_xz_threads(std::FILE* file, uint64_t file_size, unsigned threads, uint64_t memlimit);

// Threads for "0: one per core".
unsigned resolve_threads(unsigned threads);

}  // namespace zqstream::detail
