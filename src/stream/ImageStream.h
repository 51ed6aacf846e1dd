// The image stream: an image file in one of the forms users have (raw, Android sparse, gzip, xz,
// zstd, bzip2), recognised from its content and read as the bytes of the image it holds. Files
// plainly compressed in a form it does not decode (lz4, lzip, 7z, rar, Unix compress, lzma) are
// refused rather than taken as raw, and so is an image that holds no byte.
// Decompression runs on a thread of its own that fills a bounded queue of buffers, so memory stays
// flat whatever the image's size; xz files of several blocks and bzip2 decode on every core
// besides (liblzma's threaded decoder, bzip2 blocks side by side). Every check a form carries is
// verified (gzip member CRC-32 and length, xz and zstd checksums, bzip2 block and stream CRCs).
// Errors are values: nothing here throws across the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace zqstream {

enum class ImageForm { Raw, Sparse, Gzip, Xz, Zstd, Bzip2 };

// "raw", "Android sparse", "gzip", "xz", "zstd", "bzip2".
const char* form_name(ImageForm form);

// A value or the line that says why there is none.
template <class T>
class Result {
public:
    Result(T value) : m_value(std::move(value)) {}
    static Result failure(std::string message) {
        Result r;
        r.m_error = std::move(message);
        return r;
    }
    explicit operator bool() const { return m_value.has_value(); }
    T& value() { return *m_value; }
    const T& value() const { return *m_value; }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }
    T& operator*() { return *m_value; }
    const std::string& error() const { return m_error; }

private:
    Result() = default;
    std::optional<T> m_value;
    std::string m_error;
};

// The form of a file from its first bytes (at least 512 where the file has them): a refusal (tar,
// zip, a compressed form not decoded) or the form. Anything that is none of the known forms, an ISO
// 9660 image included, is raw. Skippable frames at the start (magic 0x184D2A50 to 0x184D2A5F,
// little-endian, as pzstd writes them; lz4's frame format has them too) are passed over and the
// magic that follows decides: lz4's is refused, anything else is zstd. command names the command in
// the refusal of a compressed form it does not decode ("WI" or "VI").
Result<ImageForm> detect_form(std::span<const uint8_t> head, const std::string& command = "WI");

// How a file is compressed, from its content as open_image reads it (leading skippable frames
// passed over through the file): "zstd-compressed" and decoded for the forms the stream decodes,
// "lz4-compressed" and not decoded for those it refuses; empty for anything else (raw, sparse,
// archives). Reads with pread: the file's position is left as it is.
struct Compression {
    std::string described;
    bool decoded = false;
};
std::optional<Compression> file_compression(std::FILE* file);

// True only for a whole compression header at the start of bytes: gzip 1f 8b 08, xz's six magic
// bytes, zstd's frame magic, or "BZh" and a block-size digit 1 to 9. Random data that merely starts
// like one of them is not enough.
bool compressed_header(std::span<const uint8_t> bytes);

// The memory liblzma's multi-threaded decoder may take unless config.ini's xz_memlimit says
// otherwise: two threads for blocks of xz -9 (192 MiB each).
constexpr uint64_t kDefaultXzMemlimit = 1ull << 30;

struct OpenOptions {
    // The command the image is opened for, named in the refusal of a compressed form the stream does
    // not decode: "WI" (the advice: write it as it is with WL) or "VI" (compare it with VL).
    std::string command = "WI";
    // Threads for the forms that decode on several (xz files of several blocks, bzip2); 0: one per
    // core; 1: on the stream's own thread only.
    unsigned threads = 0;
    // Memory the multi-threaded xz decoder may take; a file whose blocks need more to decode on two
    // threads is decoded on one, and notice() says so.
    uint64_t xz_memlimit = kDefaultXzMemlimit;
    // The image bytes a buffer of the decoding thread holds, and how many full buffers it may queue
    // ahead of the reader (so it decodes at most that far ahead); the bytes of the compressed file
    // a decoder reads at a time.
    size_t buffer_bytes = 1 << 20;
    size_t queue_depth = 8;
    size_t input_bytes = 256 << 10;
};

struct ReadResult {
    size_t bytes = 0;   // bytes placed in the caller's buffer; 0 with no error is the clean end
    std::string error;  // set on a failure; the stream is then finished
};

class ImageSource {
public:
    ImageSource(ImageSource&&) noexcept;
    ImageSource& operator=(ImageSource&&) noexcept;
    ~ImageSource();  // stops the decompressing thread

    ImageForm form() const;
    // The image's size where the file states it: raw from the file's length, sparse from its header
    // (blk_sz x total_blks, the expanded size), xz from its index, zstd from a single frame that
    // states its content size. Empty otherwise (gzip, bzip2, zstd in several frames or from a pipe).
    std::optional<uint64_t> stated_size() const;
    // The file's own length in bytes.
    uint64_t file_size() const;

    // Fills out with the next bytes of the image. For raw and sparse files these are the file's
    // bytes as they are (a sparse image is not expanded here); for the compressed forms the
    // decompressed bytes. A truncated or corrupt stream fails with a line naming the form and how
    // far it got ("...at compressed byte N, image byte M").
    ReadResult read(std::span<uint8_t> out);
    // Image bytes handed out so far.
    uint64_t position() const;
    // Largest memory liblzma's multi-threaded decoder reported using (0 when it did not run).
    uint64_t xz_peak_memory() const;
    // A line for the user about how the image is decoded (an xz file decoded on one thread since
    // its blocks need more memory than allowed); empty when there is nothing to say.
    const std::string& notice() const;

    struct Impl;
    explicit ImageSource(std::unique_ptr<Impl> impl);
    // The next buffer of image bytes without a copy (used by the mapped reader); an empty buffer
    // with an empty error is the clean end. The buffer stays valid while the shared pointer lives.
    struct Chunk {
        std::shared_ptr<const std::string> data;  // null at the end or on an error
        size_t offset = 0;                        // first unread byte within data
        size_t length = 0;
        std::string error;
    };
    Chunk next_chunk(size_t max_bytes);

private:
    std::unique_ptr<Impl> m_impl;
};

// The options open_image and count_image_bytes take unless given others: a program sets them once
// at its start (config.ini's xz_memlimit), before any image is opened.
OpenOptions& default_open_options();

// Opens an image and recognises its form from its content. Refused: a file that cannot be opened
// or is not a regular file or block device (a pipe), an archive (tar, zip, also inside a compressed
// stream), a compressed Android sparse image ("decompress it first"), a compressed form the stream
// does not decode ("image is lz4-compressed, a form WI does not decode: ..."), an image that holds
// no byte, its file empty or its stream expanding to nothing ("image is empty"), and an xz file
// with bytes after its last stream.
Result<ImageSource> open_image(const std::string& path, const OpenOptions& options = default_open_options());

struct CountResult {
    uint64_t bytes = 0;     // image bytes counted (stops just past limit)
    bool past_limit = false;  // the image holds more than limit bytes
};
// Decompresses the image without keeping it and counts its bytes, stopping as soon as the count
// passes limit. For the size guard of a partition when the form states no size. Fails on a
// corrupt or truncated stream as read() does.
Result<CountResult> count_image_bytes(const std::string& path, uint64_t limit,
                                      const OpenOptions& options = default_open_options());

}  // namespace zqstream
