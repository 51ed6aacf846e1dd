#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to walk the frames for a stated size
#include "stream/ImageStream.h"

#include <lzma.h>
#include <zstd.h>

#include <sys/stat.h>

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
constexpr size_t kSparseHeaderSize = 28;
constexpr size_t kTarMagicOffset = 257;
constexpr size_t kHeadBytes = 512;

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

const char* kArchiveAdvice = "archives are not unpacked, give the image file itself";

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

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
    explicit CountOutput(uint64_t limit) : m_limit(limit), m_scratch(1 << 20) {}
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
    if (std::fseek(file, 0, SEEK_SET) != 0)
        error = std::strerror(errno);
    while (error.empty()) {
        if (strm.avail_in == 0) {
            size_t n = std::fread(buf.data(), 1, buf.size(), file);
            if (n == 0 && std::ferror(file)) {
                error = std::strerror(errno);
                break;
            }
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

Result<ImageForm> detect_form(std::span<const uint8_t> head) {
    if (head.size() >= kSparseHeaderSize && starts_with(head, kSparseMagic))
        return ImageForm::Sparse;
    if (auto form = compressed_form(head))
        return *form;
    if (starts_with(head, kZipMagic))
        return Result<ImageForm>::failure(std::string("image is a zip archive; ") + kArchiveAdvice);
    if (is_tar(head))
        return Result<ImageForm>::failure(std::string("image is a tar archive; ") + kArchiveAdvice);
    return ImageForm::Raw;
}

bool compressed_header(std::span<const uint8_t> bytes) { return compressed_form(bytes).has_value(); }

// The stream: the file, the decoding thread and the queue between it and the reader.
struct ImageSource::Impl {
    static constexpr size_t kBufferSize = 1 << 20;
    static constexpr size_t kQueueDepth = 8;

    std::string path;
    ImageForm form = ImageForm::Raw;
    std::optional<uint64_t> stated;
    uint64_t file_size = 0;
    detail::DecodeOptions decode_options;
    std::string notice;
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
                m_buf = BufferPool::take(m_impl.pool, kBufferSize);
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
            m_impl.changed.wait(lock, [&] { return m_impl.stop || m_impl.queue.size() < kQueueDepth; });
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
        detail::Input in(file.get());
        QueueOutput out(*this);
        detail::DecodeResult r = detail::decode(form, in, out, decode_options);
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
const std::string& ImageSource::notice() const { return m_impl->notice; }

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

OpenOptions& default_open_options() {
    static OpenOptions options;
    return options;
}

Result<ImageSource> open_image(const std::string& path, const OpenOptions& options) {
    using R = Result<ImageSource>;
    auto impl = std::make_unique<ImageSource::Impl>();
    impl->path = path;
    const unsigned threads = detail::resolve_threads(options.threads);
    impl->decode_options.bzip2_threads = threads;
    impl->decode_options.xz_memlimit_threading = options.xz_memlimit;
    impl->file = InputFile(path.c_str());
    if (!impl->file)
        return R::failure("cannot open image " + path + ": " + std::strerror(impl->file.error()));
    impl->file_size = static_cast<uint64_t>(impl->file.size());
    std::FILE* f = impl->file.get();

    uint8_t head[kHeadBytes];
    size_t n = std::fread(head, 1, sizeof head, f);
    if (n < sizeof head && std::ferror(f))
        return R::failure("cannot read image " + path + ": " + std::strerror(errno));
    Result<ImageForm> form = detect_form(std::span(head, n));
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
        if (!size)
            return R::failure(size.error());
        impl->stated = *size;
        if (blocks > 1 && threads > 1) {
            detail::XzThreading plan = detail::plan_xz_threads(f, impl->file_size, threads, options.xz_memlimit);
            impl->decode_options.xz_threads = plan.threads;
            impl->decode_options.xz_blocks = plan.blocks;
            impl->notice = plan.notice;
        }
        break;
    }
    case ImageForm::Zstd: impl->stated = zstd_size(f, impl->file_size); break;
    default: break;
    }

    if (impl->form != ImageForm::Raw && impl->form != ImageForm::Sparse) {
        // The first image bytes: a compressed sparse image or archive is refused here.
        detail::Input in(f);
        HeadOutput out(kHeadBytes);
        detail::DecodeResult r = detail::decode(impl->form, in, out, {});
        if (!r.error.empty())
            return R::failure(r.error);
        std::span<const uint8_t> inner = out.bytes();
        std::string how = std::string(" compressed with ") + form_name(impl->form);
        if (inner.size() >= kSparseHeaderSize && starts_with(inner, kSparseMagic))
            return R::failure("image is an Android sparse image" + how + "; decompress it first");
        if (starts_with(inner, kZipMagic))
            return R::failure("image is a zip archive" + how + "; " + kArchiveAdvice);
        if (is_tar(inner))
            return R::failure("image is a tar archive" + how + "; " + kArchiveAdvice);
        std::fseek(f, 0, SEEK_SET);
    }
    return ImageSource(std::move(impl));
}

Result<CountResult> count_image_bytes(const std::string& path, uint64_t limit) {
    Result<ImageSource> src = open_image(path);
    if (!src)
        return Result<CountResult>::failure(src.error());
    InputFile file(path.c_str());
    if (!file)
        return Result<CountResult>::failure("cannot open image " + path + ": " + std::strerror(file.error()));
    detail::Input in(file.get());
    CountOutput out(limit);
    detail::DecodeOptions options;
    options.bzip2_threads = detail::resolve_threads(default_open_options().threads);
    detail::DecodeResult r = detail::decode(src->form(), in, out, options);
    if (!r.error.empty())
        return Result<CountResult>::failure(r.error);
    return CountResult{out.produced, out.produced > limit};
}

}  // namespace zqstream
