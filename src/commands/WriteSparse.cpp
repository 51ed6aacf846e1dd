#include "commands/WriteSparse.h"

#include <endian.h>


#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/ImageRuns.h"
#include "commands/WriteLba.h"
#include "common/InputFile.h"

namespace {

constexpr const char* kWriter = "write_sparse_lba";
constexpr UINT kEraseRunSectors = 32768;
constexpr ULONGLONG kSectorCount32 = 0x100000000ULL;

void header_from_file(sparse_header_t& header)
{
    header.magic = le32toh(header.magic);
    header.major_version = le16toh(header.major_version);
    header.minor_version = le16toh(header.minor_version);
    header.file_hdr_sz = le16toh(header.file_hdr_sz);
    header.chunk_hdr_sz = le16toh(header.chunk_hdr_sz);
    header.blk_sz = le32toh(header.blk_sz);
    header.total_blks = le32toh(header.total_blks);
    header.total_chunks = le32toh(header.total_chunks);
    header.image_checksum = le32toh(header.image_checksum);
}

// Why an image is refused, for the log line.
struct Reason {
    char text[160] = "";
};

[[gnu::format(printf, 2, 3)]] bool set_reason(Reason& reason, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason.text, sizeof(reason.text), format, args);
    va_end(args);
    return false;
}

// Reports an image the command who refuses; chunk is the index of the chunk at fault (0 for the
// header).
bool refuse_invalid_image(DWORD chunk, const Reason& reason, const char* who = kWriter)
{
    ZQ_LOG("ERROR:%s-->invalid sparse image,chunk=%u,%s", who, chunk, reason.text);
    std::printf("%s failed, invalid sparse image\r\n", who);
    return false;
}

// Sectors are addressed in 512-byte units, so only whole-sector blocks keep every chunk at its
// own place; and the image must end within the 32-bit sector range.
bool check_header(const sparse_header_t& header, UINT begin, Reason& reason)
{
    if (header.file_hdr_sz < sizeof(sparse_header_t))
        return set_reason(reason, "file_hdr_sz=%u below 28", header.file_hdr_sz);
    if (header.chunk_hdr_sz < sizeof(chunk_header_t))
        return set_reason(reason, "chunk_hdr_sz=%u below 12", header.chunk_hdr_sz);
    if (header.blk_sz == 0 || header.blk_sz % 512 != 0)
        return set_reason(reason, "blk_sz=%u not a whole number of sectors", header.blk_sz);
    const ULONGLONG imageSectors = static_cast<ULONGLONG>(header.blk_sz) * header.total_blks / 512;
    if (imageSectors >= kSectorCount32 || begin + imageSectors > kSectorCount32)
        return set_reason(reason, "image past sector 0xFFFFFFFF,begin=0x%x,sectors=%llu", begin,
                          static_cast<unsigned long long>(imageSectors));
    return true;
}

// Checks one chunk header against the image whose first blocksBefore blocks the chunks before it
// cover; on success gives the blocks this chunk covers.
bool check_chunk(const sparse_header_t& header, const chunk_header_t& chunk, ULONGLONG blocksBefore,
                 ULONGLONG& blocks, Reason& reason)
{
    if (chunk.total_sz < header.chunk_hdr_sz)
        return set_reason(reason, "type=0x%x,total_sz=%u below chunk_hdr_sz=%u", chunk.chunk_type, chunk.total_sz,
                          header.chunk_hdr_sz);
    ULONGLONG body = 0;
    switch (chunk.chunk_type) {
    case CHUNK_TYPE_RAW:
        body = static_cast<ULONGLONG>(chunk.chunk_sz) * header.blk_sz;
        blocks = chunk.chunk_sz;
        break;
    case CHUNK_TYPE_FILL:
        body = 4;
        blocks = chunk.chunk_sz;
        break;
    case CHUNK_TYPE_DONT_CARE:
        blocks = chunk.chunk_sz;
        break;
    case CHUNK_TYPE_CRC32:
        body = 4;
        blocks = 0;
        break;
    default:
        // Another type is passed over only when it is a bare header that covers nothing.
        if (chunk.total_sz != header.chunk_hdr_sz || chunk.chunk_sz != 0)
            return set_reason(reason, "unknown type=0x%x,chunk_sz=%u,total_sz=%u", chunk.chunk_type, chunk.chunk_sz,
                              chunk.total_sz);
        blocks = 0;
        break;
    }
    if (chunk.total_sz != header.chunk_hdr_sz + body)
        return set_reason(reason, "type=0x%x,chunk_sz=%u,total_sz=%u,expected=%llu", chunk.chunk_type,
                          chunk.chunk_sz, chunk.total_sz, static_cast<unsigned long long>(header.chunk_hdr_sz + body));
    if (blocksBefore + blocks > header.total_blks)
        return set_reason(reason, "type=0x%x,chunk_sz=%u past the image's %u blocks", chunk.chunk_type, chunk.chunk_sz,
                          header.total_blks);
    return true;
}

