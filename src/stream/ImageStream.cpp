/*
 * Recognises an image file's form, checks its beginning and hands out its bytes, as they are or
 * decompressed. Opening decodes a compressed file's first bytes on the caller's thread, then
 * rewinds; the first read starts a thread that decodes from the start into pooled buffers. These
 * pass through a bounded queue under one mutex, and a single condition variable wakes both sides:
 * the reader when a buffer or the end arrives, the thread when a place frees or the stream is
 * destroyed. An error is reported after the buffers queued before it. Counting decodes through a
 * second handle and keeps nothing.
 */
#include "stream/ImageStream.h"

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
#include "stream/Forms.h"
#include "stream/StatedSize.h"

namespace zqstream {

namespace {

using namespace detail;

const char* kEmptyImage = "image is empty";

// The options with buffers of at least a byte and a queue of at least one.
OpenOptions with_sizes(OpenOptions options) {
    options.buffer_bytes = std::max<size_t>(options.buffer_bytes, 1);
    // No queue size is below 0, so with a depth of 0 the wait in flush would last until the stream
    // is destroyed.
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
        // A pooled buffer may come back short, since flush trims the last one to its filled bytes.
        buf->resize(size);
        // The deleter holds the pool itself, so a chunk kept after its ImageSource is gone can
        // still return its buffer. It runs on whichever thread drops the last reference, hence the
        // lock.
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
        // With 512 bytes wanted, commits of 300 and 212 return true, then false, and space is then
        // empty.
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
        // Reaching the limit exactly does not stop the count: with a limit of 100, decoding goes
        // on at 100 and stops at 101 or more, which is how a larger image is told apart.
        return produced <= m_limit;
    }

private:
    uint64_t m_limit;
    std::vector<uint8_t> m_scratch;
};

}  // namespace

// The stream: the file, the decoding thread and the queue between it and the reader.
struct ImageSource::Impl {
    std::string path;
    ImageForm form = ImageForm::Raw;
    std::optional<uint64_t> stated;
    uint64_t file_size = 0;
    OpenOptions options;
    detail::DecodeOptions decode_options;
    std::string notice;
    InputFile file;

    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<std::string>> queue;  // full buffers, in order
    bool done = false;                               // the thread has queued its last buffer
    std::string error;                               // why it stopped, if it failed
    // Atomic because the decoding thread also reads it without the mutex, in space and commit.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> xz_peak{0};
    std::thread thread;
    bool started = false;

