// bzip2 on several threads. A bzip2 stream is a header ("BZh" and the block-size digit), blocks that
// each start with a 48-bit magic at a bit (not byte) boundary and carry their own CRC, and an end
// marker (another 48-bit magic) with the stream's combined CRC. The calling thread reads the file,
// finds the magics, and hands each block, wrapped as a stream of its own, to a worker that decodes it
// with libbz2 (which checks the block's CRC); the blocks' bytes are handed out in order, and each
// stream's combined CRC is checked against its blocks' CRCs.
//
// A magic can also occur by chance inside a block's data (about once in 2^48 bits). Candidates are
// checked against the fields that follow a real magic (the ones libbz2 itself refuses), and a block
// that fails to decode is tried again joined with the next ones before it is called corrupt.
#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "stream/Bzip2Block.h"
#include "stream/Decoders.h"

namespace zqstream::detail {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
constexpr uint64_t kMask48 = 0xFFFFFFFFFFFF;
constexpr size_t kPiece = 1 << 20;       // a worker's output buffer
constexpr size_t kAhead = 4 << 20;       // output a block not yet handed out may hold
constexpr size_t kScanChunk = 1 << 20;   // compressed bytes read and scanned at a time

// The largest a block can be compressed: every one of its at most level x 100000 symbols in a code
// of 20 bits, and its tables.
uint64_t max_block_bits(int level) { return uint64_t(level) * 100000 * 20 + (64 << 13); }

uint32_t rotate_in(uint32_t combined, uint32_t block_crc) { return ((combined << 1) | (combined >> 31)) ^ block_crc; }

// The compressed bytes from the first one still needed, read as the scan asks; always followed by
// eight zero bytes so that a 64-bit load at any byte stays inside.
class Window {
public:
    explicit Window(Input& in) : m_in(in), m_buf(8, 0) {}

    // Bytes available from byte `from` on, reading until n of them are there or the file ends.
    size_t ensure(uint64_t from, size_t n) {
        while (end() < from + n && !m_eof) {
            size_t avail = m_in.fill();
            if (avail == 0) {
                m_eof = true;
                break;
            }
            size_t len = m_buf.size() - 8;
            m_buf.resize(len + avail + 8, 0);
            std::memcpy(m_buf.data() + len, m_in.data(), avail);
            std::memset(m_buf.data() + len + avail, 0, 8);
            m_in.consume(avail);
        }
        return from >= end() ? 0 : static_cast<size_t>(end() - from);
    }
    // The byte at file offset `byte` (kept, or among the eight zeros after the end).
    const uint8_t* at(uint64_t byte) const { return m_buf.data() + (byte - m_base); }
    uint64_t end() const { return m_base + m_buf.size() - 8; }
    // The file ended (cleanly, or failed() says not).
    bool eof() const { return m_eof; }
    bool failed() const { return m_in.error() != 0; }
    // Forgets the bytes before `byte`.
    void drop_before(uint64_t byte) {
        size_t n = static_cast<size_t>(std::min(byte, end()) - m_base);
        if (n < (1 << 20) && n * 2 < m_buf.size())
            return;
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(n));
        m_base += n;
    }
    // n bits (at most 57) from bit `bit` on, most significant first; zeros past the end.
    uint64_t bits(uint64_t bit, unsigned n) const {
        const uint8_t* p = at(bit / 8);
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w = w << 8 | p[i];
        return (w << (bit % 8)) >> (64 - n);
    }

private:
    Input& m_in;
    std::vector<uint8_t> m_buf;
    uint64_t m_base = 0;
    bool m_eof = false;
};