// Walks every chunk header of a seekable image, seeking over the chunk bodies without reading
// them; false (refused, or a read failure logged) when a chunk is malformed or the file ends
// before a chunk it announces.
bool check_chunk_table(std::FILE* file, const sparse_header_t& header, ULONGLONG fileSize, const char* who = kWriter)
{
    Reason reason;
    ULONGLONG pos = header.file_hdr_sz;
    ULONGLONG blocks = 0;
    for (DWORD index = 0; index < header.total_chunks; ++index) {
        if (pos > fileSize || fileSize - pos < header.chunk_hdr_sz) {
            set_reason(reason, "file ends in the chunk header,offset=%llu,file size=%llu",
                       static_cast<unsigned long long>(pos), static_cast<unsigned long long>(fileSize));
            return refuse_invalid_image(index, reason, who);
        }
        chunk_header_t chunk;
        if (fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0 || !EatSparseChunk(file, chunk))
            return false;
        ULONGLONG chunkBlocks = 0;
        if (!check_chunk(header, chunk, blocks, chunkBlocks, reason))
            return refuse_invalid_image(index, reason, who);
        if (fileSize - pos < chunk.total_sz) {
            set_reason(reason, "file ends in the chunk data,offset=%llu,total_sz=%u,file size=%llu",
                       static_cast<unsigned long long>(pos), chunk.total_sz, static_cast<unsigned long long>(fileSize));
            return refuse_invalid_image(index, reason, who);
        }
        pos += chunk.total_sz;
        blocks += chunkBlocks;
    }
    return true;
}

// Writes one piece and accounts it; false (logged) when the board refuses it.
bool write_piece(CZQComm& comm, UINT& start, ULONGLONG& written, ULONGLONG imageSize, bool& firstLine,
                 BYTE* buffer, DWORD bytes)
{
    const DWORD sectors = (bytes + 511) / 512;
    const int ret = comm.ZQU_WriteLBA(start, sectors, buffer, 0);
    if (ret != ERR_SUCCESS) {
        ZQ_LOG("ERROR:%s-->ZQU_WriteLBA failed,Written(%d),RetCode(%d)", kWriter, static_cast<int>(written), ret);
        return false;
    }
    written += bytes;
    start += sectors;
    print_write_progress(written, imageSize, firstLine);
    return true;
}

}  // namespace

bool check_sparse_image(std::FILE* file, ULONGLONG fileSize, UINT uiBegin, const char* who, sparse_header_t& header)
{
    if (fseeko(file, 0, SEEK_SET) != 0 || std::fread(&header, 1, sizeof(header), file) != sizeof(header)) {
        ZQ_LOG("ERROR:%s-->read sparse header failed,err=%d", who, errno);
        return false;
    }
    header_from_file(header);
    Reason reason;
    if (!check_header(header, uiBegin, reason))
        return refuse_invalid_image(0, reason, who);
    if (!check_chunk_table(file, header, fileSize, who))
        return false;
    if (fseeko(file, header.file_hdr_sz, SEEK_SET) != 0) {
        ZQ_LOG("ERROR:%s-->read sparse header failed,err=%d", who, errno);
        return false;
    }
    return true;
}

bool check_sparse_chunk(const sparse_header_t& header, const chunk_header_t& chunk, ULONGLONG blocksBefore,
                        ULONGLONG& blocks, DWORD index, const char* who)
{
    Reason reason;
    return check_chunk(header, chunk, blocksBefore, blocks, reason) || refuse_invalid_image(index, reason, who);
}

