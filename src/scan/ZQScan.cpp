/*
 * Lists USB devices through libusb, sorts them by id pair and bit 0 of bcdUSB into mask ROM,
 * loader and mass-storage boards, and waits for a board that re-enumerates. SetVidPid fills the
 * two id tables and has to run first; AddZqusbVidPid then adds aliases. Search rebuilds m_list
 * from a fresh enumeration, and GetPos and GetDevice read that list by position. Wait leaves
 * m_list alone and polls with its own list, steered by what SetOtherBoards and SetPortPath stored.
 * List entries hold a libusb reference that FreeDeviceList gives back. Nothing here takes a lock.
 */
#include "scan/ZQScan.h"

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "scan/Selector.h"
#include "scan/ZQUsbIds.h"

namespace {

// USB allows at most seven ports in a chain, so arrays of this size hold a full path. For a longer
// one libusb returns an error, not a shortened path.
constexpr int kMaxPortNumbers = 7;

bool is_msc_pair(ZQDEVICE_CONFIG_SET& set, USHORT vid, USHORT pid)
{
    return std::any_of(set.begin(), set.end(),
                       [&](const STRUCT_DEVICE_CONFIG& row) { return row.usVid == vid && row.usPid == pid; });
}

// Whole seconds of a clock that no one can step: a wall clock set forward would end a wait at once,
// set back would stretch it without end.
std::time_t monotonic_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

}  // namespace

// Both id tables start empty: until SetVidPid runs, only main-vendor products from 0x100 up are
// recognised. Both timeouts are in seconds, and the mass-storage one is the first argument.
CZQScan::CZQScan(UINT uiMscTimeout, UINT uiZQusbTimeout)
    : m_waitZQusbSecond(uiZQusbTimeout), m_waitMscSecond(uiMscTimeout), m_log(nullptr)
{
    // The properties call back into this object, so they are bound to its address. DEVICE_COUNTS
    // gets no setter and stays read-only.
    MSC_TIMEOUT.setContainer(this);
    MSC_TIMEOUT.getter(&CZQScan::GetMSC_TIMEOUT);
    MSC_TIMEOUT.setter(&CZQScan::SetMSC_TIMEOUT);
    ZQUSB_TIMEOUT.setContainer(this);
    ZQUSB_TIMEOUT.getter(&CZQScan::GetZQUSB_TIMEOUT);
    ZQUSB_TIMEOUT.setter(&CZQScan::SetZQUSB_TIMEOUT);
    DEVICE_COUNTS.setContainer(this);
    DEVICE_COUNTS.getter(&CZQScan::GetDEVICE_COUNTS);
}

CZQScan::~CZQScan()
{
    // Entries do not drop their libusb reference on destruction, so the list has to go through
    // FreeDeviceList. The log object is deleted here because SetLogObject took ownership of it.
    FreeDeviceList(m_list);
    delete m_log;
    m_log = nullptr;
}

UINT CZQScan::GetMSC_TIMEOUT() { return m_waitMscSecond; }
void CZQScan::SetMSC_TIMEOUT(UINT value) { m_waitMscSecond = value; }
UINT CZQScan::GetZQUSB_TIMEOUT() { return m_waitZQusbSecond; }
void CZQScan::SetZQUSB_TIMEOUT(UINT value) { m_waitZQusbSecond = value; }
int CZQScan::GetDEVICE_COUNTS() { return static_cast<int>(m_list.size()); }

// Assigning the defaults drops aliases added earlier, so AddZqusbVidPid has to be called after
// this, not before.
void CZQScan::SetVidPid(USHORT mscVid, USHORT mscPid)
{
    m_deviceConfigSet.assign(kDefaultZqusbTable.begin(), kDefaultZqusbTable.end());
    m_deviceMscConfigSet.assign(kDefaultMscTable.begin(), kDefaultMscTable.end());
    // Only two zeros mean "no extra pair"; a pair with a single zero is still added.
    if (mscVid == 0 && mscPid == 0)
        return;
    if (FindConfigSetPos(m_deviceMscConfigSet, mscVid, mscPid) == -1)
        m_deviceMscConfigSet.push_back({mscVid, mscPid, ZQNONE_DEVICE});
}

