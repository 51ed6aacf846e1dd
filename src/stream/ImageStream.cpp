#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to walk the frames for a stated size
#include "stream/ImageStream.h"

#include <lzma.h>
#include <zstd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/InputFile.h"
#include "stream/Decoders.h"

namespace zqstream {

const char* form_name(ImageForm form) {
    switch (form) {
    case ImageForm::Raw: return "raw";
    case ImageForm::Sparse: return "Android sparse";
    case ImageForm::Gzip: return "gzip";
    case ImageForm::Xz: return "xz";
    case ImageForm::Zstd: return "zstd";
    case ImageForm::Bzip2: return "bzip2";
    }
    return "unknown";
}

namespace {

constexpr uint8_t kSparseMagic[] = {0x3A, 0xFF, 0x26, 0xED};
constexpr uint8_t kGzipMagic[] = {0x1F, 0x8B, 0x08};
constexpr uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr uint8_t kZipMagic[] = {'P', 'K', 3, 4};
constexpr uint8_t kLz4Magic[] = {0x04, 0x22, 0x4D, 0x18};
constexpr uint8_t kLz4LegacyMagic[] = {0x02, 0x21, 0x4C, 0x18};
constexpr uint8_t kLzipMagic[] = {'L', 'Z', 'I', 'P'};
constexpr uint8_t k7zMagic[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint8_t kRar4Magic[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr uint8_t kRar5Magic[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr uint8_t kCompressMagic[] = {0x1F, 0x9D};
constexpr size_t kSparseHeaderSize = 28;
constexpr size_t kTarMagicOffset = 257;
constexpr size_t kHeadBytes = 512;
// Leading skippable frames passed over before the form is decided; past that many it is zstd.
constexpr unsigned kMaxSkippableFrames = 4096;

template <size_t N>
bool starts_with(std::span<const uint8_t> bytes, const uint8_t (&magic)[N], size_t at = 0) {
    return bytes.size() >= at + N && std::memcmp(bytes.data() + at, magic, N) == 0;
}

bool is_tar(std::span<const uint8_t> head) {
    static constexpr uint8_t ustar[] = {'u', 's', 't', 'a', 'r'};
    return starts_with(head, ustar, kTarMagicOffset);
}

std::optional<ImageForm> compressed_form(std::span<const uint8_t> b) {
    if (starts_with(b, kGzipMagic))
        return ImageForm::Gzip;
    if (starts_with(b, kXzMagic))
        return ImageForm::Xz;
    if (starts_with(b, kZstdMagic))
        return ImageForm::Zstd;
    if (b.size() >= 4 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h' && b[3] >= '1' && b[3] <= '9')
        return ImageForm::Bzip2;
    return std::nullopt;
}

const char* kEmptyImage = "image is empty";
const char* kArchiveAdvice = "archives are not unpacked, give the image file itself";

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// An lzma file of the old format (.lzma), which has no magic: a properties byte (lc, lp, pb) below
// 225, a dictionary of 2^n or 2^n + 2^(n-1) bytes from 4 KiB to 1.5 GiB as the lzma tools write
// it, an uncompressed size that is unknown (all FF) or from 1 byte to 256 GiB, and the range
// coder's first byte, always 0.
bool lzma_alone_header(std::span<const uint8_t> b) {
    if (b.size() < 14 || b[0] >= 225 || b[13] != 0)
        return false;
    const uint32_t dict = le32(b.data() + 1);
    bool plausible = false;
    for (unsigned n = 12; n <= 30 && !plausible; ++n)
        plausible = dict == (1u << n) || dict == (1u << n) + (1u << (n - 1));
    const uint64_t size = le64(b.data() + 5);
    return plausible && (size == UINT64_MAX || (size > 0 && size <= (uint64_t(1) << 38)));
}

// A compressed form the stream does not decode, as the refusal describes it; null for none.
const char* undecoded_form(std::span<const uint8_t> b) {
    if (starts_with(b, kLz4Magic) || starts_with(b, kLz4LegacyMagic))
        return "lz4-compressed";
    if (starts_with(b, kLzipMagic) && b.size() > 4 && b[4] <= 1)
        return "lzip-compressed";
    if (starts_with(b, k7zMagic))
        return "7z-compressed";
    if (starts_with(b, kRar4Magic) || starts_with(b, kRar5Magic))
        return "rar-compressed";
    // The flags byte: the largest code width (9 to 16 bits) and no reserved bit.
    if (starts_with(b, kCompressMagic) && b.size() > 2 && (b[2] & 0x60) == 0 && (b[2] & 0x1F) >= 9 &&
        (b[2] & 0x1F) <= 16)
        return "compressed by Unix compress (.Z)";
    if (lzma_alone_header(b))
        return "lzma-compressed";
    return nullptr;
}

// What the first bytes say: a form, an archive, or a compressed form not decoded.
struct Detection {
    ImageForm form = ImageForm::Raw;
    const char* archive = nullptr;    // "zip", "tar"
    const char* undecoded = nullptr;  // as undecoded_form describes it
};

bool skippable_frame(const uint8_t* p) {
    return (le32(p) & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

// Where the skippable frames at the start end: read(at, out, n) gives up to n bytes from at. The
// walk stops at the file's end, at the first other bytes, or after kMaxSkippableFrames frames.
template <class Read>
uint64_t skippable_frames_end(Read read) {
    uint64_t pos = 0;
    uint8_t header[8];
    for (unsigned i = 0; i < kMaxSkippableFrames && read(pos, header, sizeof header) == sizeof header; ++i) {
        if (!skippable_frame(header))
            break;
        pos += sizeof header + uint64_t(le32(header + 4));
    }
    return pos;
}

// After skippable frames, the frames that follow decide: lz4's frame magic is refused, anything else
// is zstd (whose decoder says what is wrong with it).
Detection after_skippable_frames(std::span<const uint8_t> next) {
    Detection d;
    d.form = ImageForm::Zstd;
    if (starts_with(next, kLz4Magic))
        d.undecoded = "lz4-compressed";
    return d;
}

Detection detect_head(std::span<const uint8_t> head) {
    Detection d;
    if (head.size() >= kSparseHeaderSize && starts_with(head, kSparseMagic)) {
        d.form = ImageForm::Sparse;
    } else if (auto form = compressed_form(head)) {
        d.form = *form;
    } else if (head.size() >= 8 && skippable_frame(head.data())) {
        const uint64_t end = skippable_frames_end([head](uint64_t at, uint8_t* out, size_t n) {
            const size_t got = at < head.size() ? std::min<size_t>(n, head.size() - at) : 0;
            std::memcpy(out, head.data() + at, got);
            return got;
        });
        d = after_skippable_frames(end < head.size() ? head.subspan(end) : std::span<const uint8_t>());
    } else if (starts_with(head, kZipMagic)) {
        d.archive = "zip";
    } else if (is_tar(head)) {
        d.archive = "tar";
    } else {
        d.undecoded = undecoded_form(head);
    }
    return d;
}

// The same for a whole file whose first bytes are head: skippable frames are walked through the
// file, however long they are.
Detection detect_file(int fd, std::span<const uint8_t> head) {
    if (head.size() < 8 || !skippable_frame(head.data()))
        return detect_head(head);
    const auto read = [fd](uint64_t at, uint8_t* out, size_t n) -> size_t {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        return got > 0 ? static_cast<size_t>(got) : 0;
    };
    uint8_t next[8];
    const size_t got = read(skippable_frames_end(read), next, sizeof next);
    return after_skippable_frames(std::span<const uint8_t>(next, got));
}

std::string undecoded_refusal(const char* described, const std::string& command) {
    return std::string("image is ") + described + ", a form " + command +
           " does not decode: decompress it first, or " +
           (command == "VI" ? "compare it as it is with VL" : "write it as it is with WL");
}

Result<ImageForm> form_or_refusal(const Detection& d, const std::string& command) {
    if (d.archive != nullptr)
        return Result<ImageForm>::failure(std::string("image is a ") + d.archive + " archive; " + kArchiveAdvice);
    if (d.undecoded != nullptr)
        return Result<ImageForm>::failure(undecoded_refusal(d.undecoded, command));
    return d.form;
}

// The options with buffers of at least a byte and a queue of at least one.
OpenOptions with_sizes(OpenOptions options) {
    options.buffer_bytes = std::max<size_t>(options.buffer_bytes, 1);
    options.queue_depth = std::max<size_t>(options.queue_depth, 1);
    options.input_bytes = std::max<size_t>(options.input_bytes, 1);
    return options;
}

// Why a path that is no regular file or block device is not opened.
std::string not_regular_file(const std::string& path) {
    struct stat st {};
    const char* kind = "not a regular file";
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode))
            kind = "a pipe or FIFO";
        else if (S_ISCHR(st.st_mode))
            kind = "a character device";
        else if (S_ISSOCK(st.st_mode))
            kind = "a socket";
    }
    return "image " + path + " is " + kind + ": an image must be a regular file (or a block device)";
}

// A buffer of image bytes going from the decoding thread to the reader; returned to a small pool
// when the last holder lets go, so a long stream allocates no more than the first few.
struct BufferPool {
    std::mutex mutex;
    std::vector<std::unique_ptr<std::string>> free;

    static std::shared_ptr<std::string> take(const std::shared_ptr<BufferPool>& pool, size_t size) {
        std::unique_ptr<std::string> buf;
        {
            std::lock_guard lock(pool->mutex);
            if (!pool->free.empty()) {
                buf = std::move(pool->free.back());
                pool->free.pop_back();
            }
        }
        if (!buf)
            buf = std::make_unique<std::string>();
        buf->resize(size);
        return std::shared_ptr<std::string>(buf.release(), [pool](std::string* s) {
            std::lock_guard lock(pool->mutex);
            pool->free.emplace_back(s);
        });
    }
};

// Collects the first bytes of an image and stops.
class HeadOutput : public detail::Output {
public:
    explicit HeadOutput(size_t want) : m_bytes(want) {}
    std::span<uint8_t> space() override { return std::span(m_bytes).subspan(produced); }
    bool commit(size_t n) override {
        produced += n;
        return produced < m_bytes.size();
    }
    std::span<const uint8_t> bytes() const { return std::span(m_bytes).first(produced); }

private:
    std::vector<uint8_t> m_bytes;
};

// Counts image bytes into a scratch buffer and stops once the count passes a limit.
class CountOutput : public detail::Output {
public:
    CountOutput(uint64_t limit, size_t scratch) : m_limit(limit), m_scratch(scratch) {}
    std::span<uint8_t> space() override { return m_scratch; }
    bool commit(size_t n) override {
        produced += n;
        return produced <= m_limit;
    }

private:
    uint64_t m_limit;
    std::vector<uint8_t> m_scratch;
};

// The uncompressed size from the xz index (liblzma reads the stream footers and indexes, a few
// KiB, seeking backwards through the file). Empty with a reason when the index cannot be read.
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
            strm.avail_in = 0;
        } else if (ret == LZMA_STREAM_END) {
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

// "N bytes after the last <unit>".
std::string bytes_after(uint64_t n, const char* unit) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes") + " after the last " + unit;
}

// When an xz file's index cannot be read because bytes follow its last stream: how many. The last
// stream footer (its CRC-32 right, its flags valid) is looked for in the file's last MiB, and the
// file up to it must read as xz streams with their indexes.
std::optional<uint64_t> xz_bytes_after_last_stream(std::FILE* file, uint64_t file_size) {
    constexpr size_t kFooter = 12;
    constexpr uint64_t kWindow = 1 << 20;
    const uint64_t start = file_size > kWindow ? file_size - kWindow : 0;
    std::vector<uint8_t> tail(static_cast<size_t>(file_size - start));
    if (tail.size() < kFooter ||
        ::pread(fileno(file), tail.data(), tail.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(tail.size()))
        return std::nullopt;
    // A stream header (12 bytes) stands before any footer; a footer ending at the file's end is no
    // case of bytes after it. Candidates are found by their last byte, 'Z', searching backwards.
    size_t end = tail.size() - 1;
    while (end >= kFooter && start + end >= 2 * kFooter) {
        const void* z = ::memrchr(tail.data() + kFooter - 1, 'Z', end - (kFooter - 1));
        if (z == nullptr)
            break;
        end = static_cast<size_t>(static_cast<const uint8_t*>(z) - tail.data()) + 1;
        const uint8_t* f = tail.data() + end - kFooter;
        uint64_t blocks = 0;
        if (start + end >= 2 * kFooter && f[10] == 'Y' && f[8] == 0 && f[9] <= 0x0F &&
            lzma_crc32(f + 4, 6, 0) == le32(f) && xz_size(file, start + end, blocks))
            return file_size - (start + end);
        --end;
    }
    return std::nullopt;
}

// The content size of a zstd file made of one frame that states it (skippable frames aside); empty
// for several frames, a frame without a size, or a frame walk that does not reach the file's end.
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
            pos += 8 + uint64_t(le32(buf + 4));
            continue;
        }
        ZSTD_frameHeader fh{};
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
    return pos == file_size && frames == 1 ? result : std::nullopt;
}

}  // namespace

Result<ImageForm> detect_form(std::span<const uint8_t> head, const std::string& command) {
    return form_or_refusal(detect_head(head), command);
}

bool compressed_header(std::span<const uint8_t> bytes) { return compressed_form(bytes).has_value(); }

std::optional<Compression> file_compression(std::FILE* file) {
    uint8_t head[kHeadBytes];
    const ssize_t got = ::pread(fileno(file), head, sizeof head, 0);
    if (got <= 0)
        return std::nullopt;
    const Detection d = detect_file(fileno(file), std::span<const uint8_t>(head, static_cast<size_t>(got)));
    if (d.undecoded != nullptr)
        return Compression{d.undecoded, false};
    if (d.archive != nullptr || d.form == ImageForm::Raw || d.form == ImageForm::Sparse)
        return std::nullopt;
    return Compression{std::string(form_name(d.form)) + "-compressed", true};
}

// The stream: the file, the decoding thread and the queue between it and the reader.
struct ImageSource::Impl {
    std::string path;
    ImageForm form = ImageForm::Raw;
    std::optional<uint64_t> stated;
    uint64_t file_size = 0;
    OpenOptions options;
    InputFile file;

    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<std::string>> queue;  // full buffers, in order
    bool done = false;                               // the thread has queued its last buffer
    std::string error;                               // why it stopped, if it failed
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> xz_peak{0};
    std::thread thread;
    bool started = false;

