// Fixed-width aliases and the device records shared by every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using BYTE = std::uint8_t;
using PBYTE = BYTE*;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONGLONG = std::uint64_t;
using u32 = std::uint32_t;
using tstring = std::string;
using tchar = char;

// Chip family of a device.
enum ENUM_ZQDEVICE_TYPE : std::uint32_t {
    ZQNONE_DEVICE = 0x00,
    ZQ10_DEVICE = 0x10,
    ZQ11_DEVICE = 0x11,
    ZQ20_DEVICE = 0x20,
    ZQ21_DEVICE = 0x21,
    ZQ22_DEVICE = 0x22,
    ZQ30_DEVICE = 0x30,
    ZQ31_DEVICE = 0x31,
    ZQ40_DEVICE = 0x40,
    ZQ50_DEVICE = 0x50,
    ZQ51_DEVICE = 0x51,
    ZQ60_DEVICE = 0x60,
    ZQ61_DEVICE = 0x61,
    ZQ70_DEVICE = 0x70,
    ZQ80_DEVICE = 0x80,
};

// USB mode of a device; single bits so that sets of modes are masks.
enum ENUM_ZQUSB_TYPE : std::uint32_t {
    ZQUSB_NONE = 0,
    ZQUSB_MASKROM = 1,
    ZQUSB_LOADER = 2,
    ZQUSB_MSC = 4,
};

// One row of an ID table.
struct STRUCT_DEVICE_CONFIG {
    USHORT usVid;
    USHORT usPid;
    ENUM_ZQDEVICE_TYPE emDeviceType;
};
using ZQDEVICE_CONFIG_SET = std::vector<STRUCT_DEVICE_CONFIG>;

// One USB device found by the scanner.
#pragma pack(push, 1)
struct STRUCT_ZQDEVICE_DESC {
    USHORT usVid;
    USHORT usPid;
    USHORT usbcdUsb;
    UINT uiLocationID;
    ENUM_ZQUSB_TYPE emUsbType;
    ENUM_ZQDEVICE_TYPE emDeviceType;
    void* pUsbHandle;  // libusb_device*, a reference held by the list it came from
    char szSerial[60];
};
#pragma pack(pop)
using ZQDEVICE_DESC_SET = std::vector<STRUCT_ZQDEVICE_DESC>;
