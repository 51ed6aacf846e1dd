// SDB: the loader's data and code parts pushed into on-chip RAM for the boot ROM, then the
// secure header handed to the started loader.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/CRC.h"
#include "common/ZQLog.h"
#include "image/ZQImage.h"
#include "spi/SpiAccess.h"
#include "spi/SpiCommands.h"
#include "spi/SpiRequest.h"

namespace {

// Length of the block cut from the front of a tagged data part. Written at 0xFEC02000 it ends at
// 0xFEC027FF, below the loader code at 0xFEC03000.
constexpr UINT kSecureHeaderSize = 2048;

void fail(const char* message) { std::printf("%s\r\n", message); }

// Puts the checksum in the upper half and sets bit 0, so a CRC of 0xABCD gives 0xABCD0001. The
// cast comes before the shift so that the shift is done on an unsigned value.
UINT boot_flag(const BYTE* data, UINT size) { return static_cast<UINT>(CRC_CCITT(data, size)) << 16 | 1u; }

// Waits for the started loader to show the ready flag in status register 2.
bool wait_loader_ready(int fd)
{
    // A failed status read ends this wait at once, while a wrong value is printed and read again
    // until the time limit.
    return spi_poll_within_limit([fd]() {
        UINT status = 0;
        if (!spi_read_status2_reg(fd, status))
            return SpiPoll::Abort;
        if (status == kSpiReadyFlag)
            return SpiPoll::Done;
        std::printf("0x%x!=0x0FF0AA55!\r\n", status);
        return SpiPoll::Again;
    });
}

}  // namespace

bool spi_download_boot(char* szLoader)
{
    static constexpr const char* kOp = "spi_download_boot";
    // Must run before MakeCmdMagic below, which draws from the generator seeded here.
    SeedCmdRandom();

    SpiNode node = spi_open_node(kOp, "No found any spi device for upgrade!");
    if (!node.valid())
        return false;
    const int hDev = node.fd();

    bool bCheck = false;
    auto pImage = std::make_unique<CZQImage>(szLoader, bCheck);
    if (!bCheck) {
        fail("Open loader failed!");
        return false;
    }

    // Has to come before the loader is written: the check leaves its test word at
    // kSpiIramDataAddr, which the first upload then overwrites.
    if (!spi_link_check(hDev, SpiLinkVariant::BootDownload))
        return false;

    PBYTE rawData = nullptr;
    PBYTE rawCode = nullptr;
    DWORD dwLoaderDataSize = 0;
    DWORD dwLoaderCodeSize = 0;
    if (GetLoaderFromImage(pImage.get(), rawData, rawCode, dwLoaderDataSize, dwLoaderCodeSize) != 0) {
        fail("Getting loader failed!");
        return false;
    }
    // Both buffers belong to this command from here on.
    const std::unique_ptr<BYTE[]> loaderData(rawData);
    const std::unique_ptr<BYTE[]> loaderCode(rawCode);

    std::printf("Boot Req Addr=0x%08x\r\n", kSpiMailboxAddr);

    const BYTE* pLoaderData = loaderData.get();
    const BYTE* pSecureHead = nullptr;
    // The length is tested first so that memcmp never reads past a data part shorter than the tag.
    if (dwLoaderDataSize >= sizeof(ZQ_SECURE_TAG) &&
        std::memcmp(pLoaderData, ZQ_SECURE_TAG, sizeof(ZQ_SECURE_TAG)) == 0) {
        // A tagged data part must hold the whole header; refuse it before anything is sent.
        if (dwLoaderDataSize < kSecureHeaderSize) {
            ZQ_LOG("ERROR:%s-->secure loader data too small,size=%u", kOp, dwLoaderDataSize);
            fail("Getting loader failed!");
            return false;
        }
        // Still points into the buffer owned by loaderData, so the header stays readable for the
        // second upload. It also serves as the mark of a secure loader: null means no tag was
        // found and both header steps are left out.
        pSecureHead = pLoaderData;
        // From here on pointer and size describe the loader data alone: a part of 10240 bytes
        // leaves 8192 to send, and the CRC in its request covers just those.
        pLoaderData += kSecureHeaderSize;
        dwLoaderDataSize -= kSecureHeaderSize;

        std::puts("start to write secure header.\r");
        if (!spi_write_data(hDev, kSpiIramDataAddr, pSecureHead, kSecureHeaderSize)) {
            fail("Failed to write secure header!");
            return false;
        }
        // The verdict must be in before going on, because the loader data is written to the same
        // address and replaces the header.
        if (!spi_request(hDev, kSpiBootCmdData, boot_flag(pSecureHead, kSecureHeaderSize), kSpiIramDataAddr,
                         kSecureHeaderSize)) {
            fail("Failed to run request at the state of secure header!");
            return false;
        }
    }

    std::puts("start to write loader data.\r");
    if (!spi_write_data(hDev, kSpiIramDataAddr, pLoaderData, dwLoaderDataSize)) {
        fail("Failed to write loader data!");
        return false;
    }
    if (!spi_request(hDev, kSpiBootCmdData, boot_flag(pLoaderData, dwLoaderDataSize), kSpiIramDataAddr,
                     dwLoaderDataSize)) {
        fail("Failed to run request at the state of flash data!");
        return false;
    }

    std::puts("start to write loader code.\r");
    if (!spi_write_data(hDev, kSpiIramCodeAddr, loaderCode.get(), dwLoaderCodeSize)) {
        fail("Failed to write loader code!");
        return false;
    }
    if (!spi_request(hDev, kSpiBootCmdCode, boot_flag(loaderCode.get(), dwLoaderCodeSize), kSpiIramCodeAddr,
                     dwLoaderCodeSize)) {
        fail("Failed to run request at the state of flash code!");
        return false;
    }

    std::puts("start to wait loader running.\r");
    // Commands in the tagged format are sent only after this, since it is the started loader that
    // gets the header below.
    if (!wait_loader_ready(hDev)) {
        fail("Failed to wait loader!");
        return false;
    }

    if (pSecureHead) {
        std::puts("start to write secure header to loader...\r");
        // Sent a second time because the loader data has since overwritten the first copy at this
        // address.
        if (!spi_write_data(hDev, kSpiIramDataAddr, pSecureHead, kSecureHeaderSize)) {
            fail("Failed to write secure header!");
            return false;
        }
        // Zeroing clears the reserved words; the status is left to spi_cmd_request, which sets it
        // to pending.
        WRITE_REQUEST req {};
        std::memcpy(req.cmd, ZQ_SECURE_TAG, sizeof(req.cmd));
        req.magic = MakeCmdMagic();
        req.size = kSecureHeaderSize;
        req.addr = kSpiIramDataAddr;
        if (!spi_cmd_request(hDev, &req, sizeof(req))) {
            fail("Failed to run request at the state of secure header!");
            return false;
        }
    }

    std::puts("SPI Download boot ok.\r");
    return true;
}