// Bits appended most significant first.
class BitWriter {
public:
    void put(uint64_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if (m_bits % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes.back() |= uint8_t(0x80 >> (m_bits % 8));
            ++m_bits;
        }
    }
    // n bits from bit `from` of the bytes at src on.
    void copy(const uint8_t* src, uint64_t from, uint64_t n) {
        if (m_bits % 8 == 0) {
            // Whole bytes, each made of two source bytes.
            const unsigned shift = from % 8;
            const uint8_t* p = src + from / 8;
            const uint64_t whole = n / 8;
            size_t at = m_bytes.size();
            m_bytes.resize(at + whole);
            for (uint64_t i = 0; i < whole; ++i)
                m_bytes[at + i] = shift == 0 ? p[i] : uint8_t(p[i] << shift | p[i + 1] >> (8 - shift));
            m_bits += whole * 8;
            from += whole * 8;
            n -= whole * 8;
        }
        for (; n > 0; ++from, --n)
            put((src[from / 8] >> (7 - from % 8)) & 1, 1);
    }
    void pad() { m_bits = (m_bits + 7) / 8 * 8; }
    std::vector<uint8_t> take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_bits = 0;
};

// A block on its way through a worker.
struct Job {
    std::vector<uint8_t> wrapped;  // the block as a stream of its own
    uint64_t bits = 0;             // the block's own bits within wrapped, from bit 32 on
    uint32_t crc = 0;              // the CRC its header states
    int level = 9;
    uint64_t start_byte = 0;       // compressed byte holding the block's magic
    bool open_ended = false;       // the file ended inside it

    // Filled by the worker, under the pool's lock.
    std::deque<std::vector<uint8_t>> pieces;
    size_t pending = 0;  // bytes in pieces
    bool done = false;
    bool cancelled = false;
    BlockOutcome outcome;
};

// A block as a stream of its own: the stream header, the block's bits (parts: {bytes, first bit,
// bits}, one after the other), the end marker with the block's CRC as the combined CRC (that of a
// stream of one block).
std::vector<uint8_t> wrap(int level, const std::vector<std::tuple<const uint8_t*, uint64_t, uint64_t>>& parts,
                          uint32_t crc) {
    BitWriter w;
    w.put(uint64_t('B') << 24 | uint64_t('Z') << 16 | uint64_t('h') << 8 | uint64_t('0' + level), 32);
    for (auto [src, from, n] : parts)
        w.copy(src, from, n);
    w.put(kEndMagic, 48);
    w.put(crc, 32);
    w.pad();
    return w.take();
}

// What the scan found, in the file's order.
struct Item {
    enum class Kind { Block, StreamEnd, Truncated, Corrupt, End } kind = Kind::End;
    std::shared_ptr<Job> job;  // Block
    uint32_t crc = 0;          // StreamEnd: the combined CRC it states
    uint64_t byte = 0;         // StreamEnd, Corrupt: where in the compressed file
    std::string why;           // Corrupt
};

// Finds the streams, blocks and end markers of the file.
class Scanner {
public:
    explicit Scanner(Input& in) : m_win(in) {
        for (unsigned s = 0; s < 8; ++s) {
            m_table[(kBlockMagic >> (32 + s)) & 0xFF] |= uint16_t(1u << s);
            m_table[(kEndMagic >> (32 + s)) & 0xFF] |= uint16_t(1u << (8 + s));
        }
    }

    bool finished() const { return m_state == State::Done; }

    // Appends the next items (one or a few) to items.
    void next(std::deque<Item>& items) {
        for (;;) {
            switch (m_state) {
            case State::Done: return;
            case State::Header:
                if (header(items))
                    return;
                break;
            case State::Blocks: block(items); return;
            }
        }
    }

private:
    enum class State { Header, Blocks, Done };

    void fail(std::deque<Item>& items, Item::Kind kind, uint64_t byte = 0, std::string why = {}) {
        Item item;
        item.kind = kind;
        item.byte = byte;
        item.why = std::move(why);
        items.push_back(std::move(item));
        m_state = State::Done;
    }