    // The reader's side.
    std::shared_ptr<std::string> current;
    size_t current_pos = 0;
    uint64_t position = 0;
    bool finished = false;
    std::string final_error;

    ~Impl() {
        {
            // Under the lock, so that a thread about to wait on a full queue sees it.
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

    void start() {
        started = true;
        thread = std::thread([this] { run(); });
    }

    // Fills buffers from the decoder and queues them, waiting while the queue is full.
    class QueueOutput : public detail::Output {
    public:
        explicit QueueOutput(Impl& impl) : m_impl(impl) {}
        std::span<uint8_t> space() override {
            if (m_impl.stop)
                return {};
            if (!m_buf) {
                m_buf = BufferPool::take(m_impl.pool, m_impl.options.buffer_bytes);
                m_used = 0;
            }
            return std::span(reinterpret_cast<uint8_t*>(m_buf->data()), m_buf->size()).subspan(m_used);
        }
        bool commit(size_t n) override {
            produced += n;
            m_used += n;
            if (m_used == m_buf->size())
                return flush();
            return !m_impl.stop;
        }
        bool flush() {
            if (!m_buf || m_used == 0)
                return !m_impl.stop;
            m_buf->resize(m_used);
            std::unique_lock lock(m_impl.mutex);
            m_impl.changed.wait(lock, [&] { return m_impl.stop || m_impl.queue.size() < m_impl.options.queue_depth; });
            if (m_impl.stop)
                return false;
            m_impl.queue.push_back(std::move(m_buf));
            m_impl.changed.notify_all();
            return true;
        }

    private:
        Impl& m_impl;
        std::shared_ptr<std::string> m_buf;
        size_t m_used = 0;
    };

    void run() {
        detail::Input in(file.get(), options.input_bytes);
        QueueOutput out(*this);
        detail::DecodeOptions dopt{options.xz_threads, options.xz_memlimit_threading};
        detail::DecodeResult r = detail::decode(form, in, out, dopt);
        xz_peak = r.xz_peak_memory;
        if (r.error.empty())
            out.flush();
        std::lock_guard lock(mutex);
        done = true;
        error = r.error;
        changed.notify_all();
    }

    // Next buffer from the queue; null at the end (final_error says whether it failed).
    bool refill() {
        if (finished)
            return false;
        if (!started)
            start();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || done; });
        if (queue.empty()) {
            finished = true;
            final_error = error;
            current.reset();
            return false;
        }
        current = std::move(queue.front());
        queue.pop_front();
        current_pos = 0;
        changed.notify_all();
        return true;
    }
};

ImageSource::ImageSource(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ImageSource::ImageSource(ImageSource&&) noexcept = default;
ImageSource& ImageSource::operator=(ImageSource&&) noexcept = default;
ImageSource::~ImageSource() = default;

ImageForm ImageSource::form() const { return m_impl->form; }
std::optional<uint64_t> ImageSource::stated_size() const { return m_impl->stated; }
uint64_t ImageSource::file_size() const { return m_impl->file_size; }
uint64_t ImageSource::position() const { return m_impl->position; }
uint64_t ImageSource::xz_peak_memory() const { return m_impl->xz_peak; }

ImageSource::Chunk ImageSource::next_chunk(size_t max_bytes) {
    Impl& s = *m_impl;
    Chunk chunk;
    if (max_bytes == 0)
        return chunk;
    while (!s.current || s.current_pos == s.current->size()) {
        if (!s.refill()) {
            chunk.error = s.final_error;
            return chunk;
        }
    }
    chunk.data = s.current;
    chunk.offset = s.current_pos;
    chunk.length = std::min(max_bytes, s.current->size() - s.current_pos);
    s.current_pos += chunk.length;
    s.position += chunk.length;
    return chunk;
}

ReadResult ImageSource::read(std::span<uint8_t> out) {
    ReadResult r;
    while (r.bytes < out.size()) {
        Chunk c = next_chunk(out.size() - r.bytes);
        if (!c.data) {
            // An error after some bytes is reported by the next call, with those bytes delivered.
            if (!c.error.empty() && r.bytes == 0)
                r.error = c.error;
            break;
        }
        std::memcpy(out.data() + r.bytes, c.data->data() + c.offset, c.length);
        r.bytes += c.length;
    }
    return r;
}

Result<ImageSource> open_image(const std::string& path, const OpenOptions& options) {
    using R = Result<ImageSource>;
    auto impl = std::make_unique<ImageSource::Impl>();
    impl->path = path;
    impl->options = with_sizes(options);
    impl->file = InputFile(path.c_str());
    if (!impl->file) {
        // The opener refuses any other kind of file with EINVAL.
        if (impl->file.error() == EINVAL)
            return R::failure(not_regular_file(path));
        return R::failure("cannot open image " + path + ": " + std::strerror(impl->file.error()));
    }
    impl->file_size = static_cast<uint64_t>(impl->file.size());
    std::FILE* f = impl->file.get();

    uint8_t head[kHeadBytes];
    size_t n = std::fread(head, 1, sizeof head, f);
    if (n < sizeof head && std::ferror(f))
        return R::failure("cannot read image " + path + ": " + std::strerror(errno));
    Result<ImageForm> form = form_or_refusal(detect_file(fileno(f), std::span(head, n)), options.command);
    if (!form)
        return R::failure(form.error());
    impl->form = *form;
    std::fseek(f, 0, SEEK_SET);

    switch (impl->form) {
    case ImageForm::Raw: impl->stated = impl->file_size; break;
    case ImageForm::Sparse:
        impl->stated = uint64_t(le32(head + 12)) * le32(head + 16);
        break;
    case ImageForm::Xz: {
        uint64_t blocks = 0;
        Result<uint64_t> size = xz_size(f, impl->file_size, blocks);
        if (!size) {
            if (auto after = xz_bytes_after_last_stream(f, impl->file_size))
                return R::failure("xz stream corrupt (" + bytes_after(*after, "stream") + ")");
            return R::failure(size.error());
        }
        impl->stated = *size;
        if (blocks < 2)
            impl->options.xz_threads = 1;
        break;
    }
    case ImageForm::Zstd: impl->stated = zstd_size(f, impl->file_size); break;
    default: break;
    }

    if (impl->form != ImageForm::Raw && impl->form != ImageForm::Sparse) {
        // The first image bytes: a compressed sparse image or archive is refused here.
        detail::Input in(f, impl->options.input_bytes);
        HeadOutput out(kHeadBytes);
        detail::DecodeResult r = detail::decode(impl->form, in, out, {});
        if (!r.error.empty())
            return R::failure(r.error);
        std::span<const uint8_t> inner = out.bytes();
        if (inner.empty())
            return R::failure(kEmptyImage);
        std::string how = std::string(" compressed with ") + form_name(impl->form);
        if (inner.size() >= kSparseHeaderSize && starts_with(inner, kSparseMagic))
            return R::failure("image is an Android sparse image" + how + "; decompress it first");
        if (starts_with(inner, kZipMagic))
            return R::failure("image is a zip archive" + how + "; " + kArchiveAdvice);
        if (is_tar(inner))
            return R::failure("image is a tar archive" + how + "; " + kArchiveAdvice);
        std::fseek(f, 0, SEEK_SET);
    } else if (impl->stated == 0u) {
        return R::failure(kEmptyImage);  // a raw file of 0 bytes, a sparse image of no block
    }
    return ImageSource(std::move(impl));
}

Result<CountResult> count_image_bytes(const std::string& path, uint64_t limit, const OpenOptions& options) {
    const OpenOptions opts = with_sizes(options);
    Result<ImageSource> src = open_image(path, opts);
    if (!src)
        return Result<CountResult>::failure(src.error());
    InputFile file(path.c_str());
    if (!file)
        return Result<CountResult>::failure("cannot open image " + path + ": " + std::strerror(file.error()));
    detail::Input in(file.get(), opts.input_bytes);
    CountOutput out(limit, opts.buffer_bytes);
    detail::DecodeResult r = detail::decode(src->form(), in, out, {});
    if (!r.error.empty())
        return Result<CountResult>::failure(r.error);
    return CountResult{out.produced, out.produced > limit};
}

}  // namespace zqstream
