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
#include "commands/PartitionCommands.h"
#include "commands/ReadPiece.h"
#include "commands/WriteLba.h"
#include "commands/WriteSparse.h"
#include "common/InputFile.h"
#include "common/ZQLog.h"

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
    Verifier verifier(comm, size);
    std::vector<BYTE> expected(kWritePieceBytes);
    UINT pos = uiBegin;
    ULONGLONG done = 0;
    while (done < size) {
        // Never more than the measured size, as WL reads it.
        const auto want = static_cast<std::size_t>(std::min<ULONGLONG>(expected.size(), size - done));
        const std::size_t n = std::fread(expected.data(), 1, want, file.get());
        if (n == 0)
            return file_read_failed(szFile, std::ferror(file.get()) ? errno : 0);
        // The last sector as WL sends it: the file's bytes, then zeros.
        const std::size_t padded = (n + 511) / 512 * 512;
        std::memset(expected.data() + n, 0, padded - n);
        if (verifier.compare(pos, expected.data(), static_cast<DWORD>(n)) != Outcome::Equal)
            return false;
        pos += static_cast<UINT>(padded / 512);
        done += n;
    }
    return true;
}

bool read_exactly(std::FILE* file, BYTE* buffer, std::size_t size, const char* szFile)
{
    if (std::fread(buffer, 1, size, file) == size)
        return true;
    return file_read_failed(szFile, std::ferror(file) ? errno : 0);
}

bool verify_sparse(CZQComm& comm, UINT uiBegin, InputFile& file, const char* szFile)
{
    sparse_header_t header;
    if (!check_sparse_image(file.get(), static_cast<ULONGLONG>(file.size()), uiBegin, kVerifier, header))
        return false;
    const ULONGLONG imageSize = static_cast<ULONGLONG>(header.blk_sz) * header.total_blks;
    Verifier verifier(comm, imageSize);
    std::vector<BYTE> expected(kWritePieceBytes);
    const DWORD sectorsPerBlock = header.blk_sz / 512;
    ULONGLONG blocks = 0;
    for (DWORD index = 0; index < header.total_chunks; ++index) {
        chunk_header_t chunk;
        if (!EatSparseChunk(file.get(), chunk))
            return file_read_failed(szFile, errno);
        if (header.chunk_hdr_sz > sizeof(chunk_header_t) &&
            !read_exactly(file.get(), expected.data(), header.chunk_hdr_sz - sizeof(chunk_header_t), szFile))
            return false;
        ULONGLONG chunkBlocks = 0;
        if (!check_sparse_chunk(header, chunk, blocks, chunkBlocks, index, kVerifier))
            return false;
        // The image ends by sector 0xFFFFFFFF (checked with the header), so sector numbers fit.
        auto pos = static_cast<UINT>(uiBegin + blocks * sectorsPerBlock);
        ULONGLONG remaining = static_cast<ULONGLONG>(header.blk_sz) * chunkBlocks;
        blocks += chunkBlocks;
        switch (chunk.chunk_type) {
        case CHUNK_TYPE_RAW:
            while (remaining > 0) {
                const auto piece = static_cast<DWORD>(std::min<ULONGLONG>(remaining, kWritePieceBytes));
                if (!read_exactly(file.get(), expected.data(), piece, szFile))
                    return false;
                if (verifier.compare(pos, expected.data(), piece) != Outcome::Equal)
                    return false;
                pos += piece / 512;
                remaining -= piece;
            }
            break;
        case CHUNK_TYPE_FILL: {
            BYTE fill[4];
            if (!read_exactly(file.get(), fill, sizeof(fill), szFile))
                return false;
            // Pieces are whole sectors, so one buffer of the pattern serves every piece.
            for (DWORD word = 0; word < kWritePieceBytes / 4; ++word)
                std::memcpy(expected.data() + word * 4, fill, sizeof(fill));
            while (remaining > 0) {
                const auto piece = static_cast<DWORD>(std::min<ULONGLONG>(remaining, kWritePieceBytes));
                if (verifier.compare(pos, expected.data(), piece) != Outcome::Equal)
                    return false;
                pos += piece / 512;
                remaining -= piece;
            }
            break;
        }
        case CHUNK_TYPE_DONT_CARE:
            verifier.account(remaining);  // the board's own state: not compared
            break;
        case CHUNK_TYPE_CRC32: {
            BYTE crc[4];
            if (!read_exactly(file.get(), crc, sizeof(crc), szFile))
                return false;
            break;
        }
        default:
            break;  // a header-only chunk of another type
        }
    }
    return true;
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