    // A stream header at m_byte, or the clean end of the file. True when items were added.
    bool header(std::deque<Item>& items) {
        size_t have = m_win.ensure(m_byte, 10);
        if (have == 0 && m_streams > 0) {
            fail(items, m_win.failed() ? Item::Kind::Truncated : Item::Kind::End);
            return true;
        }
        const uint8_t* p = m_win.at(m_byte);
        if (have < 4 || p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' || p[3] < '1' || p[3] > '9') {
            if (have < 4 && std::memcmp(p, "BZh", std::min<size_t>(have, 3)) == 0)
                fail(items, Item::Kind::Truncated);
            else
                fail(items, Item::Kind::Corrupt, m_byte, bz_message(BZ_DATA_ERROR_MAGIC));
            return true;
        }
        ++m_streams;
        m_level = p[3] - '0';
        m_stream_crc = 0;
        const uint64_t first = m_byte * 8 + 32;
        if (have < 10) {
            fail(items, Item::Kind::Truncated);
            return true;
        }
        const uint64_t magic = m_win.bits(first, 48);
        if (magic == kEndMagic) {
            end_of_stream(items, first);
            return true;
        }
        if (magic != kBlockMagic) {
            fail(items, Item::Kind::Corrupt, m_byte + 4, bz_message(BZ_DATA_ERROR));
            return true;
        }
        m_block = first;
        m_state = State::Blocks;
        return false;
    }

    // The block starting at m_block: up to the next real magic.
    void block(std::deque<Item>& items) {
        const uint64_t limit = m_block + max_block_bits(m_level);
        uint64_t from = m_block + 48;
        for (;;) {
            auto found = find_magic(from, limit);
            if (!found) {
                // The file ends (or the block would be longer than any block can be).
                const bool at_end = m_win.eof() && m_win.end() * 8 < limit;
                const uint64_t stop = at_end ? m_win.end() * 8 : limit;
                items.push_back(block_item(stop, at_end));
                if (at_end)
                    fail(items, Item::Kind::Truncated);
                else
                    fail(items, Item::Kind::Corrupt, stop / 8, "no block end where one must be");
                return;
            }
            const uint64_t at = found->first;
            if (found->second) {
                if (!plausible_block(at)) {
                    from = at + 1;
                    continue;
                }
                items.push_back(block_item(at, false));
                m_stream_crc = rotate_in(m_stream_crc, static_cast<uint32_t>(m_win.bits(m_block + 48, 32)));
                m_block = at;
                m_win.drop_before(at / 8);
                return;
            }
            // An end marker: real when the file ends after it or another stream starts; real too
            // when it is followed by something else but states the CRC of the blocks before it.
            const uint64_t after = (at + 80 + 7) / 8;
            size_t have = m_win.ensure(after, 4);
            const uint8_t* p = m_win.at(after);
            const bool next_ok = have == 0 || (have >= 4 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' &&
                                               p[3] >= '1' && p[3] <= '9');
            const uint32_t stated = static_cast<uint32_t>(m_win.bits(at + 48, 32));
            const uint32_t last_crc = static_cast<uint32_t>(m_win.bits(m_block + 48, 32));
            if (!next_ok && rotate_in(m_stream_crc, last_crc) != stated) {
                from = at + 1;
                continue;
            }
            items.push_back(block_item(at, false));
            end_of_stream(items, at);
            m_win.drop_before(after);
            return;
        }
    }

    void end_of_stream(std::deque<Item>& items, uint64_t at) {
        Item end;
        end.kind = Item::Kind::StreamEnd;
        end.crc = static_cast<uint32_t>(m_win.bits(at + 48, 32));
        end.byte = at / 8;
        items.push_back(std::move(end));
        m_byte = (at + 80 + 7) / 8;
        m_state = State::Header;
    }

    Item block_item(uint64_t end, bool open_ended) {
        auto job = std::make_shared<Job>();
        job->level = m_level;
        job->crc = static_cast<uint32_t>(m_win.bits(m_block + 48, 32));
        job->start_byte = m_block / 8;
        job->open_ended = open_ended;
        job->bits = end - m_block;
        job->wrapped = wrap(m_level, {{m_win.at(m_block / 8), m_block % 8, job->bits}}, job->crc);
        Item item;
        item.kind = Item::Kind::Block;
        item.job = std::move(job);
        return item;
    }