    // The reader's side.
    std::shared_ptr<std::string> current;
    // Like the rest of the reader's fields, used without the lock: the decoding thread never
    // touches it, and calls on one source must not overlap.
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
        // A stream that was never read has no thread to join. The join comes before the members
        // are destroyed, as the thread uses the file, the queue and the pool.
        if (thread.joinable())
            thread.join();
    }

    void start() {
        started = true;
        // The thread keeps a pointer to this Impl, not to the ImageSource, so the source can be
        // moved while it runs.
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
            // An image of 2 MiB in 1 MiB buffers has sent both from commit, so the closing flush
            // finds no buffer and queues nothing.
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
        detail::DecodeResult r = detail::decode(form, in, out, decode_options);
        xz_peak = r.xz_peak_memory;
        if (r.error.empty())
            out.flush();
        std::lock_guard lock(mutex);
        // Set under the lock after the last push, so done with an empty queue means no buffer can
        // follow.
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
        // The queue is tested rather than done, so buffers left when the thread ended are still
        // handed out.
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
// Stays 0 until decoding has ended, as run stores it after decode returns.
uint64_t ImageSource::xz_peak_memory() const { return m_impl->xz_peak; }
const std::string& ImageSource::notice() const { return m_impl->notice; }

ImageSource::Chunk ImageSource::next_chunk(size_t max_bytes) {
    Impl& s = *m_impl;
    Chunk chunk;
    // Asking for 0 bytes returns at once, without starting the thread; the result looks like the
    // clean end.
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
    // A chunk never spans two buffers: with 100 bytes left and 256 asked for, it gives 100 and the
    // next call moves on.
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
    // One object for the whole program; default arguments read it at each call, so a change
    // affects later opens.
    static OpenOptions options;
    return options;
}

Result<ImageSource> open_image(const std::string& path, const OpenOptions& options) {
    using R = Result<ImageSource>;
    auto impl = std::make_unique<ImageSource::Impl>();
    impl->path = path;
    impl->options = with_sizes(options);
    const unsigned threads = detail::resolve_threads(options.threads);
    impl->decode_options.bzip2_threads = threads;
    impl->decode_options.xz_memlimit_threading = options.xz_memlimit;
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
    // Raw and sparse files get no later rewind, so the decoding thread depends on this one.
    std::fseek(f, 0, SEEK_SET);

    switch (impl->form) {
    case ImageForm::Raw: impl->stated = impl->file_size; break;
    case ImageForm::Sparse:
        // Widened before multiplying: 4096 x 2097152 is 8 GiB, which would wrap to 0 in 32 bits
        // and be refused as empty.
        impl->stated = uint64_t(le32(head + 12)) * le32(head + 16);
        break;
    case ImageForm::Xz: {
        uint64_t blocks = 0;
        Result<uint64_t> size = xz_size(f, impl->file_size, blocks);
        if (!size) {
            // When the size cannot be read, bytes after the last stream are looked for first, to
            // give a more exact message.
            if (auto after = xz_bytes_after_last_stream(f, impl->file_size))
                return R::failure("xz stream corrupt (" + bytes_after(*after, "stream") + ")");
            return R::failure(size.error());
        }
        impl->stated = *size;
        // With one block or one thread there is nothing to share out, and the xz thread settings
        // keep their defaults.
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
        detail::Input in(f, impl->options.input_bytes);
        HeadOutput out(kHeadBytes);
        // Default options do for this trial, which HeadOutput ends after 512 bytes; damage met
        // that early fails the open rather than the first read.
        detail::DecodeResult r = detail::decode(impl->form, in, out, {});
        if (!r.error.empty())
            return R::failure(r.error);
        if (out.bytes().empty())
            return R::failure(kEmptyImage);
        if (std::string refusal = inner_refusal(out.bytes(), impl->form); !refusal.empty())
            return R::failure(refusal);
        // The trial has moved the file position, and the decoding thread must begin at byte 0.
        std::fseek(f, 0, SEEK_SET);
    } else if (impl->stated == 0u) {
        return R::failure(kEmptyImage);  // a raw file of 0 bytes, a sparse image of no block
    }
    return ImageSource(std::move(impl));
}

Result<CountResult> count_image_bytes(const std::string& path, uint64_t limit, const OpenOptions& options) {
    const OpenOptions opts = with_sizes(options);
    // Applies the refusals of open_image and gives the form; src is never read, so its thread does
    // not start.
    Result<ImageSource> src = open_image(path, opts);
    if (!src)
        return Result<CountResult>::failure(src.error());
    InputFile file(path.c_str());
    if (!file)
        return Result<CountResult>::failure("cannot open image " + path + ": " + std::strerror(file.error()));
    detail::Input in(file.get(), opts.input_bytes);
    CountOutput out(limit, opts.buffer_bytes);
    detail::DecodeOptions decode_options;
    decode_options.bzip2_threads = detail::resolve_threads(opts.threads);
    detail::DecodeResult r = detail::decode(src->form(), in, out, decode_options);
    if (!r.error.empty())
        return Result<CountResult>::failure(r.error);
    // Past the limit, bytes is only where counting stopped, not the image's size: a limit of 1000
    // with a 4096-byte scratch buffer may give 4096.
    return CountResult{out.produced, out.produced > limit};
}

}  // namespace zqstream
