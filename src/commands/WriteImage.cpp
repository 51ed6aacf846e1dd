// WI and VI. The image is opened and its form recognised from its content; an Android sparse image
// goes the way WL and VL take it. Every other form streams: decompressed on the stream's own
// thread, matched against the block map (only mapped ranges come out as data, each range's
// checksum computed as it passes), and fed to the board through the same walk of runs as WL and
// VL. Nothing beyond the image's place is ever written: the stream is bounded by the partition's
// end or by sector 2^32 while it is written.
#include "commands/ImageCommands.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/ImageRuns.h"
#include "commands/PartitionCommands.h"
#include "commands/ReadPiece.h"
#include "commands/Progress.h"
#include "common/ZQLog.h"
#include "stream/BlockMap.h"
#include "stream/ImageStream.h"
#include "stream/MapDiscovery.h"

namespace {

constexpr ULONGLONG kSectorCount32 = 0x100000000ULL;
constexpr ULONGLONG kUnknownProgressStep = 64ULL << 20;  // a line per 64 MiB when the size is unknown

unsigned long long ull(ULONGLONG v) { return static_cast<unsigned long long>(v); }

// SIGINT and SIGTERM while an image streams: the command stops before its next exchange with the
// board and fails; the stream's threads end with it, and nothing is left on disk.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void request_stop(int signal) { g_stopSignal = signal; }

class StopOnSignal {
public:
    StopOnSignal()
    {
        g_stopSignal = 0;
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction current {};
            // A signal the caller ignores stays ignored.
            if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
                continue;
            struct sigaction stop {};
            stop.sa_handler = request_stop;
            sigemptyset(&stop.sa_mask);
            m_installed[i] = ::sigaction(kSignals[i], &stop, &m_previous[i]) == 0;
        }
    }
    ~StopOnSignal()
    {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            if (m_installed[i])
                ::sigaction(kSignals[i], &m_previous[i], nullptr);
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

private:
    static constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
    struct sigaction m_previous[2] {};
    bool m_installed[2] = {};
};

// The image stream as runs: the mapped reader's data pieces joined into one Data run while they
// follow each other, its gaps as Skip runs. A data piece that would reach past limit bytes fails
// before it is handed out.
class StreamRuns : public RunSource {
public:
    StreamRuns(zqstream::ImageSource& source, const zqstream::BlockMap* map, ULONGLONG total, ULONGLONG limit)
        : m_reader(source, map, kWritePieceBytes), m_total(total), m_limit(limit)
    {
    }
    ULONGLONG total() const override { return m_total; }

    Step next(ImageRun& run) override
    {
        m_inData = false;
        if (!m_pending && !pull())
            return Step::Failed;
        m_pending = false;
        run = ImageRun{};
        run.offset = m_run.offset;
        run.bytes = m_run.length;
        switch (m_run.kind) {
        case zqstream::Run::Kind::End:
            m_pending = true;  // stays at the end
            return Step::End;
        case zqstream::Run::Kind::Skip:
            run.kind = ImageRun::Kind::Skip;
            return Step::Run;
        case zqstream::Run::Kind::Data:
            break;
        }
        // The run goes on as long as further pieces follow without a gap: its length is open.
        run.kind = ImageRun::Kind::Data;
        run.bytes = 0;
        m_inData = true;
        m_used = 0;
        return Step::Run;
    }

    std::size_t read(BYTE* buffer, std::size_t n) override
    {
        std::size_t got = 0;
        while (got < n && m_inData) {
            if (m_used == m_run.length) {
                const ULONGLONG end = m_run.offset + m_run.length;
                if (!pull())
                    return got;
                if (m_run.kind != zqstream::Run::Kind::Data || m_run.offset != end) {
                    m_pending = true;  // the next run, for next()
                    m_inData = false;
                    break;
                }
                m_used = 0;
                continue;
            }
            const auto take = static_cast<std::size_t>(std::min<ULONGLONG>(n - got, m_run.length - m_used));
            std::memcpy(buffer + got, m_run.data.data() + m_used, take);
            got += take;
            m_used += take;
        }
        return got;
    }

    const std::string& message() const { return m_message; }
    const std::optional<zqstream::RangeMismatch>& mismatch() const { return m_mismatch; }
    bool pastLimit() const { return m_pastLimit; }

private:
    bool pull()
    {
        zqstream::RunResult result = m_reader.next();
        if (!result.error.empty()) {
            m_message = result.error;
            m_mismatch = result.mismatch;
            return fail(Fault::Other);
        }
        if (result.run.kind == zqstream::Run::Kind::Data && result.run.offset + result.run.length > m_limit) {
            m_pastLimit = true;
            return fail(Fault::Other);
        }
        m_run = result.run;
        return true;
    }