    // The fields after a block magic that libbz2 checks: the original pointer within the block,
    // some bytes in use, two to six Huffman tables, at least one selector.
    bool plausible_block(uint64_t at) {
        if (m_win.ensure(at / 8, 64) < 64)
            return true;  // near the end: the decoder decides
        uint64_t bit = at + 48 + 32 + 1;
        const uint64_t orig_ptr = m_win.bits(bit, 24);
        bit += 24;
        if (orig_ptr > 10 + 100000 * uint64_t(m_level))
            return false;
        const uint64_t groups = m_win.bits(bit, 16);
        bit += 16;
        unsigned in_use = 0;
        for (unsigned i = 0; i < 16; ++i)
            if (groups & (0x8000u >> i)) {
                in_use += static_cast<unsigned>(__builtin_popcountll(m_win.bits(bit, 16)));
                bit += 16;
            }
        const uint64_t tables = m_win.bits(bit, 3);
        const uint64_t selectors = m_win.bits(bit + 3, 15);
        return in_use > 0 && tables >= 2 && tables <= 6 && selectors >= 1;
    }

    // The first block or end magic at a bit from `from` on and before `limit` (true: a block's).
    std::optional<std::pair<uint64_t, bool>> find_magic(uint64_t from, uint64_t limit) {
        uint64_t byte = from / 8;
        for (;;) {
            size_t have = m_win.ensure(byte, kScanChunk + 8);
            if (have == 0)
                return std::nullopt;
            const uint64_t end_bits = m_win.end() * 8;
            const size_t n = std::min(have, kScanChunk);
            const uint8_t* p = m_win.at(byte);
            for (size_t i = 0; i < n; ++i) {
                const uint16_t hit = m_table[p[i + 1]];
                if (hit == 0)
                    continue;
                uint64_t w = 0;
                for (int k = 0; k < 8; ++k)
                    w = w << 8 | p[i + k];
                for (unsigned s = 0; s < 8; ++s) {
                    if (!(hit & (0x101u << s)))
                        continue;
                    const uint64_t at = (byte + i) * 8 + s;
                    if (at >= limit)
                        return std::nullopt;
                    if (at < from || at + 48 > end_bits)
                        continue;
                    const uint64_t v = (w >> (16 - s)) & kMask48;
                    if ((hit & (1u << s)) && v == kBlockMagic)
                        return std::make_pair(at, true);
                    if ((hit & (0x100u << s)) && v == kEndMagic)
                        return std::make_pair(at, false);
                }
            }
            byte += n;
            if (byte * 8 >= limit)
                return std::nullopt;
        }
    }

    Window m_win;
    uint16_t m_table[256] = {};
    State m_state = State::Header;
    uint64_t m_byte = 0;    // Header: where the next stream starts
    uint64_t m_block = 0;   // Blocks: the bit of the current block's magic
    int m_level = 9;
    unsigned m_streams = 0;
    uint32_t m_stream_crc = 0;  // of the blocks found so far in the stream
};

// The workers, each decoding one block at a time into pieces of its job.
class Workers {
public:
    explicit Workers(unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex);
            m_stop = true;
        }
        changed.notify_all();
        for (auto& t : m_threads)
            t.join();
    }

    void submit(std::shared_ptr<Job> job) {
        std::lock_guard lock(mutex);
        m_todo.push_back(std::move(job));
        changed.notify_all();
    }
    // The job whose bytes are handed out now: its worker never waits for room.
    void set_head(const Job* job) {
        std::lock_guard lock(mutex);
        m_head = job;
        changed.notify_all();
    }
    void cancel(Job& job) {
        std::lock_guard lock(mutex);
        job.cancelled = true;
        changed.notify_all();
    }
    void recycle(std::vector<uint8_t> piece) {
        std::lock_guard lock(mutex);
        if (m_spare.size() < 16)
            m_spare.push_back(std::move(piece));
    }

    std::mutex mutex;
    std::condition_variable changed;