// Does nothing when one of the four ids is zero or the old pair is not in the table. The alias
// goes to the end, so if the new pair already has a row, that earlier row still decides its
// family.
void CZQScan::AddZqusbVidPid(USHORT newVid, USHORT newPid, USHORT oldVid, USHORT oldPid)
{
    if (newVid == 0 || newPid == 0 || oldVid == 0 || oldPid == 0)
        return;
    const int pos = FindConfigSetPos(m_deviceConfigSet, oldVid, oldPid);
    if (pos == -1)
        return;
    const ENUM_ZQDEVICE_TYPE family = m_deviceConfigSet[static_cast<size_t>(pos)].emDeviceType;
    m_deviceConfigSet.push_back({newVid, newPid, family});
}

// Returns the first row of the family, so a built-in pair wins over aliases appended later. The
// outputs stay untouched when no row fits.
bool CZQScan::FindZqusbVidPid(ENUM_ZQDEVICE_TYPE type, USHORT& usVid, USHORT& usPid)
{
    for (const auto& row : m_deviceConfigSet) {
        if (row.emDeviceType == type) {
            usVid = row.usVid;
            usPid = row.usPid;
            return true;
        }
    }
    return false;
}

int CZQScan::FindConfigSetPos(ZQDEVICE_CONFIG_SET& devConfigSet, USHORT vid, USHORT pid)
{
    for (size_t i = 0; i < devConfigSet.size(); ++i) {
        if (devConfigSet[i].usVid == vid && devConfigSet[i].usPid == pid)
            return static_cast<int>(i);
    }
    return -1;
}

// The table decides first; the vendor rule only catches what it lacks. For example 0x5A52:0x0190
// has no default row but is accepted with family ZQNONE_DEVICE, while 0x5A52:0x0020, a
// mass-storage id, lies below 0x100 and is refused.
bool CZQScan::IsZqusbDevice(ENUM_ZQDEVICE_TYPE& type, USHORT vid, USHORT pid)
{
    const int pos = FindConfigSetPos(m_deviceConfigSet, vid, pid);
    if (pos != -1) {
        type = m_deviceConfigSet[static_cast<size_t>(pos)].emDeviceType;
        return true;
    }
    if (vid == kMainVendorId && pid >= kMainVendorFirstBoardPid) {
        type = ZQNONE_DEVICE;
        return true;
    }
    return false;
}

// Appends every device on the bus, unfiltered, and counts them; callers pick the ones they want.
// It uses libusb's default context, which must be initialised beforehand. On a descriptor error
// the entries gathered so far stay in the list with their references, so the caller still has to
// free it.
void CZQScan::EnumerateUsbDevice(ZQDEVICE_DESC_SET& list, UINT& uiTotalMatchDevices)
{
    uiTotalMatchDevices = 0;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &devices);
    if (count < 0) {
        if (m_log)
            m_log->Record("Error:EnumerateUsbDevice-->get_device_list failed,err=%d!", static_cast<int>(count));
        return;
    }
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = devices[i];
        if (!device)
            continue;
        libusb_device_descriptor descriptor {};
        const int ret = libusb_get_device_descriptor(device, &descriptor);
        if (ret < 0) {
            libusb_free_device_list(devices, 1);
            if (m_log)
                m_log->Record("Error:EnumerateUsbDevice-->get_device_descriptor failed,err=%d!", ret);
            return;
        }
        STRUCT_ZQDEVICE_DESC desc {};
        desc.usVid = descriptor.idVendor;
        desc.usPid = descriptor.idProduct;
        desc.usbcdUsb = descriptor.bcdUSB;
        desc.emUsbType = ZQUSB_NONE;
        desc.emDeviceType = ZQNONE_DEVICE;
        desc.pUsbHandle = device;

        // Packs the bus and ports one byte each: bus 1, ports 2 and 3 give 0x010203. A root hub,
        // or an error from the port query, leaves just the bus number. With 32 bits, a fourth port
        // pushes the bus out of the top, so deep paths on different buses can share an id.
        UINT location = libusb_get_bus_number(device);
        uint8_t ports[kMaxPortNumbers] = {};
        const int nPorts = libusb_get_port_numbers(device, ports, kMaxPortNumbers);
        for (int p = 0; p < nPorts; ++p)
            location = (location << 8) + ports[p];
        desc.uiLocationID = location;

        // Index 0 means the device has no serial string. Reading one needs the device opened,
        // which can fail for lack of permission; the device is then still listed, with an empty
        // serial.
        if (descriptor.iSerialNumber != 0) {
            libusb_device_handle* handle = nullptr;
            const int openRet = libusb_open(device, &handle);
            if (openRet != 0) {
                if (m_log)
                    m_log->Record("Error:EnumerateUsbDevice-->get_string_descriptor open failed,err=%d!", openRet);
            } else {
                // libusb keeps room for the terminator itself: the 60-byte field holds 59
                // characters, and a longer serial (USB allows 126) is cut to those 59.
                unsigned char serial[sizeof(desc.szSerial)] = {};
                const int n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                                 sizeof(serial));
                libusb_close(handle);
                if (n < 0) {
                    if (m_log)
                        m_log->Record("Error:EnumerateUsbDevice-->get_string_descriptor failed,err=%d!", n);
                } else {
                    const size_t len = std::min(static_cast<size_t>(n), sizeof(desc.szSerial) - 1);
                    std::memcpy(desc.szSerial, serial, len);
                    desc.szSerial[len] = '\0';
                }
            }
        }

        // The list entry needs a reference of its own, because freeing libusb's list below drops
        // one from each device and could otherwise destroy it.
        libusb_ref_device(device);
        ++uiTotalMatchDevices;
        list.push_back(desc);
    }
    libusb_free_device_list(devices, 1);
}

