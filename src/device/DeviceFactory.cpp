/*
 * Chooses and creates the device object for a chip family and OS type, and deletes it again. The
 * family sets are built from the arrays at start-up and decide the first choice.
 */
#include "device/DeviceFactory.h"

#include <new>

#include "device/ZQ20Device.h"
#include "device/ZQ30Device.h"
#include "device/ZQAndroidDevice.h"

namespace {

constexpr ENUM_ZQDEVICE_TYPE g_arrayAllDeviceType[] = {
    ZQ11_DEVICE, ZQ20_DEVICE, ZQ21_DEVICE, ZQ22_DEVICE, ZQ30_DEVICE, ZQ31_DEVICE, ZQ40_DEVICE,
    ZQ50_DEVICE, ZQ51_DEVICE, ZQ60_DEVICE, ZQ61_DEVICE, ZQ70_DEVICE, ZQ80_DEVICE,
};
constexpr ENUM_ZQDEVICE_TYPE g_arrayZq30DeviceType[] = {ZQ30_DEVICE, ZQ31_DEVICE};

}  // namespace

const ZQDEVICE_TYPE_SET g_setAllDeviceType(std::begin(g_arrayAllDeviceType), std::end(g_arrayAllDeviceType));
const ZQDEVICE_TYPE_SET g_setZq30DeviceType(std::begin(g_arrayZq30DeviceType), std::end(g_arrayZq30DeviceType));

bool IsValidDeviceType(const ZQDEVICE_TYPE_SET& setType, ENUM_ZQDEVICE_TYPE type)
{
    return setType.count(type) != 0;
}

CZQDevice* CDeviceFactory::CreateDevice(STRUCT_ZQDEVICE_DESC& device, ENUM_ZQDEVICE_TYPE devType,
                                        ENUM_OS_TYPE osType)
{
    // The family is tested before the OS type, so a ZQ31 with ANDROID_OS still gets a CZQ30Device.
    if (IsValidDeviceType(g_setAllDeviceType, devType) && IsValidDeviceType(g_setZq30DeviceType, devType))
        return new (std::nothrow) CZQ30Device(device);
    if (osType == ANDROID_OS)
        return new (std::nothrow) CZQAndroidDevice(device);
    return new (std::nothrow) CZQ20Device(device);
}

void CDeviceFactory::FreeDevice(CZQDevice* pDevice, ENUM_OS_TYPE)
{
    // The destructor is virtual, so deleting through the base pointer destroys the derived object
    // too.
    delete pDevice;
}
