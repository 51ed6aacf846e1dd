// The decoders behind the image stream: each reads its form from an input file and writes the image
// bytes into an output that may ask it to stop. Used on the stream's own thread, for the counting
// pass and for a look at the first image bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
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

// Where a decoder writes image bytes.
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
    unsigned xz_threads = 1;
    uint64_t xz_memlimit_threading = 256ull << 20;
};

struct DecodeResult {
    std::string error;       // empty: the stream ended cleanly or the output stopped it
    uint64_t xz_peak_memory = 0;
};

// Decodes input of the given form into out. Raw and sparse pass the file's bytes through.
DecodeResult decode(ImageForm form, Input& in, Output& out, const DecodeOptions& options);

}  // namespace zqstream::detail
