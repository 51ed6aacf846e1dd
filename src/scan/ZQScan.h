// Finds the tool's devices on the USB bus, picks one, and waits for re-enumerated devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Property.h"
#include "common/Types.h"
#include "common/ZQLog.h"

class CZQScan {
public:
    property<CZQScan, UINT, 3> MSC_TIMEOUT;
    property<CZQScan, UINT, 3> ZQUSB_TIMEOUT;
    property<CZQScan, int, 1> DEVICE_COUNTS;

    UINT GetMSC_TIMEOUT();
    void SetMSC_TIMEOUT(UINT value);
    UINT GetZQUSB_TIMEOUT();
    void SetZQUSB_TIMEOUT(UINT value);
    int GetDEVICE_COUNTS();

    CZQScan(UINT uiMscTimeout, UINT uiZQusbTimeout);
    ~CZQScan();
    CZQScan(const CZQScan&) = delete;
    CZQScan& operator=(const CZQScan&) = delete;

    // Rebuilds both ID tables from the defaults and adds the configured mass-storage pair.
    void SetVidPid(USHORT mscVid = 0, USHORT mscPid = 0);
    // Adds (newVid, newPid) as an alias of the family of (oldVid, oldPid).
    void AddZqusbVidPid(USHORT newVid, USHORT newPid, USHORT oldVid, USHORT oldPid);
    bool FindZqusbVidPid(ENUM_ZQDEVICE_TYPE type, USHORT& usVid, USHORT& usPid);

    int Search(UINT type);
    // Ports ("BUS-PORT[.PORT...]") where other boards of the tool were seen: Wait never takes a
    // device there, so a board waited for after its port reset is not mistaken for a neighbour
    // already in that mode. Compared by bus and full port path: location ids of deep paths coincide.
    void SetOtherBoards(std::vector<std::string> portPaths);
    // The port numbers the waited-for board left from. Wait takes a device back at these ports on
    // any bus (a board that changes speed may come back on another). With `only` (a board picked
    // with -s) it takes nothing else; otherwise a device elsewhere goes by the location rule.
    void SetPortPath(std::vector<uint8_t> ports, bool only);
    // The port numbers of a libusb device as libusb reports them; empty when it has none.
    static std::vector<uint8_t> PortPath(void* usbDevice);
    bool Wait(STRUCT_ZQDEVICE_DESC& device, ENUM_ZQUSB_TYPE usbType, USHORT usVid = 0, USHORT usPid = 0);
    bool MutexWaitPrepare(UINT uiLocationID);
    bool MutexWait(STRUCT_ZQDEVICE_DESC& device, ENUM_ZQUSB_TYPE usbType);
    int GetPos(UINT uiLocationID);
    bool GetDevice(STRUCT_ZQDEVICE_DESC& device, int pos);
    bool SetLogObject(CZQLog* pLog);

private:
    int FindConfigSetPos(ZQDEVICE_CONFIG_SET& devConfigSet, USHORT vid, USHORT pid);
    int FindWaitSetPos(UINT uiLocationID);
    bool IsZqusbDevice(ENUM_ZQDEVICE_TYPE& type, USHORT vid, USHORT pid);
    void EnumerateUsbDevice(ZQDEVICE_DESC_SET& list, UINT& uiTotalMatchDevices);
    void FreeDeviceList(ZQDEVICE_DESC_SET& list);

    UINT m_waitZQusbSecond;
    UINT m_waitMscSecond;
    CZQLog* m_log;
    ZQDEVICE_DESC_SET m_list;
    ZQDEVICE_CONFIG_SET m_deviceConfigSet;
    ZQDEVICE_CONFIG_SET m_deviceMscConfigSet;
    std::vector<UINT> m_waitLocations;  // serves MutexWait only
    std::vector<std::string> m_otherBoards;
    std::vector<uint8_t> m_portPath;
    bool m_portPathOnly = false;
};
