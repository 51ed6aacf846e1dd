// WL of a raw file: its bytes as they are, from the given sector.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "commands/ImageRuns.h"
#include "commands/Progress.h"
#include "common/InputFile.h"
#include "stream/ImageStream.h"

namespace {

constexpr ULONGLONG kSectorCount32 = 0x100000000ULL;

// A file whose content is compressed: one line on stderr saying whether WI decompresses it (the
// file is still written as it is).
void note_compressed_file(std::FILE* file, const char* szFile)
{
    const auto compression = zqstream::file_compression(file);
    if (!compression)
        return;
    std::fprintf(stderr, "%s is %s: WL writes it as it is, %s\n", szFile, compression->described.c_str(),
                 compression->decoded ? "WI writes it decompressed" : "WI does not decode it");
}

}  // namespace

bool write_lba(STRUCT_ZQDEVICE_DESC& dev, UINT uiBegin, char* szFile)
{
    std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Write LBA quit, creating comm object failed!\r");
    if (!comm)
        return false;
    InputFile file(szFile);
    if (!file) {
        std::printf("Write LBA failed, err=%d, can't open file: %s\r\n", file.error(), szFile);
        return false;
    }
    const long long size = file.size();
    if (size <= 0)
        return true;
    note_compressed_file(file.get(), szFile);

    // Sector numbers are 32 bits: a file that would run past the last sector is refused before
    // anything is written, rather than wrapping round onto sector 0.
    const ULONGLONG sectors = (static_cast<ULONGLONG>(size) + 511) / 512;
    if (uiBegin + sectors > kSectorCount32) {
        ZQ_LOG("Error: write_lba-->sectors beyond 0xFFFFFFFF,begin=0x%x,size=%lld", uiBegin, size);
        std::puts("Write LBA failed!\r");
        return false;
    }

    // Progress and failure lines of the raw writer around the shared walk.
    class Sink : public RunSink {
    public:
        Sink(CZQComm& comm, ULONGLONG size) : m_comm(comm), m_size(size) {}
        bool piece(UINT sector, BYTE* data, DWORD bytes) override
        {
            const int ret = m_comm.ZQU_WriteLBA(sector, (bytes + 511) / 512, data, 0);
            if (ret != ERR_SUCCESS) {
                ZQ_LOG("Error: ZQU_WriteLBA failed, err=%d", ret);
                std::puts("Write LBA failed!\r");
                return false;
            }
            written += bytes;
            print_write_progress(written, m_size, m_firstLine);
            return true;
        }
        bool skip(UINT, ULONGLONG) override { return true; }  // a raw file has no skipped runs
        ULONGLONG written = 0;

    private:
        CZQComm& m_comm;
        ULONGLONG m_size;
        bool m_firstLine = true;
    };
    RawFileRuns runs(file.get(), static_cast<ULONGLONG>(size));
    Sink sink(*comm, static_cast<ULONGLONG>(size));
    switch (walk_runs(runs, uiBegin, sink)) {
    case WalkEnd::Done:
        return true;
    case WalkEnd::SourceFailed:
        // The file ended (or failed to read) before its measured size.
        ZQ_LOG("Error: write_lba-->read file failed,pos=%lld,size=%lld", static_cast<long long>(sink.written), size);
        std::puts("Write LBA failed!\r");
        return false;
    case WalkEnd::SinkFailed:
        break;
    }
    return false;
}
