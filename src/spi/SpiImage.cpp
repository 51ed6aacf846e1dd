// SDI: an image file copied into device memory through the data window; SRS: start the system.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/CRC.h"
#include "common/InputFile.h"
#include "common/ZQLog.h"
#include "spi/SpiAccess.h"
#include "spi/SpiCommands.h"
#include "spi/SpiRequest.h"

namespace {

constexpr UINT kNotGiven = 0xFFFFFFFF;
constexpr UINT kChunkSize = 0x10000;

struct ImageSwitch {
    const char* text;
    ENUM_IMAGE_TYPE type;
    UINT sizeLimit;  // 0: none
    UINT defaultAddr;
    UINT areaEnd;  // where the next default area starts; 0: no bound
};

constexpr ImageSwitch kSwitches[] = {
    {"-b", IMAGE_BOOT, 0, 0x4000000, 0x8000000},
    {"-t", IMAGE_TRUST, 0x200000, 0x8100000, 0},
    {"-u", IMAGE_UBOOT, 0x100000, 0x8000000, 0},
};

void fail(const char* message) { std::printf("%s\r\n", message); }

UINT progress_percent(UINT sent, UINT size)
{
    if (size < 1024)
        return sent * 100 / size;
    return (sent / 1024) * 100 / (size / 1024);
}

}  // namespace

bool spi_download_image(char* szImage, char* szType, u32 offset, u32 speed)
{
    static constexpr const char* kOp = "spi_download_image";
    SeedCmdRandom();

    ENUM_IMAGE_TYPE emImageType = IMAGE_DATA;
    UINT iSizeLimit = 0;
    UINT targetAddr = offset;
    const ImageSwitch* known = nullptr;
    for (const ImageSwitch& s : kSwitches) {
        if (strcasecmp(szType, s.text) == 0) {
            known = &s;
            break;
        }
    }
    if (known) {
        emImageType = known->type;
        iSizeLimit = known->sizeLimit;
        if (offset == kNotGiven)
            targetAddr = known->defaultAddr;
    } else if (offset == kNotGiven) {
        std::printf("%s must give offset!\r\n", szType);
        return false;
    }

    SpiNode node = spi_open_node(kOp, "No found any spi device for download!");
    if (!node.valid())
        return false;
    const int hDev = node.fd();

    if (speed != kNotGiven && !spi_ioctl_write_speed(hDev, speed * 1000000u)) {
        fail("set device speed failed!");
        return false;
    }

    std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[kChunkSize]);
    if (!buf) {
        const int err = errno;
        ZQ_LOG("ERROR:%s-->new buffer failed,err=%d", kOp, err);
        std::printf("New buffer failed,errno=%d!\r\n", err);
        return false;
    }

    InputFile fp(szImage);
    if (!fp) {
        const int err = fp.error();
        ZQ_LOG("ERROR:%s-->open %s failed,err=%d", kOp, szImage, err);
        std::printf("Open image failed,errno=%d!\r\n", err);
        return false;
    }

    // The size is capped before it is narrowed to 32 bits, and an image that still does not fit
    // the 32-bit device address space is refused instead of being sent cut short.
    long long fileSize = fp.size();
    if (iSizeLimit != 0 && fileSize > static_cast<long long>(iSizeLimit)) {
        // A uboot or trust area may hold several copies of its image: only the area is loaded.
        ZQ_LOG("INFO:%s-->%s cut to its area,size=%lld,area=%u", kOp, szImage, fileSize, iSizeLimit);
        fileSize = iSizeLimit;
    }
    // Images at their default addresses are loaded one after the other: a boot image that would
    // reach the uboot area must be given its own place.
    if (known && offset == kNotGiven && known->areaEnd != 0 &&
        static_cast<long long>(targetAddr) + fileSize > static_cast<long long>(known->areaEnd)) {
        ZQ_LOG("ERROR:%s-->%s too large for 0x%x,size=%lld", kOp, szImage, targetAddr, fileSize);
        fail("Image is too large for its default address,please give an offset!");
        return false;
    }
    if (fileSize > static_cast<long long>(0xFFFFFFFFu)) {
        ZQ_LOG("ERROR:%s-->%s is too big,size=0x%llx", kOp, szImage, fileSize);
        fail("offset is invalid,please check!");
        return false;
    }
    const UINT iFileSize = static_cast<UINT>(fileSize);
    // The device address of the last byte must be a 32-bit address, or the chunk addresses wrap.
    if (static_cast<long long>(targetAddr) + static_cast<long long>(iFileSize) - 1 > 0xFFFFFFFFll) {
        ZQ_LOG("ERROR:%s-->image past 0xFFFFFFFF,addr=0x%x,size=%u", kOp, targetAddr, iFileSize);
        fail("offset is invalid,please check!");
        return false;
    }

    WRITE_REQUEST w_req {};
    WRITE_DONE_REQUEST w_done_req {};
    std::memcpy(w_req.cmd, WRT_CMD, sizeof(w_req.cmd));
    std::memcpy(w_done_req.cmd, WRT_DONE_CMD, sizeof(w_done_req.cmd));
    w_req.magic = w_done_req.magic = MakeCmdMagic();
    w_done_req.type = emImageType;
    w_done_req.write_addr = targetAddr;
    w_done_req.size = iFileSize;

    std::printf("start to download %s...\r\n", szImage);

    UINT iFinishSize = 0;
    while (iFinishSize < iFileSize) {
        std::memset(buf.get(), 0, kChunkSize);
        const UINT curTransferSize = std::min(iFileSize - iFinishSize, kChunkSize);
        errno = 0;  // a file that ended early sets none: report 0, not an earlier call's value
        if (std::fread(buf.get(), 1, curTransferSize, fp.get()) != curTransferSize) {
            const int err = errno;
            ZQ_LOG("ERROR:%s-->read %s failed,err=%d", kOp, szImage, err);
            std::printf("Read image failed,errno=%d!\r\n", err);
            return false;
        }
        if (!spi_write_data(hDev, kSpiDataWindowAddr, buf.get(), curTransferSize)) {
            fail("Write image into device failed!");
            return false;
        }
        w_req.addr = targetAddr + iFinishSize;
        w_req.size = curTransferSize;
        if (!spi_cmd_request(hDev, &w_req, sizeof(w_req))) {
            fail("Move image into ddr failed!");
            return false;
        }
        w_done_req.crc32 = CRC_32(buf.get(), curTransferSize, w_done_req.crc32);
        iFinishSize += curTransferSize;
        std::printf("Write image (%d%%)\r\n", static_cast<int>(progress_percent(iFinishSize, iFileSize)));
    }

    if (!spi_cmd_request(hDev, &w_done_req, sizeof(w_done_req))) {
        fail("Check whole image failed!");
        return false;
    }
    return true;
}

bool spi_run_system()
{
    SeedCmdRandom();
    RUN_REQUEST req {};
    std::memcpy(req.cmd, RUN_CMD, sizeof(req.cmd));
    req.magic = MakeCmdMagic();

    SpiNode node = spi_open_node("spi_run_system", "No found any spi device for upgrade!");
    if (!node.valid())
        return false;

    std::puts("start to run system...\r");
    if (!spi_cmd_request(node.fd(), &req, sizeof(req))) {
        fail("failed to run system!");
        return false;
    }
    std::puts("Running system ok.\r");
    return true;
}
