/*
 * Runs the shared boot download with no step of its own.
 */
#include "device/ZQ20Device.h"

CZQ20Device::CZQ20Device(STRUCT_ZQDEVICE_DESC& device) : CZQDevice(device) {}
CZQ20Device::~CZQ20Device() = default;

int CZQ20Device::DownloadBoot()
{
    return DownloadBootEntries();
}
