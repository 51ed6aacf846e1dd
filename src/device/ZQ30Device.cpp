#include "device/ZQ30Device.h"

CZQ30Device::CZQ30Device(STRUCT_ZQDEVICE_DESC& device) : CZQDevice(device) {}
CZQ30Device::~CZQ30Device() = default;

int CZQ30Device::DownloadBoot()
{
    const int ret = DownloadBootEntries();
    if (ret != 0)
        return ret;
    // These families need a moment after the last entry before the USB port is reset.
    m_pComm->PauseMs(1000);
    return 0;
}
