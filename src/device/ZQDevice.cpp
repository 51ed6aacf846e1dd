/*
 * Holds one device's identity and sends its boot entries over the transport. The constructor
 * copies the scanned descriptor and ties the public properties to their accessors. SetObject must
 * then supply the transport and an image with a boot object before DownloadBootEntries runs, since
 * DownloadTable uses both without checking. The derived classes' DownloadBoot calls
 * DownloadBootEntries, which sends the 471 table and then the 472 table.
 */
#include "device/ZQDevice.h"

#include <cstdio>
#include <memory>
#include <new>

CZQDevice::CZQDevice(STRUCT_ZQDEVICE_DESC& device)
    : m_pImage(nullptr),
      m_pComm(nullptr),
      m_pLog(nullptr),
      m_vid(device.usVid),
      m_pid(device.usPid),
      m_device(device.emDeviceType),
      m_os(ZQ_OS),
      m_usb(device.emUsbType),
      m_locationID(device.uiLocationID),
      m_bcdUsb(device.usbcdUsb),
      m_layerName{}
{
    // Each property needs its owner and accessors before use. The log and transport properties get
    // no setter, because those pointers are set together in SetObject.
    VendorID.setContainer(this);
    VendorID.getter(&CZQDevice::GetVendorID);
    VendorID.setter(&CZQDevice::SetVendorID);
    ProductID.setContainer(this);
    ProductID.getter(&CZQDevice::GetProductID);
    ProductID.setter(&CZQDevice::SetProductID);
    DeviceType.setContainer(this);
    DeviceType.getter(&CZQDevice::GetDeviceType);
    DeviceType.setter(&CZQDevice::SetDeviceType);
    UsbType.setContainer(this);
    UsbType.getter(&CZQDevice::GetUsbType);
    UsbType.setter(&CZQDevice::SetUsbType);
    LayerName.setContainer(this);
    LayerName.getter(&CZQDevice::GetLayerName);
    LayerName.setter(&CZQDevice::SetLayerName);
    LocationID.setContainer(this);
    LocationID.getter(&CZQDevice::GetLocationID);
    LocationID.setter(&CZQDevice::SetLocationID);
    BcdUsb.setContainer(this);
    BcdUsb.getter(&CZQDevice::GetBcdUsb);
    BcdUsb.setter(&CZQDevice::SetBcdUsb);
    OsType.setContainer(this);
    OsType.getter(&CZQDevice::GetOsType);
    OsType.setter(&CZQDevice::SetOsType);
    LogObjectPointer.setContainer(this);
    LogObjectPointer.getter(&CZQDevice::GetLogObjectPointer);
    CommObjectPointer.setContainer(this);
    CommObjectPointer.getter(&CZQDevice::GetCommObjectPointer);

    // The name is derived here once; a later SetLocationID does not refresh it.
    SetLayerName(GetLayerString(m_locationID).c_str());
}

CZQDevice::~CZQDevice()
{
    // Only the transport is owned; the image and the log are left to whoever supplied them.
    delete m_pComm;
}

USHORT CZQDevice::GetVendorID() { return m_vid; }
void CZQDevice::SetVendorID(USHORT value) { m_vid = value; }
USHORT CZQDevice::GetProductID() { return m_pid; }
void CZQDevice::SetProductID(USHORT value) { m_pid = value; }
ENUM_ZQDEVICE_TYPE CZQDevice::GetDeviceType() { return m_device; }
void CZQDevice::SetDeviceType(ENUM_ZQDEVICE_TYPE value) { m_device = value; }
ENUM_ZQUSB_TYPE CZQDevice::GetUsbType() { return m_usb; }
void CZQDevice::SetUsbType(ENUM_ZQUSB_TYPE value) { m_usb = value; }
const char* CZQDevice::GetLayerName() { return m_layerName; }
void CZQDevice::SetLayerName(const char* value)
{
    // A longer name is cut to fit the array, and null becomes an empty name.
    std::snprintf(m_layerName, sizeof(m_layerName), "%s", value != nullptr ? value : "");
}
DWORD CZQDevice::GetLocationID() { return m_locationID; }
void CZQDevice::SetLocationID(DWORD value) { m_locationID = value; }
USHORT CZQDevice::GetBcdUsb() { return m_bcdUsb; }
void CZQDevice::SetBcdUsb(USHORT value) { m_bcdUsb = value; }
ENUM_OS_TYPE CZQDevice::GetOsType() { return m_os; }
void CZQDevice::SetOsType(ENUM_OS_TYPE value) { m_os = value; }
CZQLog* CZQDevice::GetLogObjectPointer() { return m_pLog; }
CZQComm* CZQDevice::GetCommObjectPointer() { return m_pComm; }

