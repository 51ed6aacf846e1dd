// VL: compares the board's sectors with a raw file, or with the expansion of an Android sparse
// image, and writes nothing to the board. Two 64 KiB buffers serve any size of file.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/ImageRuns.h"
#include "commands/PartitionCommands.h"
#include "commands/Progress.h"
#include "commands/ReadPiece.h"
#include "common/InputFile.h"
#include "common/ZQLog.h"
#include "stream/SparseImage.h"

namespace {

constexpr const char* kVerifier = "verify_lba";
constexpr ULONGLONG kSectorCount32 = 0x100000000ULL;

enum class Outcome { Equal, Different, Failed };

class Verifier {
public:
    Verifier(CZQComm& comm, ULONGLONG total) : m_comm(comm), m_total(total), m_board(kWritePieceBytes) {}

    // Reads the sectors that hold expected[0, bytes) from sector pos (bytes at most 64 KiB) and
    // compares them with expected, whose last partial sector the caller has padded with zeros.
    Outcome compare(UINT pos, const BYTE* expected, DWORD bytes)
    {
        const DWORD sectors = (bytes + 511) / 512;
        if (!read_lba_piece(m_comm, pos, sectors, m_board.data(), kVerifier, m_read))
            return Outcome::Failed;
        m_read += static_cast<ULONGLONG>(sectors) * 512;
        const std::size_t length = static_cast<std::size_t>(sectors) * 512;
        if (std::memcmp(m_board.data(), expected, length) != 0) {
            const auto at = std::mismatch(m_board.data(), m_board.data() + length, expected).first - m_board.data();
            const UINT sector = pos + static_cast<UINT>(at / 512);
            ZQ_LOG("ERROR:%s-->sector %u (0x%x) differs from the file,checked(%llu)", kVerifier, sector, sector,
                   static_cast<unsigned long long>(m_done + static_cast<ULONGLONG>(at / 512) * 512));
            std::printf("Verify LBA failed, sector %u (0x%x) differs from the file\r\n", sector, sector);
            return Outcome::Different;
        }
        account(bytes);
        return Outcome::Equal;
    }

    // Counts bytes that are not compared (a don't-care run), with a progress line.
    void account(ULONGLONG bytes)
    {
        m_done += bytes;
        std::printf("Verify LBA with file (%lld%%)\r\n", write_progress_percent(m_done, m_total, m_firstLine));
        m_firstLine = false;
    }

private:
    CZQComm& m_comm;
    ULONGLONG m_total;
    ULONGLONG m_done = 0;
    ULONGLONG m_read = 0;
    bool m_firstLine = true;
    std::vector<BYTE> m_board;
};

bool file_read_failed(const char* szFile, int err)
{
    ZQ_LOG("ERROR:%s-->read file failed,file=%s,err=%d", kVerifier, szFile, err);
    std::printf("%s failed, err=%d, can't read file: %s\r\n", kVerifier, err, szFile);
    return false;
}

// Compares every run of source with the board: data and fill runs piece by piece, skipped runs
// only counted.
bool verify_runs(CZQComm& comm, UINT uiBegin, RunSource& source, const char* szFile)
{
    class Sink : public RunSink {
    public:
        Sink(CZQComm& comm, ULONGLONG total) : m_verifier(comm, total) {}
        bool piece(UINT sector, BYTE* data, DWORD bytes) override
        {
            return m_verifier.compare(sector, data, bytes) == Outcome::Equal;
        }
        bool skip(UINT, ULONGLONG bytes) override
        {
            m_verifier.account(bytes);  // the board's own state: not compared
            return true;
        }

    private:
        Verifier m_verifier;
    };
    Sink sink(comm, source.total());
    switch (walk_runs(source, uiBegin, sink)) {
    case WalkEnd::Done:
        return true;
    case WalkEnd::SourceFailed:
        if (source.fault() == RunSource::Fault::Read)
            return file_read_failed(szFile, source.error());
        return false;
    case WalkEnd::SinkFailed:
        break;
    }
    return false;
}

bool verify_raw(CZQComm& comm, UINT uiBegin, InputFile& file, const char* szFile)
{
    const auto size = static_cast<ULONGLONG>(file.size());
    if (size == 0)
        return true;
    if (uiBegin + (size + 511) / 512 > kSectorCount32) {
        ZQ_LOG("ERROR:%s-->sectors beyond 0xFFFFFFFF,begin=0x%x,size=%llu", kVerifier, uiBegin,
               static_cast<unsigned long long>(size));
        std::puts("Verify LBA failed!\r");
        return false;
    }
    RawFileRuns runs(file.get(), size);
    return verify_runs(comm, uiBegin, runs, szFile);
}

bool verify_sparse(CZQComm& comm, UINT uiBegin, InputFile& file, const char* szFile)
{
    sparse_header_t header;
    if (!check_sparse_image(file.get(), static_cast<ULONGLONG>(file.size()), uiBegin, kVerifier, header))
        return false;
    SparseRuns runs(file.get(), header, kVerifier, true);
    return verify_runs(comm, uiBegin, runs, szFile);
}

// Checks File (its whole chunk table first, when it is a sparse image) and compares it with the
// board from sector uiBegin, over openComm or, when that is null, over a transport of its own.
bool verify_with(CZQComm* openComm, STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, char* szFile)
{
    std::unique_ptr<CZQComm> own;
    CZQComm* comm = openComm;
    if (comm == nullptr) {
        own = StartDeviceCommand(dev, "Read LBA quit, creating comm object failed!\r");
        if (!own)
            return false;
        comm = own.get();
    }
    InputFile file(szFile);
    if (!file) {
        std::printf("%s failed, err=%d, can't open file: %s\r\n", kVerifier, file.error(), szFile);
        return false;
    }
    sparse_header_t header;
    const bool sparse = file.size() >= static_cast<long long>(sizeof(header)) &&
                        std::fread(&header, 1, sizeof(header), file.get()) == sizeof(header) &&
                        le32toh(header.magic) == SPARSE_HEADER_MAGIC;
    if (fseeko(file.get(), 0, SEEK_SET) != 0)
        return file_read_failed(szFile, errno);
    const bool equal = sparse ? verify_sparse(*comm, uiBegin, file, szFile) : verify_raw(*comm, uiBegin, file, szFile);
    if (!equal)
        return false;
    std::puts("Verify LBA ok.\r");
    return true;
}

}  // namespace

bool verify_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, char* szFile)
{
    return verify_with(nullptr, dev, uiBegin, szFile);
}

bool verify_lba_by_name(STRUCT_ZQDEVICE_DESC& dev, char* szName, char* szFile)
{
    std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Read LBA quit, creating comm object failed!\r");
    if (!comm)
        return false;
    GptPartition partition;
    if (!resolve_partition(*comm, szName, partition) || !file_fits_partition(szFile, szName, partition))
        return false;
    return verify_with(comm.get(), dev, static_cast<UINT>(partition.first), szFile);
}
