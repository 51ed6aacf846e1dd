// The built-in USB ID tables: the one place the tool's vendor and product ids are written.
// The udev rules are generated from these rows; docs/access.md's table is checked against them.
#pragma once

#include <array>

#include "common/Types.h"

inline constexpr USHORT kOlderVendorId = 0x5A51;
inline constexpr USHORT kMainVendorId = 0x5A52;
inline constexpr USHORT kThirdVendorId = 0x5A53;

// Products of the main vendor id from this value up are taken as boards of an unknown family.
inline constexpr USHORT kMainVendorFirstBoardPid = 0x100;

// Devices that run the boot ROM or a loader, one row per chip family.
inline constexpr std::array<STRUCT_DEVICE_CONFIG, 14> kDefaultZqusbTable = {{
    {kOlderVendorId, 0x0110, ZQ10_DEVICE},
    {kOlderVendorId, 0x0120, ZQ20_DEVICE},
    {kOlderVendorId, 0x0130, ZQ30_DEVICE},
    {kMainVendorId, 0x0140, ZQ40_DEVICE},
    {kMainVendorId, 0x0121, ZQ21_DEVICE},
    {kMainVendorId, 0x0111, ZQ11_DEVICE},
    {kMainVendorId, 0x0150, ZQ50_DEVICE},
    {kMainVendorId, 0x0122, ZQ22_DEVICE},
    {kMainVendorId, 0x0131, ZQ31_DEVICE},
    {kMainVendorId, 0x0151, ZQ51_DEVICE},
    {kMainVendorId, 0x0160, ZQ60_DEVICE},
    {kMainVendorId, 0x0161, ZQ61_DEVICE},
    {kMainVendorId, 0x0170, ZQ70_DEVICE},
    {kMainVendorId, 0x0180, ZQ80_DEVICE},
}};

// Devices in USB mass-storage mode.
inline constexpr std::array<STRUCT_DEVICE_CONFIG, 5> kDefaultMscTable = {{
    {kOlderVendorId, 0x0010, ZQNONE_DEVICE},
    {kOlderVendorId, 0x0011, ZQNONE_DEVICE},
    {kThirdVendorId, 0x0001, ZQNONE_DEVICE},
    {kMainVendorId, 0x0020, ZQNONE_DEVICE},
    {kMainVendorId, 0x0021, ZQNONE_DEVICE},
}};
