#include "commands/WriteSparse.h"

#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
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

// Reports an image the writer refuses: it would place data outside its own sectors.
bool refuse_invalid_image()
{
    std::printf("%s failed, invalid sparse image\r\n", kWriter);
    return false;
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

    // Sectors are addressed in 512-byte units, so only whole-sector blocks keep every chunk at
    // its own place; and the image must end within the 32-bit sector range.
    if (header.blk_sz == 0 || header.blk_sz % 512 != 0) {
        ZQ_LOG("ERROR:%s-->invalid block size,blk_sz=%u", kWriter, header.blk_sz);
        return refuse_invalid_image();
    }
    const ULONGLONG imageSize = static_cast<ULONGLONG>(header.blk_sz) * header.total_blks;
    const ULONGLONG imageSectors = imageSize / 512;
    if (imageSectors >= kSectorCount32 || uiBegin + imageSectors > kSectorCount32) {
        ZQ_LOG("ERROR:%s-->image beyond sector 0xFFFFFFFF,begin=0x%x,sectors=%llu", kWriter, uiBegin,
               static_cast<unsigned long long>(imageSectors));
        return refuse_invalid_image();
    }

    if (!erase_partition(comm.get(), uiBegin, static_cast<UINT>(imageSectors))) {
        std::printf("%s failed, erase partition error\r\n", kWriter);
        return false;
    }

    std::vector<BYTE> buffer(kWritePieceBytes);
    UINT start = uiBegin;
    ULONGLONG written = 0;
    bool firstLine = true;
    for (DWORD index = 0; index < header.total_chunks; ++index) {
        chunk_header_t chunk;
        if (!EatSparseChunk(file.get(), chunk))
            return false;

        // Expanded length of the chunk, checked to stay inside the image's own sectors.
        ULONGLONG length = 0;
        switch (chunk.chunk_type) {
        case CHUNK_TYPE_RAW:
            if (chunk.total_sz < sizeof(chunk_header_t)) {
                ZQ_LOG("ERROR:%s-->raw chunk too small,chunk=%u,total_sz=%u", kWriter, index, chunk.total_sz);
                return refuse_invalid_image();
            }
            length = chunk.total_sz - sizeof(chunk_header_t);
            break;
        case CHUNK_TYPE_FILL:
        case CHUNK_TYPE_DONT_CARE:
            length = static_cast<ULONGLONG>(header.blk_sz) * chunk.chunk_sz;
            break;
        default:
            break;
        }
        const ULONGLONG usedSectors = start - uiBegin;
        if (length > 0xFFFFFFFFULL || usedSectors + (length + 511) / 512 > imageSectors) {
            ZQ_LOG("ERROR:%s-->chunk beyond image,chunk=%u,type=0x%x,length=%llu,sector=0x%x", kWriter, index,
                   chunk.chunk_type, static_cast<unsigned long long>(length), start);
            return refuse_invalid_image();
        }
        DWORD remaining = static_cast<DWORD>(length);

        switch (chunk.chunk_type) {
        case CHUNK_TYPE_RAW:
            while (remaining > 0) {
                std::memset(buffer.data(), 0, buffer.size());
                const DWORD piece = std::min(remaining, kWritePieceBytes);
                if (!EatSparseData(file.get(), buffer.data(), piece))
                    return false;
                if (!write_piece(*comm, start, written, imageSize, firstLine, buffer.data(), piece))
                    return false;
                remaining -= piece;
            }
            break;
        case CHUNK_TYPE_FILL: {
            BYTE fill[4];
            if (!EatSparseData(file.get(), fill, sizeof(fill)))
                return false;
            while (remaining > 0) {
                std::memset(buffer.data(), 0, buffer.size());
                const DWORD piece = std::min(remaining, kWritePieceBytes);
                for (DWORD word = 0; word < piece / 4; ++word)
                    std::memcpy(buffer.data() + word * 4, fill, sizeof(fill));
                if (!write_piece(*comm, start, written, imageSize, firstLine, buffer.data(), piece))
                    return false;
                remaining -= piece;
            }
            break;
        }
        case CHUNK_TYPE_DONT_CARE:
            written += remaining;
            start += (remaining + 511) / 512;
            print_write_progress(written, imageSize, firstLine);
            break;
        case CHUNK_TYPE_CRC32: {
            BYTE crc[4];
            EatSparseData(file.get(), crc, sizeof(crc));
            break;
        }
        default:
            break;
        }
    }
    return true;
}