// Every list filled by EnumerateUsbDevice must end here, or its device references leak. Clearing
// the list also makes a second call harmless.
void CZQScan::FreeDeviceList(ZQDEVICE_DESC_SET& list)
{
    for (auto& desc : list) {
        if (desc.pUsbHandle) {
            libusb_unref_device(static_cast<libusb_device*>(desc.pUsbHandle));
            desc.pUsbHandle = nullptr;
        }
    }
    list.clear();
}

// Type is a bit mask of the modes to keep. Each call invalidates earlier positions and the handles
// GetDevice copied out of the old list. Returns the number of devices kept.
int CZQScan::Search(UINT type)
{
    FreeDeviceList(m_list);
    UINT total = 0;
    EnumerateUsbDevice(m_list, total);

    // The reference is dropped before the entry is erased, since the pointer is gone afterwards.
    // erase returns the next element, so the iterator advances only past entries that stay.
    auto removeIf = [this](auto predicate) {
        for (auto it = m_list.begin(); it != m_list.end();) {
            if (predicate(*it)) {
                if (it->pUsbHandle)
                    libusb_unref_device(static_cast<libusb_device*>(it->pUsbHandle));
                it = m_list.erase(it);
            } else {
                ++it;
            }
        }
    };
    auto isMsc = [this](const STRUCT_ZQDEVICE_DESC& d) {
        return is_msc_pair(m_deviceMscConfigSet, d.usVid, d.usPid);
    };
    auto isZqusb = [this](const STRUCT_ZQDEVICE_DESC& d) {
        ENUM_ZQDEVICE_TYPE family = ZQNONE_DEVICE;
        return IsZqusbDevice(family, d.usVid, d.usPid);
    };

    // Keep the tool's devices and note their family.
    for (auto it = m_list.begin(); it != m_list.end();) {
        ENUM_ZQDEVICE_TYPE family = ZQNONE_DEVICE;
        if (isMsc(*it)) {
            it->emDeviceType = ZQNONE_DEVICE;
        } else if (IsZqusbDevice(family, it->usVid, it->usPid)) {
            it->emDeviceType = family;
        } else {
            if (it->pUsbHandle)
                libusb_unref_device(static_cast<libusb_device*>(it->pUsbHandle));
            it = m_list.erase(it);
            continue;
        }
        ++it;
    }
    // Bit 0 of bcdUSB tells the modes apart: 0x0200 is mask ROM, 0x0201 is a loader. The raw field
    // is tested because emUsbType is still ZQUSB_NONE at this point.
    if (!(type & ZQUSB_MASKROM))
        removeIf([&](const STRUCT_ZQDEVICE_DESC& d) { return isZqusb(d) && (d.usbcdUsb & 1) == 0; });
    if (!(type & ZQUSB_LOADER))
        removeIf([&](const STRUCT_ZQDEVICE_DESC& d) { return isZqusb(d) && (d.usbcdUsb & 1) == 1; });
    if (!(type & ZQUSB_MSC))
        removeIf(isMsc);

    // Mass storage is tested first, since the bcdUSB bit says nothing about the mode of such a
    // device.
    for (auto& d : m_list) {
        if (isMsc(d))
            d.emUsbType = ZQUSB_MSC;
        else if (d.usbcdUsb & 1)
            d.emUsbType = ZQUSB_LOADER;
        else
            d.emUsbType = ZQUSB_MASKROM;
    }
    return static_cast<int>(m_list.size());
}