    zqstream::MappedReader m_reader;
    ULONGLONG m_total;
    ULONGLONG m_limit;
    zqstream::Run m_run;
    bool m_pending = false;  // m_run is fetched and not yet given out by next()
    bool m_inData = false;   // a Data run is being read
    ULONGLONG m_used = 0;    // bytes of m_run's data read
    std::string m_message;
    std::optional<zqstream::RangeMismatch> m_mismatch;
    bool m_pastLimit = false;
};

// The words of one command's lines.
struct Wording {
    const char* who;    // in log lines
    const char* title;  // starts console lines
};
constexpr Wording kWrite = {"write_image", "Write image"};
constexpr Wording kVerify = {"verify_image", "Verify image"};

bool refuse(const Wording& w, const std::string& why)
{
    ZQ_LOG("ERROR:%s-->%s", w.who, why.c_str());
    std::printf("%s failed, %s\r\n", w.title, why.c_str());
    return false;
}

// Progress lines: one per whole percent when the size is known, else one per 64 MiB.
class Progress {
public:
    Progress(const Wording& w, ULONGLONG total) : m_w(w), m_total(total) {}
    void add(ULONGLONG bytes)
    {
        m_done += bytes;
        if (m_total == 0) {
            if (m_done / kUnknownProgressStep != (m_done - bytes) / kUnknownProgressStep)
                std::printf("%s (%llu MiB)\r\n", m_w.title, ull(m_done >> 20));
            return;
        }
        const long long percent = write_progress_percent(m_done, m_total, false);
        if (percent != m_shown) {
            std::printf("%s (%lld%%)\r\n", m_w.title, percent);
            m_shown = percent;
        }
    }
    ULONGLONG done() const { return m_done; }

private:
    const Wording& m_w;
    ULONGLONG m_total;
    ULONGLONG m_done = 0;
    long long m_shown = -1;
};

bool stopped(const Wording& w)
{
    const int signal = g_stopSignal;
    if (signal == 0)
        return false;
    refuse(w, std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    return true;
}

class WriteSink : public RunSink {
public:
    WriteSink(CZQComm& comm, ULONGLONG total) : m_comm(comm), m_progress(kWrite, total) {}
    bool piece(UINT sector, BYTE* data, DWORD bytes) override
    {
        if (stopped(kWrite))
            return false;
        const int ret = m_comm.ZQU_WriteLBA(sector, (bytes + 511) / 512, data, 0);
        if (ret != ERR_SUCCESS) {
            ZQ_LOG("ERROR:%s-->ZQU_WriteLBA failed,Written(%llu),RetCode(%d)", kWrite.who, ull(m_written), ret);
            std::printf("%s failed, the board refused the write at sector %u (0x%x)\r\n", kWrite.title, sector,
                        sector);
            return false;
        }
        m_written += bytes;
        m_progress.add(bytes);
        return true;
    }
    bool skip(UINT, ULONGLONG bytes) override
    {
        m_progress.add(bytes);  // left as the board holds it: neither written nor erased
        return true;
    }
    ULONGLONG written() const { return m_written; }

private:
    CZQComm& m_comm;
    Progress m_progress;
    ULONGLONG m_written = 0;
};

class VerifySink : public RunSink {
public:
    VerifySink(CZQComm& comm, ULONGLONG total) : m_comm(comm), m_progress(kVerify, total), m_board(kWritePieceBytes)
    {
    }
    bool piece(UINT sector, BYTE* data, DWORD bytes) override
    {
        if (stopped(kVerify))
            return false;
        const DWORD sectors = (bytes + 511) / 512;
        if (!read_lba_piece(m_comm, sector, sectors, m_board.data(), kVerify.who, m_read))
            return false;
        m_read += static_cast<ULONGLONG>(sectors) * 512;
        const std::size_t length = static_cast<std::size_t>(sectors) * 512;
        if (std::memcmp(m_board.data(), data, length) != 0) {
            const auto at = std::mismatch(m_board.data(), m_board.data() + length, data).first - m_board.data();
            const UINT differs = sector + static_cast<UINT>(at / 512);
            ZQ_LOG("ERROR:%s-->sector %u (0x%x) differs from the image", kVerify.who, differs, differs);
            std::printf("%s failed, sector %u (0x%x) differs from the image\r\n", kVerify.title, differs, differs);
            return false;
        }
        m_progress.add(bytes);
        return true;
    }
    bool skip(UINT, ULONGLONG bytes) override
    {
        m_progress.add(bytes);  // not compared
        return true;
    }

private:
    CZQComm& m_comm;
    Progress m_progress;
    ULONGLONG m_read = 0;
    std::vector<BYTE> m_board;
};

// Reports why the stream ended the walk.
bool stream_failed(const Wording& w, bool writing, const StreamRuns& runs, UINT first, const ImagePlace& place)
{
    if (runs.pastLimit()) {
        if (place.name != nullptr)
            return refuse(w, std::string("the image goes on past the end of partition ") + place.name);
        return refuse(w, "the image goes on past sector 0xFFFFFFFF");
    }
    if (const auto& m = runs.mismatch()) {
        const auto sector = static_cast<UINT>(first + m->offset / 512);
        char text[200];
        std::snprintf(text, sizeof(text), "blocks %llu-%llu from sector %u (0x%x) do not match their checksum in the block map",
                      ull(m->first_block), ull(m->last_block), sector, sector);
        return refuse(w, std::string(text) + (writing ? "; the board's storage is not what the image holds"
                                                      : "; the image is not what its block map describes"));
    }
    return refuse(w, runs.message());
}

bool image_command(bool writing, STRUCT_ZQDEVICE_DESC& dev, const ImagePlace& place, const char* szImage,
                   const char* szMap)
{
    const Wording& w = writing ? kWrite : kVerify;
    const std::string image = szImage;
    bool found = false;
    const std::string mapPath = zqstream::find_block_map(image, szMap, found);
    if (found) {
        ZQ_LOG("%s-->block map found beside the image: %s", w.who, mapPath.c_str());
        std::printf("Using block map %s\r\n", mapPath.c_str());
    }

    zqstream::OpenOptions options;
    options.command = writing ? "WI" : "VI";
    auto opened = zqstream::open_image(image, options);
    if (!opened)
        return refuse(w, opened.error());
    zqstream::ImageSource& source = opened.value();
    if (!source.notice().empty()) {
        ZQ_LOG("%s-->%s", w.who, source.notice().c_str());
        std::printf("%s\r\n", source.notice().c_str());
    }

    if (source.form() == zqstream::ImageForm::Sparse) {
        // Written and compared exactly as WL and VL take it.
        if (!mapPath.empty())
            return refuse(w, "a block map does not apply to an Android sparse image (give - for no map)");
        std::string file = image;
        std::string name = place.name != nullptr ? place.name : "";
        if (writing)
            return place.name != nullptr ? write_lba_by_name(dev, name.data(), file.data())
                                         : write_sparse_lba(dev, place.sector, file.data());
        return place.name != nullptr ? verify_lba_by_name(dev, name.data(), file.data())
                                     : verify_lba(dev, place.sector, file.data());
    }

    std::optional<zqstream::BlockMap> map;
    if (!mapPath.empty()) {
        auto loaded = zqstream::load_block_map(mapPath, source.stated_size());
        if (!loaded)
            return refuse(w, loaded.error());
        map = std::move(loaded.value());
        if (!map->ranges_checked()) {
            ZQ_LOG("%s-->block map %s carries no range checksums", w.who, mapPath.c_str());
            std::printf("Block map %s carries no range checksums: its ranges are not checked\r\n", mapPath.c_str());
        }
    }
    std::optional<uint64_t> size = map ? std::optional<uint64_t>(map->image_size) : source.stated_size();

    std::unique_ptr<CZQComm> comm = StartDeviceCommand(
        dev, writing ? "Write LBA quit, creating comm object failed!\r" : "Read LBA quit, creating comm object failed!\r");
    if (!comm)
        return false;
    UINT first = place.sector;
    ULONGLONG limit = (kSectorCount32 - first) * 512;
    if (place.name != nullptr) {
        GptPartition partition;
        if (!resolve_partition(*comm, place.name, partition))
            return false;
        first = static_cast<UINT>(partition.first);
        limit = partition.sectors() * 512;
        if (!size) {
            // Nothing states the size: count it before the first write, stopping past the partition.
            ZQ_LOG("%s-->counting the %s image's bytes", w.who, zqstream::form_name(source.form()));
            auto counted = zqstream::count_image_bytes(image, limit);
            if (!counted)
                return refuse(w, counted.error());
            if (counted->past_limit)
                return refuse(w, std::string("the image expands past partition ") + place.name + " (" +
                                     std::to_string(limit) + " bytes)");
            size = counted->bytes;
        }
        if (*size > limit)
            return refuse(w, "the image has " + std::to_string(*size) + " bytes, partition " + place.name + " has " +
                                 std::to_string(limit) + " bytes");
    } else if (size && *size > limit) {
        return refuse(w, "the image of " + std::to_string(*size) + " bytes from sector " + std::to_string(first) +
                             " runs past sector 0xFFFFFFFF");
    }
    ZQ_LOG("%s-->%s image %s from sector %u, %s", w.who, zqstream::form_name(source.form()), image.c_str(), first,
           map ? "mapped ranges only" : "every byte");

    StopOnSignal stopOnSignal;
    StreamRuns runs(source, map ? &*map : nullptr, size.value_or(0), limit);
    std::unique_ptr<RunSink> sink;
    if (writing)
        sink = std::make_unique<WriteSink>(*comm, size.value_or(0));
    else
        sink = std::make_unique<VerifySink>(*comm, size.value_or(0));
    switch (walk_runs(runs, first, *sink)) {
    case WalkEnd::Done:
        break;
    case WalkEnd::SourceFailed:
        return stream_failed(w, writing, runs, first, place);
    case WalkEnd::SinkFailed:
        return false;
    }
    if (stopped(w))
        return false;
    ZQ_LOG("%s-->done", w.who);
    std::printf("%s ok.\r\n", w.title);
    return true;
}

}  // namespace

bool write_image(STRUCT_ZQDEVICE_DESC& dev, const ImagePlace& place, const char* szImage, const char* szMap)
{
    return image_command(true, dev, place, szImage, szMap);
}

bool verify_image(STRUCT_ZQDEVICE_DESC& dev, const ImagePlace& place, const char* szImage, const char* szMap)
{
    return image_command(false, dev, place, szImage, szMap);
}
