/*
 * Defines the id globals, zero until set, and a mode check that fails when a device mode bit lies
 * outside the mask.
 */
#include "scan/DeviceIds.h"

#include <cstdio>

USHORT g_usDevNewVid = 0;
USHORT g_usDevNewPid = 0;
USHORT g_usDevOldVid = 0;
USHORT g_usDevOldPid = 0;
USHORT g_usMscVid = 0;
USHORT g_usMscPid = 0;

bool check_device_type(STRUCT_ZQDEVICE_DESC& dev, UINT uiSupportType)
{
    if ((static_cast<UINT>(dev.emUsbType) & ~uiSupportType) == 0)
        return true;
    std::fputs("The  Device did not support this operation!\r\n", stdout);
    return false;
}