// Replaces the former set. Strings must have the form usb_port_path produces, because Wait
// compares them as text.
void CZQScan::SetOtherBoards(std::vector<std::string> portPaths)
{
    m_otherBoards = std::move(portPaths);
}

void CZQScan::SetPortPath(std::vector<uint8_t> ports, bool only)
{
    m_portPath = std::move(ports);
    // Without ports no device could ever count as being at the same place, so `only` is dropped
    // then; otherwise Wait would refuse everything until its timeout.
    m_portPathOnly = only && !m_portPath.empty();
}

std::vector<uint8_t> CZQScan::PortPath(void* usbDevice)
{
    if (usbDevice == nullptr)
        return {};
    uint8_t ports[kMaxPortNumbers] = {};
    const int n = libusb_get_port_numbers(static_cast<libusb_device*>(usbDevice), ports, kMaxPortNumbers);
    return n > 0 ? std::vector<uint8_t>(ports, ports + n) : std::vector<uint8_t>{};
}

// Device is both input and output: its location id on entry feeds the location rule, and a match
// overwrites it. Polls until a device passes every filter or time runs out; on a timeout device is
// left as it was.
bool CZQScan::Wait(STRUCT_ZQDEVICE_DESC& device, ENUM_ZQUSB_TYPE usbType, USHORT usVid, USHORT usPid)
{
    const UINT limit = (usbType == ZQUSB_MSC) ? m_waitMscSecond : m_waitZQusbSecond;
    const std::time_t start = monotonic_seconds();
    ZQDEVICE_DESC_SET list;
    bool found = false;

    for (;;) {
        // Whole seconds are compared with ">", so a limit of 5 ends once the count has advanced by
        // 6, a little over 5 to 6 seconds after the start. A limit of 0 still normally gets at
        // least one scan.
        if (monotonic_seconds() - start > static_cast<std::time_t>(limit))
            break;
        FreeDeviceList(list);
        UINT total = 0;
        EnumerateUsbDevice(list, total);

        for (const auto& entry : list) {
            if (!m_otherBoards.empty() &&
                std::find(m_otherBoards.begin(), m_otherBoards.end(), usb_port_path(entry.pUsbHandle)) !=
                    m_otherBoards.end())
                continue;
            // Port numbers alone are compared, without the bus. A match here skips the location
            // rule below but not the id and mode checks.
            const bool samePorts = !m_portPath.empty() && PortPath(entry.pUsbHandle) == m_portPath;
            if (m_portPathOnly && !samePorts)
                continue;
            if (!samePorts) {
                // Location rule: an entry whose second-lowest byte equals the wanted one must not
                // have a smaller id. With 0x010203 wanted, 0x010201 is passed over and 0x010204
                // may match; 0x010305 may too, as its byte 03 differs from 02.
                const UINT wanted = device.uiLocationID;
                if (((entry.uiLocationID >> 8) & 0xFF) == ((wanted >> 8) & 0xFF) && entry.uiLocationID < wanted)
                    continue;
            }
            // Two zeros turn the id filter off; otherwise both ids have to match exactly.
            if ((usVid != 0 || usPid != 0) && (entry.usVid != usVid || entry.usPid != usPid))
                continue;
            ENUM_ZQDEVICE_TYPE family = ZQNONE_DEVICE;
            ENUM_ZQUSB_TYPE mode = ZQUSB_NONE;
            if (IsZqusbDevice(family, entry.usVid, entry.usPid))
                mode = (entry.usbcdUsb & 1) ? ZQUSB_LOADER : ZQUSB_MASKROM;
            else if (is_msc_pair(m_deviceMscConfigSet, entry.usVid, entry.usPid))
                mode = ZQUSB_MSC;
            if (mode != usbType)
                continue;

            device.usVid = entry.usVid;
            device.usPid = entry.usPid;
            device.uiLocationID = entry.uiLocationID;
            device.usbcdUsb = entry.usbcdUsb;
            device.emUsbType = usbType;
            // This extra reference goes with device and keeps the handle alive after the local
            // list is freed below.
            libusb_ref_device(static_cast<libusb_device*>(entry.pUsbHandle));
            device.pUsbHandle = entry.pUsbHandle;
            device.emDeviceType = (usbType == ZQUSB_MSC) ? ZQNONE_DEVICE : family;
            // A board that reports no serial in its new mode keeps the one device already carried.
            if (entry.szSerial[0] != '\0')
                std::memcpy(device.szSerial, entry.szSerial, sizeof(device.szSerial));
            found = true;
            break;
        }
        if (found)
            break;
        // Pauses 10 ms between scans so that the loop does not spin.
        usleep(10 * 1000);
    }
    FreeDeviceList(list);
    return found;
}

