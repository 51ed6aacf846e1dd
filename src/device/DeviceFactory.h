// Picks the device class for a chip family and the OS type of the loaded file.
#pragma once

#include <set>

#include "common/Types.h"
#include "device/ZQDevice.h"

using ZQDEVICE_TYPE_SET = std::set<ENUM_ZQDEVICE_TYPE>;

// Every family but ZQNONE and ZQ10.
extern const ZQDEVICE_TYPE_SET g_setAllDeviceType;
// The families served by CZQ30Device.
extern const ZQDEVICE_TYPE_SET g_setZq30DeviceType;

bool IsValidDeviceType(const ZQDEVICE_TYPE_SET& setType, ENUM_ZQDEVICE_TYPE type);

class CDeviceFactory {
public:
    // ZQ30/ZQ31 -> CZQ30Device; otherwise CZQAndroidDevice for ANDROID_OS, else CZQ20Device.
    // Null only when memory runs out. The caller frees the object with FreeDevice.
    static CZQDevice* CreateDevice(STRUCT_ZQDEVICE_DESC& device, ENUM_ZQDEVICE_TYPE devType, ENUM_OS_TYPE osType);
    // Deletes the object and, with it, the transport it owns; null is ignored.
    static void FreeDevice(CZQDevice* pDevice, ENUM_OS_TYPE osType);
};