std::string CZQDevice::GetLayerString(DWORD dwLocationID)
{
    char name[kLayerNameSize];
    // The low byte goes after the dash and the rest before it: 0x0103 gives "1-3".
    std::snprintf(name, sizeof(name), "%d-%d", static_cast<int>(dwLocationID >> 8),
                  static_cast<int>(dwLocationID & 0xFF));
    return name;
}

// On success the device takes over pComm and deletes it in its destructor. A null pComm is refused
// before anything changes. The image may be null, in which case the OS type falls back to ZQ_OS.
bool CZQDevice::SetObject(CZQImage* pImage, CZQComm* pComm, CZQLog* pLog)
{
    if (pComm == nullptr)
        return false;
    m_pImage = pImage;
    m_pComm = pComm;
    m_pLog = pLog;
    m_os = pImage != nullptr ? static_cast<ENUM_OS_TYPE>(pImage->OsType) : ZQ_OS;
    return true;
}

void CZQDevice::LogLayer(const char* what, int index)
{
    if (m_pLog != nullptr)
        m_pLog->Record("<LAYER %s> ERROR:DownloadBoot-->%s failed,index(%d)", m_layerName, what, index);
}

// Sends one table's entries in index order and stops at the first failure: -2 for an entry's
// properties, -3 for its buffer or data, -4 for the transfer. Entries already sent are not undone.
int CZQDevice::DownloadTable(ENUM_ZQBOOTENTRY type)
{
    CZQBoot& boot = *m_pImage->m_bootObject;
    const bool is471 = type == ENTRY471;
    const unsigned count = is471 ? boot.Entry471Count : boot.Entry472Count;
    const DWORD request = is471 ? 0x471 : 0x472;
    for (unsigned i = 0; i < count; ++i) {
        const BYTE index = static_cast<BYTE>(i);
        DWORD size = 0;
        DWORD delay = 0;
        if (!boot.GetEntryProperty(type, index, size, delay)) {
            LogLayer(is471 ? "GetEntry471Property" : "GetEntry472Property", static_cast<int>(i));
            return -2;
        }
        // An empty entry is skipped whole, its delay included.
        if (size == 0)
            continue;
        // nothrow turns a failed allocation into a null pointer, reported as -3 like unreadable
        // data.
        std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[size]);
        if (!data || !boot.GetEntryData(type, index, data.get())) {
            LogLayer(is471 ? "GetEntry471Data" : "GetEntry472Data", static_cast<int>(i));
            return -3;
        }
        if (m_pComm->ZQU_DeviceRequest(request, data.get(), size) != 0) {
            LogLayer(is471 ? "Boot_VendorRequest471" : "Boot_VendorRequest472", static_cast<int>(i));
            return -4;
        }
        // The entry's buffer is released before the pause rather than held through it.
        data.reset();
        if (delay != 0)
            m_pComm->PauseMs(delay);
    }
    return 0;
}

int CZQDevice::DownloadBootEntries()
{
    // The 472 entries go out only after the whole 471 table succeeded; an empty table counts as
    // success.
    const int ret = DownloadTable(ENTRY471);
    if (ret != 0)
        return ret;
    return DownloadTable(ENTRY472);
}