// Registers a location once, ignoring duplicates, and returns true in either case. Entries are
// never removed, so a location stays registered for the object's lifetime.
bool CZQScan::MutexWaitPrepare(UINT uiLocationID)
{
    if (FindWaitSetPos(uiLocationID) == -1)
        m_waitLocations.push_back(uiLocationID);
    return true;
}

// Takes no lock: it just refuses a location that MutexWaitPrepare has not registered. Since Wait
// stores the new location in device, a board that came back elsewhere needs registering again
// before the next call.
bool CZQScan::MutexWait(STRUCT_ZQDEVICE_DESC& device, ENUM_ZQUSB_TYPE usbType)
{
    if (FindWaitSetPos(device.uiLocationID) == -1)
        return false;
    return Wait(device, usbType, 0, 0);
}

// Gives the first match in the last Search result, or -1; the position can go straight to
// GetDevice, which rejects -1.
int CZQScan::GetPos(UINT uiLocationID)
{
    for (size_t i = 0; i < m_list.size(); ++i) {
        if (m_list[i].uiLocationID == uiLocationID)
            return static_cast<int>(i);
    }
    return -1;
}

int CZQScan::FindWaitSetPos(UINT uiLocationID)
{
    for (size_t i = 0; i < m_waitLocations.size(); ++i) {
        if (m_waitLocations[i] == uiLocationID)
            return static_cast<int>(i);
    }
    return -1;
}

bool CZQScan::GetDevice(STRUCT_ZQDEVICE_DESC& device, int pos)
{
    if (pos < 0 || m_list.empty() || static_cast<size_t>(pos) >= m_list.size())
        return false;
    const auto& entry = m_list[static_cast<size_t>(pos)];
    device.usVid = entry.usVid;
    device.usPid = entry.usPid;
    device.usbcdUsb = entry.usbcdUsb;
    device.uiLocationID = entry.uiLocationID;
    device.emUsbType = entry.emUsbType;
    device.emDeviceType = entry.emDeviceType;
    // The handle is copied without a new reference, so it is good only while m_list holds the
    // entry, that is until the next Search or the destructor.
    device.pUsbHandle = entry.pUsbHandle;
    std::memcpy(device.szSerial, entry.szSerial, sizeof(device.szSerial));
    device.szSerial[sizeof(device.szSerial) - 1] = '\0';
    return true;
}

// Takes ownership, so the object must come from new and must not be deleted by the caller. Passing
// the current object again keeps it, and null is refused, leaving the old log in place.
bool CZQScan::SetLogObject(CZQLog* pLog)
{
    if (!pLog)
        return false;
    if (m_log != pLog)
        delete m_log;
    m_log = pLog;
    return true;
}
