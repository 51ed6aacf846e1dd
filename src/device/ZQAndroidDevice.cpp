/*
 * Uses the base class's boot download unchanged, with no pause afterwards.
 */
#include "device/ZQAndroidDevice.h"

CZQAndroidDevice::CZQAndroidDevice(STRUCT_ZQDEVICE_DESC& device) : CZQDevice(device) {}
CZQAndroidDevice::~CZQAndroidDevice() = default;

int CZQAndroidDevice::DownloadBoot()
{
    return DownloadBootEntries();
}
