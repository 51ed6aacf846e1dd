#include <endian.h>

#include <cstdio>
#include <cstring>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "common/InputFile.h"
#include "scan/DeviceIds.h"

namespace {

constexpr DWORD kRunParamMagic = 0x4D505352;  // "RSPM" in memory order
constexpr UINT kImageTrust = 1;
constexpr UINT kImageUboot = 2;
constexpr UINT kImageBoot = 4;
constexpr UINT kFileSizeUnknown = 0xFFFFFFFF;

#pragma pack(push, 1)
struct RUN_PARAM {
    UINT type;
    UINT address;  // bytes
    UINT size;
    UINT reserved;
};
struct RUN_PARAM_HEAD {
    UINT magic;
    UINT param_count;
    RUN_PARAM param[3];
};
#pragma pack(pop)
static_assert(sizeof(RUN_PARAM_HEAD) == 56);

// Size of a file in bytes, or 0xFFFFFFFF when it cannot be opened or its size does not fit the
// 32-bit size field (4 GiB or more).
UINT get_file_size(const char* szFile)
{
    const InputFile file(szFile);
    if (!file) {
        ZQ_LOG("%s failed,err=%d,can't open file: %s\r\n", "get_file_size", file.error(), szFile);
        return kFileSizeUnknown;
    }
    const long long size = file.size();
    if (size > static_cast<long long>(kFileSizeUnknown)) {
        ZQ_LOG("ERROR:%s-->size of %s does not fit,size=%lld", "get_file_size", szFile, size);
        return kFileSizeUnknown;
    }
    // A failed size (-1) and a size of exactly 0xFFFFFFFF both read as "cannot be sized".
    return size < 0 ? kFileSizeUnknown : static_cast<UINT>(size);
}

// Fills one entry; false (after printing the failure line) when the file cannot be sized.
bool fill_param(RUN_PARAM& param, UINT type, UINT sectorAddress, const char* szFile, const char* failLine)
{
    param.type = htole32(type);
    param.address = htole32(sectorAddress << 9);
    const UINT size = get_file_size(szFile);
    if (size == kFileSizeUnknown) {
        std::puts(failLine);
        return false;
    }
    param.size = htole32(size);
    return true;
}

}  // namespace

bool run_system(STRUCT_ZQDEVICE_DESC& dev, UINT uiUbootAddr, UINT uiTrustAddr, UINT uiBootAddr, char* szUboot,
                char* szTrust, char* szBoot)
{
    if (!check_device_type(dev, ZQUSB_MASKROM | ZQUSB_LOADER))
        return false;

    RUN_PARAM_HEAD head;
    std::memset(&head, 0, sizeof(head));
    head.magic = htole32(kRunParamMagic);
    head.param_count = htole32(3);
    if (!fill_param(head.param[0], kImageUboot, uiUbootAddr, szUboot, "Failed to get size of uboot!\r") ||
        !fill_param(head.param[1], kImageTrust, uiTrustAddr, szTrust, "Failed to get size of trust!\r") ||
        !fill_param(head.param[2], kImageBoot, uiBootAddr, szBoot, "Failed to get size of boot!\r"))
        return false;

    bool ok = false;
    std::unique_ptr<CZQComm> comm = OpenCommandComm(dev, ok);
    if (!ok) {
        std::puts("Run System quit, creating comm object failed!\r");
        return false;
    }
    std::puts("start to run system...\r");
    int ret = comm->ZQU_WriteSDRam(sizeof(head), reinterpret_cast<BYTE*>(&head));
    if (ret != ERR_SUCCESS) {
        ZQ_LOG("Error: ZQU_WriteSDRam failed, err=%d", ret);
        std::puts("Failed to send param!\r");
        return false;
    }
    ret = comm->ZQU_RunSDRam();
    if (ret != ERR_SUCCESS) {
        ZQ_LOG("Error: ZQU_RunSDRam failed, err=%d", ret);
        std::puts("Failed to run system!\r");
        return false;
    }
    std::puts("run system ok.\r");
    return true;
}
