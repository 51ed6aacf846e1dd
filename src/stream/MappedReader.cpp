#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/Hex.h"
#include "stream/BlockMap.h"

namespace zqstream {

namespace {

// Computes each range's checksum from the pieces handed to it, in order, and keeps the first range
// that does not match. Threaded, the ranges are spread over a few workers by their amount of data:
// each range goes whole to the worker with the fewest bytes still to hash (a range's pieces stay in
// order on one worker), since SHA-256 without hardware support is slower than the decompressors;
// otherwise the pieces are hashed on the caller's thread.
class RangeHasher {
public:
    RangeHasher(const BlockMap& map, bool threaded) : m_map(map) {
        m_md = map.checksum == ChecksumKind::Sha256 ? EVP_sha256() : EVP_sha1();
        unsigned n = threaded ? std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers) : 0;
        m_workers.reserve(std::max(n, 1u));
        for (unsigned i = 0; i < std::max(n, 1u); ++i)
            m_workers.push_back(std::make_unique<Worker>());
        for (unsigned i = 0; i < n; ++i)
            m_workers[i]->thread = std::thread([this, i] { work(*m_workers[i]); });
    }
    ~RangeHasher() {
        for (auto& w : m_workers) {
            {
                std::lock_guard lock(w->mutex);
                w->stop = true;
            }
            w->changed.notify_all();
            if (w->thread.joinable())
                w->thread.join();
        }
    }

    // Piece of range number `range`; `last` closes the range.
    void add(std::shared_ptr<const std::string> keep, const uint8_t* data, size_t n, size_t range, bool last) {
        Job job{std::move(keep), data, n, range, last};
        if (!m_open_range || *m_open_range != range) {
            m_open_range = range;
            m_open_worker = least_loaded();
            const BlockRange& r = m_map.ranges[range];
            m_workers[m_open_worker]->assigned += m_map.range_end(r) - m_map.range_offset(r);
        }
        Worker& w = *m_workers[m_open_worker];
        if (!w.thread.joinable()) {
            process(w, job);
            return;
        }
        std::unique_lock lock(w.mutex);
        w.changed.wait(lock, [&] { return w.jobs.size() < kDepth; });
        w.jobs.push_back(std::move(job));
        w.changed.notify_all();
    }

    // Waits until every piece handed over is hashed.
    void drain() {
        for (auto& w : m_workers) {
            std::unique_lock lock(w->mutex);
            w->changed.wait(lock, [&] { return w->jobs.empty() && !w->busy; });
        }
    }

    std::optional<RangeMismatch> mismatch() {
        std::lock_guard lock(m_result);
        return m_mismatch;
    }

private:
    // The worker with the fewest bytes assigned and not yet hashed.
    size_t least_loaded() const {
        size_t best = 0;
        uint64_t best_load = UINT64_MAX;
        for (size_t i = 0; i < m_workers.size(); ++i) {
            const uint64_t load = m_workers[i]->assigned - m_workers[i]->hashed.load();
            if (load < best_load) {
                best = i;
                best_load = load;
            }
        }
        return best;
    }

    static constexpr size_t kDepth = 8;
    static constexpr unsigned kMaxWorkers = 4;
    struct Job {
        std::shared_ptr<const std::string> keep;
        const uint8_t* data;
        size_t n;
        size_t range;
        bool last;
    };
    struct Worker {
        Worker() : ctx(EVP_MD_CTX_new()) {}
        ~Worker() { EVP_MD_CTX_free(ctx); }
        EVP_MD_CTX* ctx;
        uint64_t assigned = 0;              // bytes of the ranges given to it (the adding thread's)
        std::atomic<uint64_t> hashed{0};    // of them hashed
        size_t range = 0;
        bool open = false;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Job> jobs;
        bool busy = false;
        bool stop = false;
        std::thread thread;
    };

    void work(Worker& w) {
        std::unique_lock lock(w.mutex);
        for (;;) {
            w.changed.wait(lock, [&] { return w.stop || !w.jobs.empty(); });
            if (w.jobs.empty())
                return;
            Job job = std::move(w.jobs.front());
            w.jobs.pop_front();
            w.busy = true;
            w.changed.notify_all();
            lock.unlock();
            process(w, job);
            job.keep.reset();
            lock.lock();
            w.busy = false;
            w.changed.notify_all();
        }
    }

    void process(Worker& w, const Job& job) {
        if (job.range != w.range || !w.open) {
            EVP_DigestInit_ex(w.ctx, m_md, nullptr);
            w.range = job.range;
            w.open = true;
        }
        EVP_DigestUpdate(w.ctx, job.data, job.n);
        w.hashed += job.n;
        if (!job.last)
            return;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(w.ctx, out, &len);
        w.open = false;
        const BlockRange& r = m_map.ranges[job.range];
        if (hex_lower(out, len) != r.digest) {
            std::lock_guard lock(m_result);
            // Workers finish ranges out of order: keep the first range of the map that failed.
            if (!m_mismatch || r.first_block < m_mismatch->first_block)
                m_mismatch = RangeMismatch{r.first_block, r.last_block, m_map.range_offset(r)};
        }
    }