private:
    class Sink : public BlockSink {
    public:
        Sink(Workers& w, Job& job) : m_w(w), m_job(job) {}
        std::span<uint8_t> room() override {
            if (m_piece.empty()) {
                std::unique_lock lock(m_w.mutex);
                m_w.changed.wait(lock, [&] {
                    return m_w.m_stop || m_job.cancelled || m_job.pending < kAhead || m_w.m_head == &m_job;
                });
                if (m_w.m_stop || m_job.cancelled)
                    return {};
                if (!m_w.m_spare.empty()) {
                    m_piece = std::move(m_w.m_spare.back());
                    m_w.m_spare.pop_back();
                }
                m_piece.resize(kPiece);
                m_used = 0;
            }
            return std::span(m_piece).subspan(m_used);
        }
        void commit(size_t n) override {
            m_used += n;
            if (m_used == m_piece.size())
                flush();
        }
        void flush() {
            if (m_used == 0)
                return;
            m_piece.resize(m_used);
            std::lock_guard lock(m_w.mutex);
            m_job.pending += m_used;
            m_job.pieces.push_back(std::move(m_piece));
            m_piece.clear();
            m_used = 0;
            m_w.changed.notify_all();
        }

    private:
        Workers& m_w;
        Job& m_job;
        std::vector<uint8_t> m_piece;
        size_t m_used = 0;
    };

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return m_stop || !m_todo.empty(); });
            if (m_stop)
                return;
            std::shared_ptr<Job> job = std::move(m_todo.front());
            m_todo.pop_front();
            lock.unlock();
            Sink sink(*this, *job);
            BlockOutcome outcome = decode_wrapped_block(job->wrapped, sink);
            sink.flush();
            lock.lock();
            job->outcome = std::move(outcome);
            job->done = true;
            changed.notify_all();
        }
    }

    std::vector<std::thread> m_threads;
    std::deque<std::shared_ptr<Job>> m_todo;
    std::vector<std::vector<uint8_t>> m_spare;
    const Job* m_head = nullptr;
    bool m_stop = false;
};

// Straight into the output: a block joined again after a false magic, decoded on this thread.
class OutputSink : public BlockSink {
public:
    explicit OutputSink(Output& out) : m_out(out) {}
    std::span<uint8_t> room() override { return m_stopped ? std::span<uint8_t>() : m_out.space(); }
    void commit(size_t n) override { m_stopped = !m_out.commit(n); }
    bool stopped() const { return m_stopped; }

private:
    Output& m_out;
    bool m_stopped = false;
};

class Decoder {
public:
    Decoder(Input& in, Output& out, unsigned threads)
        : m_in(in), m_out(out), m_scan(in), m_depth(threads + 2), m_workers(threads) {}

    DecodeResult run() {
        for (;;) {
            feed();
            if (m_items.empty())
                return {truncated(ImageForm::Bzip2, m_in, m_out)};
            Item& item = m_items.front();
            switch (item.kind) {
            case Item::Kind::Block: {
                // A copy: joining blocks erases items after this one.
                std::optional<DecodeResult> r = hand_out(std::shared_ptr<Job>(item.job));
                if (r)
                    return *r;
                break;
            }
            case Item::Kind::StreamEnd:
                if (item.crc != m_combined)
                    return {corrupt_at(ImageForm::Bzip2, "stream CRC does not match its blocks' CRCs", item.byte,
                                       m_out.produced)};
                m_combined = 0;
                break;
            case Item::Kind::Truncated: return {truncated(ImageForm::Bzip2, m_in, m_out)};
            case Item::Kind::Corrupt: return {corrupt_at(ImageForm::Bzip2, item.why, item.byte, m_out.produced)};
            case Item::Kind::End: return {};
            }
            m_items.pop_front();
        }
    }

private:
    // Scans ahead until enough blocks are on their way to the workers.
    void feed() {
        while (!m_scan.finished() && (m_items.empty() || m_in_flight < m_depth)) {
            size_t before = m_items.size();
            m_scan.next(m_items);
            for (size_t i = before; i < m_items.size(); ++i)
                if (m_items[i].kind == Item::Kind::Block) {
                    m_workers.submit(m_items[i].job);
                    ++m_in_flight;
                }
        }
    }

