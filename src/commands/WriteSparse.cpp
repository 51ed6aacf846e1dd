// WL of an Android sparse image: the whole chunk table checked, the image's sectors erased, then
// raw and fill chunks written; don't-care chunks keep the erased state.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/ImageRuns.h"
#include "commands/Progress.h"
#include "common/InputFile.h"
#include "common/ZQLog.h"
#include "stream/SparseImage.h"

namespace {

constexpr const char* kWriter = "write_sparse_lba";
constexpr UINT kEraseRunSectors = 32768;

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

// Erases uiSize sectors from uiOffset in runs of at most 32768 sectors.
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

}  // namespace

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
    // The whole chunk table is checked before the first board command, so that a partition is
    // never erased for an image that cannot be written to its end. The opener admits only files
    // that can be sought (regular files and block devices).
    sparse_header_t header;
    if (!check_sparse_image(file.get(), static_cast<ULONGLONG>(file.size()), uiBegin, kWriter, header, szFile))
        return false;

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
