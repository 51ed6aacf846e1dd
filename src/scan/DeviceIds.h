// The device ids that config.ini adds to the built-in ID tables (zqusb_id, msc_id; 0 = none), set
// at start-up and read wherever a scanner is built, and the USB-mode precondition of every USB
// device command.
#pragma once

#include "common/Types.h"

extern USHORT g_usDevNewVid;
extern USHORT g_usDevNewPid;
extern USHORT g_usDevOldVid;
extern USHORT g_usDevOldPid;
extern USHORT g_usMscVid;
extern USHORT g_usMscPid;

// True when the device's USB mode lies in uiSupportType (a mask of ENUM_ZQUSB_TYPE bits); else
// prints "The  Device did not support this operation!" and returns false.
bool check_device_type(STRUCT_ZQDEVICE_DESC& dev, UINT uiSupportType);