    // The front block's bytes as its worker makes them. Empty when the block is done and the next
    // item may follow; else the result to return.
    std::optional<DecodeResult> hand_out(std::shared_ptr<Job> job) {
        const uint64_t image_start = m_out.produced;
        m_workers.set_head(job.get());
        bool handed = false;
        for (;;) {
            std::vector<uint8_t> piece;
            {
                std::unique_lock lock(m_workers.mutex);
                m_workers.changed.wait(lock, [&] { return !job->pieces.empty() || job->done; });
                if (job->pieces.empty())
                    break;
                piece = std::move(job->pieces.front());
                job->pieces.pop_front();
                job->pending -= piece.size();
                m_workers.changed.notify_all();
            }
            handed = true;
            if (!put(piece))
                return DecodeResult{};
            m_workers.recycle(std::move(piece));
            feed();
        }
        --m_in_flight;
        const BlockOutcome& outcome = job->outcome;
        if (outcome.kind == BlockOutcome::Kind::Done) {
            m_combined = rotate_in(m_combined, job->crc);
            return std::nullopt;
        }
        if (!handed) {
            // Perhaps a magic inside the block's data cut it short: join it with the next blocks.
            DecodeResult result;
            switch (join(job, image_start, result)) {
            case Joined::Yes: return std::nullopt;
            case Joined::Stop: return result;
            case Joined::No: break;
            }
        }
        if (job->open_ended)
            return DecodeResult{truncated(ImageForm::Bzip2, m_in, m_out)};
        return DecodeResult{corrupt_at(ImageForm::Bzip2, outcome.why, job->start_byte, image_start)};
    }

    bool put(const std::vector<uint8_t>& piece) {
        size_t done = 0;
        while (done < piece.size()) {
            std::span<uint8_t> room = m_out.space();
            if (room.empty())
                return false;
            size_t n = std::min(room.size(), piece.size() - done);
            std::memcpy(room.data(), piece.data() + done, n);
            done += n;
            if (!m_out.commit(n))
                return false;
        }
        return true;
    }

    enum class Joined { No, Yes, Stop };

    // The failed front block joined with 1, 2, ... of the blocks after it in its stream, while the
    // whole could still be one block. Yes: the joined block was handed out and the blocks it took
    // in are gone; Stop: result says how the stream ends.
    Joined join(const std::shared_ptr<Job>& job, uint64_t image_start, DecodeResult& result) {
        const uint64_t limit = max_block_bits(job->level);
        uint64_t bits = job->bits;
        for (size_t k = 1;; ++k) {
            while (m_items.size() <= k && !m_scan.finished())
                m_scan.next(m_items);
            if (m_items.size() <= k || m_items[k].kind != Item::Kind::Block)
                return Joined::No;
            bits += m_items[k].job->bits;
            if (bits > limit)
                return Joined::No;
            // Each part's own bits start at bit 32 of its wrapped form.
            std::vector<std::tuple<const uint8_t*, uint64_t, uint64_t>> parts;
            for (size_t i = 0; i <= k; ++i) {
                const Job& part = i == 0 ? *job : *m_items[i].job;
                parts.emplace_back(part.wrapped.data(), 32, part.bits);
            }
            const std::vector<uint8_t> joined = wrap(job->level, parts, job->crc);
            OutputSink sink(m_out);
            BlockOutcome outcome = decode_wrapped_block(joined, sink);
            if (outcome.kind == BlockOutcome::Kind::Stopped || sink.stopped()) {
                result = {};
                return Joined::Stop;
            }
            if (outcome.kind == BlockOutcome::Kind::Done) {
                for (size_t i = 1; i <= k; ++i) {
                    m_workers.cancel(*m_items[i].job);
                    --m_in_flight;
                }
                m_items.erase(m_items.begin() + 1, m_items.begin() + static_cast<std::ptrdiff_t>(k) + 1);
                m_combined = rotate_in(m_combined, job->crc);
                return Joined::Yes;
            }
            if (outcome.produced) {
                result = {corrupt_at(ImageForm::Bzip2, outcome.why, job->start_byte, image_start)};
                return Joined::Stop;
            }
        }
    }

    Input& m_in;
    Output& m_out;
    Scanner m_scan;
    std::deque<Item> m_items;
    size_t m_depth;
    size_t m_in_flight = 0;
    uint32_t m_combined = 0;  // of the stream's blocks handed out so far
    Workers m_workers;
};

}  // namespace

DecodeResult decode_bzip2_parallel(Input& in, Output& out, unsigned threads) {
    Decoder decoder(in, out, threads);
    return decoder.run();
}

}  // namespace zqstream::detail