    const BlockMap& m_map;
    const EVP_MD* m_md;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::optional<size_t> m_open_range;  // the range being handed out, and its worker
    size_t m_open_worker = 0;
    std::mutex m_result;
    std::optional<RangeMismatch> m_mismatch;
};

const char* checksum_name(ChecksumKind k) { return k == ChecksumKind::Sha1 ? "sha1" : "sha256"; }

}  // namespace

struct MappedReader::Impl {
    Impl(ImageSource& s, const BlockMap* m, size_t piece) : source(s), map(m), max_piece(piece) {}
    ImageSource& source;
    const BlockMap* map;
    size_t max_piece;
    std::unique_ptr<RangeHasher> hasher;
    uint64_t pos = 0;    // image bytes taken from the stream
    size_t range = 0;    // next range of the map to hand out
    bool ended = false;  // End or a failure was returned
    RunResult last;      // what every call returns once ended
    std::shared_ptr<const std::string> hold;  // keeps the last Data run's bytes valid

    RunResult fail(std::string error, std::optional<RangeMismatch> mismatch = std::nullopt) {
        ended = true;
        last = RunResult{};
        last.error = std::move(error);
        last.mismatch = mismatch;
        return last;
    }

    std::optional<RunResult> checksum_failure() {
        if (!hasher)
            return std::nullopt;
        std::optional<RangeMismatch> m = hasher->mismatch();
        if (!m)
            return std::nullopt;
        return fail("range of blocks " + std::to_string(m->first_block) + "-" + std::to_string(m->last_block) +
                        " (from image byte " + std::to_string(m->offset) + ") does not match its " +
                        checksum_name(map->checksum) + " checksum in the block map",
                    m);
    }

    RunResult short_stream(const std::string& error) {
        if (!error.empty())
            return fail(error);
        return fail("image stream ends at byte " + std::to_string(pos) + ", short of the block map's ImageSize " +
                    std::to_string(map->image_size));
    }

    // Takes the stream up to target without handing the bytes out.
    RunResult skip_to(uint64_t target) {
        uint64_t start = pos;
        while (pos < target) {
            ImageSource::Chunk c = source.next_chunk(static_cast<size_t>(std::min<uint64_t>(target - pos, 1 << 20)));
            if (!c.data)
                return short_stream(c.error);
            pos += c.length;
        }
        RunResult r;
        r.run = Run{Run::Kind::Skip, start, target - start, {}};
        return r;
    }

    RunResult data(const ImageSource::Chunk& c) {
        hold = c.data;
        RunResult r;
        r.run = Run{Run::Kind::Data, pos, c.length,
                    std::span(reinterpret_cast<const uint8_t*>(c.data->data()) + c.offset, c.length)};
        pos += c.length;
        return r;
    }

    RunResult finish() {
        if (hasher)
            hasher->drain();
        if (auto f = checksum_failure())
            return *f;
        ended = true;
        last = RunResult{};
        return last;
    }

    RunResult next() {
        if (ended)
            return last;
        hold.reset();
        if (auto f = checksum_failure())
            return *f;
        if (map == nullptr) {
            ImageSource::Chunk c = source.next_chunk(max_piece);
            if (!c.data)
                return c.error.empty() ? finish() : fail(c.error);
            return data(c);
        }
        if (range < map->ranges.size()) {
            const BlockRange& r = map->ranges[range];
            uint64_t start = map->range_offset(r), end = map->range_end(r);
            if (pos < start)
                return skip_to(start);
            ImageSource::Chunk c = source.next_chunk(static_cast<size_t>(std::min<uint64_t>(max_piece, end - pos)));
            if (!c.data)
                return short_stream(c.error);
            bool closes = pos + c.length == end;
            if (hasher)
                hasher->add(c.data, reinterpret_cast<const uint8_t*>(c.data->data()) + c.offset, c.length, range,
                            closes);
            RunResult result = data(c);
            if (closes)
                ++range;
            return result;
        }
        if (pos < map->image_size)
            return skip_to(map->image_size);
        // The stream must end exactly at ImageSize.
        ImageSource::Chunk c = source.next_chunk(1);
        if (c.data)
            return fail("image stream goes on past the block map's ImageSize " + std::to_string(map->image_size));
        if (!c.error.empty())
            return fail(c.error);
        return finish();
    }
};

MappedReader::MappedReader(ImageSource& source, const BlockMap* map, size_t max_piece, bool threaded_checksums)
    : m_impl(std::make_unique<Impl>(source, map, max_piece == 0 ? 1 : max_piece)) {
    if (map != nullptr && map->ranges_checked())
        m_impl->hasher = std::make_unique<RangeHasher>(*map, threaded_checksums);
}

MappedReader::~MappedReader() = default;

RunResult MappedReader::next() { return m_impl->next(); }

}  // namespace zqstream