bool EatSparseChunk(std::FILE* file, chunk_header_t& chunk)
{
    if (std::fread(&chunk, 1, sizeof(chunk), file) != sizeof(chunk)) {
        ZQ_LOG("Error:EatSparseChunk failed,err=%d", errno);
        return false;
    }
    chunk.chunk_type = le16toh(chunk.chunk_type);
    chunk.reserved1 = le16toh(chunk.reserved1);
    chunk.chunk_sz = le32toh(chunk.chunk_sz);
    chunk.total_sz = le32toh(chunk.total_sz);
    return true;
}

bool EatSparseData(std::FILE* file, PBYTE pBuf, DWORD dwSize)
{
    if (std::fread(pBuf, 1, dwSize, file) != dwSize) {
        ZQ_LOG("Error:EatSparseData failed,err=%d", errno);
        return false;
    }
    return true;
}

bool erase_partition(CZQComm* pComm, UINT uiOffset, UINT uiSize)
{
    while (uiSize != 0) {
        const UINT run = std::min(uiSize, kEraseRunSectors);
        const int ret = pComm->ZQU_EraseLBA(uiOffset, run);
        if (ret != ERR_SUCCESS) {
            ZQ_LOG("ERROR:erase_partition failed,err=%d", ret);
            return false;
        }
        uiOffset += run;
        uiSize -= run;
    }
    return true;
}

bool is_sparse_image(char* szImage)
{
    InputFile file(szImage);
    if (!file) {
        ZQ_LOG("%s failed, err=%d, can't open file: %s\r\n", "is_sparse_image", file.error(), szImage);
        return false;
    }
    sparse_header_t header;
    const std::size_t got = std::fread(&header, 1, sizeof(header), file.get());
    if (got != sizeof(header)) {
        ZQ_LOG("%s failed, err=%d, read=%d, total=%d\r\n", "is_sparse_image", errno, static_cast<int>(got),
               static_cast<int>(sizeof(header)));
        return false;
    }
    return le32toh(header.magic) == SPARSE_HEADER_MAGIC;
}

bool write_sparse_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, char* szFile)
{
    std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Write LBA quit, creating comm object failed!\r");
    if (!comm)
        return false;
    InputFile file(szFile);
    if (!file) {
        std::printf("%s failed, err=%d, can't open file: %s\r\n", kWriter, file.error(), szFile);
        return false;
    }
    sparse_header_t header;
    if (std::fread(&header, 1, sizeof(header), file.get()) != sizeof(header)) {
        ZQ_LOG("ERROR:%s-->read sparse header failed,file=%s,err=%d", kWriter, szFile, errno);
        return false;
    }
    header_from_file(header);
    Reason reason;
    if (!check_header(header, uiBegin, reason))
        return refuse_invalid_image(0, reason);

    // The whole chunk table is checked before the first board command, so that a partition is
    // never erased for an image that cannot be written to its end. The opener admits only files
    // that can be sought (regular files and block devices).
    if (!check_chunk_table(file.get(), header, static_cast<ULONGLONG>(file.size())))
        return false;
    if (fseeko(file.get(), header.file_hdr_sz, SEEK_SET) != 0) {
        ZQ_LOG("ERROR:%s-->read sparse header failed,file=%s,err=%d", kWriter, szFile, errno);
        return false;
    }

    const ULONGLONG imageSize = static_cast<ULONGLONG>(header.blk_sz) * header.total_blks;
    if (!erase_partition(comm.get(), uiBegin, static_cast<UINT>(imageSize / 512))) {
        std::printf("%s failed, erase partition error\r\n", kWriter);
        return false;
    }

    // Raw and fill runs are written piece by piece; a don't-care run is accounted with one
    // progress line and keeps the erased state.
    class Sink : public RunSink {
    public:
        Sink(CZQComm& comm, ULONGLONG imageSize) : m_comm(comm), m_imageSize(imageSize) {}
        bool piece(UINT sector, BYTE* data, DWORD bytes) override
        {
            UINT start = sector;
            return write_piece(m_comm, start, m_written, m_imageSize, m_firstLine, data, bytes);
        }
        bool skip(UINT, ULONGLONG bytes) override
        {
            m_written += bytes;
            print_write_progress(m_written, m_imageSize, m_firstLine);
            return true;
        }

    private:
        CZQComm& m_comm;
        ULONGLONG m_imageSize;
        ULONGLONG m_written = 0;
        bool m_firstLine = true;
    };
    SparseRuns runs(file.get(), header, kWriter, false);
    Sink sink(*comm, imageSize);
    return walk_runs(runs, uiBegin, sink) == WalkEnd::Done;
}
