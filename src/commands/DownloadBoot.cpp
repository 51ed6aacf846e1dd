// DB: push a loader's boot code into a device in mask-ROM mode, wait for the loader, and hand a
// signed loader its secure header.
#include <libusb.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "commands/CommSource.h"
#include "commands/Commands.h"
#include "common/ZQLog.h"
#include "device/DeviceFactory.h"
#include "image/ZQImage.h"
#include "scan/DeviceIds.h"
#include "scan/ZQScan.h"

namespace {

// The secure header is the start of the descrambled FlashData entry.
constexpr DWORD kSecureHeaderSize = 2048;
// Same waits as the start-up scanner: mass storage 30 s, loader mode 20 s.
constexpr UINT kWaitMscSeconds = 30;
constexpr UINT kWaitLoaderSeconds = 20;

// The reference on the re-enumerated device that the wait hands to its caller.
struct WaitedDevice {
    STRUCT_ZQDEVICE_DESC& dev;
    bool held = false;

    // Released when the command ends; the descriptor then no longer names a device.
    ~WaitedDevice()
    {
        if (held && dev.pUsbHandle != nullptr) {
            libusb_unref_device(static_cast<libusb_device*>(dev.pUsbHandle));
            dev.pUsbHandle = nullptr;
        }
    }
};

// Where the board is expected back: at the ports it left from, on any bus. A board picked with -s
// is waited for there only, so a board that arrives elsewhere during the wait (a station's next
// board) is never taken for it. Boards of the tool seen at the start are never taken either: they
// are named by bus and full port path, as location ids of deep paths coincide.
struct WaitRule {
    std::vector<std::string> otherBoards;
    std::vector<uint8_t> portPath;
    bool pickedBySelector = false;
    const BoardBack& onBack;
};

bool wait_for_loader(STRUCT_ZQDEVICE_DESC& dev, const WaitRule& rule, WaitedDevice& waited)
{
    CZQScan scan(kWaitMscSeconds, kWaitLoaderSeconds);
    scan.SetVidPid(g_usMscVid, g_usMscPid);
    scan.AddZqusbVidPid(g_usDevNewVid, g_usDevNewPid, g_usDevOldVid, g_usDevOldPid);
    scan.SetOtherBoards(rule.otherBoards);
    scan.SetPortPath(rule.portPath, rule.pickedBySelector);
    waited.held = scan.Wait(dev, ZQUSB_LOADER, 0, 0);
    return waited.held;
}

// Steps after the boot code is running: wait, then the secure header for a signed file.
bool finish_download(STRUCT_ZQDEVICE_DESC& dev, const WaitRule& rule, CZQImage& image, CZQComm& comm,
                     WaitedDevice& waited, BYTE* secureHeader)
{
    std::puts("Waiting for loader...\r");
    comm.Reset_Usb_Device();
    if (!wait_for_loader(dev, rule, waited)) {
        std::puts("Waiting for loader failed\r");
        return false;
    }
    if (rule.onBack && !rule.onBack(dev))
        return false;
    if (!image.SignFlag) {
        std::puts("Download boot ok.\r");
        return true;
    }

    std::puts("Writing secure header to loader...\r");
    comm.Reset_Usb_Config(dev);
    const int iRet = comm.ZQU_WriteSDRam(kSecureHeaderSize, secureHeader);
    if (iRet != 0) {
        ZQ_LOG("Error: write secure head failed, err=%d", iRet);
        std::puts("Failed to write secure head!\r");
        return false;
    }
    std::puts("Download boot ok.\r");
    return true;
}

// A signed loader's secure header, taken out of the file before anything reaches the board: a
// board that ran the boot code of a loader whose header is missing or short could not be given
// it, and would no longer be in mask-ROM mode for another try.
bool take_secure_header(CZQImage& image, std::unique_ptr<BYTE[]>& header)
{
    PBYTE rawData = nullptr;
    PBYTE rawCode = nullptr;
    DWORD dataSize = 0;
    DWORD codeSize = 0;
    const int ret = GetLoaderFromImage(&image, rawData, rawCode, dataSize, codeSize);
    std::unique_ptr<BYTE[]> flashData(ret == 0 ? rawData : nullptr);
    const std::unique_ptr<BYTE[]> flashBoot(ret == 0 ? rawCode : nullptr);
    if (ret != 0) {
        std::puts("Get loader data failed\r");
        return false;
    }
    // The header write sends 2048 bytes: a shorter entry cannot supply them.
    if (dataSize < kSecureHeaderSize) {
        ZQ_LOG("ERROR:download_boot-->FlashData too small,size=%u", dataSize);
        std::puts("Get loader data failed\r");
        return false;
    }
    header = std::move(flashData);
    return true;
}

}  // namespace

bool download_boot(STRUCT_ZQDEVICE_DESC& dev, char* szLoader, const std::vector<std::string>& otherBoards,
                   bool pickedBySelector, const BoardBack& onBack)
{
    if (!check_device_type(dev, ZQUSB_MASKROM))
        return false;

    bool bCheck = false;
    std::unique_ptr<CZQImage> image(new CZQImage(szLoader != nullptr ? szLoader : "", bCheck));
    if (!bCheck) {
        std::puts("Open loader failed,exit download boot!\r");
        return false;
    }

    std::unique_ptr<BYTE[]> secureHeader;
    if (image->SignFlag && !take_secure_header(*image, secureHeader))
        return false;

    const ENUM_ZQDEVICE_TYPE type = image->m_bootObject->SupportDevice;
    dev.emDeviceType = type;

    bool commOk = false;
    std::unique_ptr<CZQComm> comm = OpenCommandComm(dev, commOk);
    if (!commOk || !comm) {
        std::puts("Creating Comm Object failed!\r");
        return false;
    }

    const ENUM_OS_TYPE osType = image->OsType;
    CZQDevice* device = CDeviceFactory::CreateDevice(dev, type, osType);
    if (device == nullptr) {
        std::puts("Creating device object failed!\r");
        return false;
    }
    // From here on the device object owns the transport.
    CZQComm& commRef = *comm;
    device->SetObject(image.get(), comm.release(), g_pLogObject);

    // The port path is read now, while the picked device is still the one on the bus.
    WaitRule rule{otherBoards, CZQScan::PortPath(dev.pUsbHandle), pickedBySelector, onBack};
    bool bSuccess = false;
    WaitedDevice waited{dev};
    std::puts("Download boot...\r");
    if (device->DownloadBoot() != 0)
        std::puts("Download boot failed!\r");
    else
        bSuccess = finish_download(dev, rule, *image, commRef, waited, secureHeader.get());

    image.reset();
    CDeviceFactory::FreeDevice(device, osType);
    return bSuccess;
}
