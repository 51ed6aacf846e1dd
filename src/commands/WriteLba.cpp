#include "commands/WriteLba.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "common/InputFile.h"

namespace {

constexpr ULONGLONG kSectorCount32 = 0x100000000ULL;

}  // namespace

long long write_progress_percent(ULONGLONG written, ULONGLONG total, bool firstLine)
{
    if (total == 0)
        return 100;
    if ((firstLine && written <= 1023) || total / 1024 == 0)
        return static_cast<long long>(written * 100 / total);
    return static_cast<long long>((written / 1024) * 100 / (total / 1024));
}

void print_write_progress(ULONGLONG written, ULONGLONG total, bool& firstLine)
{
    std::printf("Write LBA from file (%lld%%)\r\n", write_progress_percent(written, total, firstLine));
    firstLine = false;
}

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

    // Sector numbers are 32 bits: a file that would run past the last sector is refused before
    // anything is written, rather than wrapping round onto sector 0.
    const ULONGLONG sectors = (static_cast<ULONGLONG>(size) + 511) / 512;
    if (uiBegin + sectors > kSectorCount32) {
        ZQ_LOG("Error: write_lba-->sectors beyond 0xFFFFFFFF,begin=0x%x,size=%lld", uiBegin, size);
        std::puts("Write LBA failed!\r");
        return false;
    }

    std::vector<BYTE> buffer(kWritePieceBytes);
    UINT start = uiBegin;
    long long written = 0;
    bool firstLine = true;
    for (;;) {
        std::memset(buffer.data(), 0, buffer.size());
        // Never more than the measured size, so a file that grows meanwhile stays in its sectors.
        const std::size_t want = static_cast<std::size_t>(
            std::min<ULONGLONG>(buffer.size(), static_cast<ULONGLONG>(size - written)));
        const std::size_t n = std::fread(buffer.data(), 1, want, file.get());
        if (n == 0) {
            // The file ended (or failed to read) before its measured size.
            ZQ_LOG("Error: write_lba-->read file failed,pos=%lld,size=%lld", written, size);
            std::puts("Write LBA failed!\r");
            return false;
        }
        const DWORD pieceSectors = static_cast<DWORD>((n + 511) / 512);
        const int ret = comm->ZQU_WriteLBA(start, pieceSectors, buffer.data(), 0);
        if (ret != ERR_SUCCESS) {
            ZQ_LOG("Error: ZQU_WriteLBA failed, err=%d", ret);
            std::puts("Write LBA failed!\r");
            return false;
        }
        written += static_cast<long long>(n);
        start += pieceSectors;
        print_write_progress(static_cast<ULONGLONG>(written), static_cast<ULONGLONG>(size), firstLine);
        if (written >= size)
            return true;
    }
}
