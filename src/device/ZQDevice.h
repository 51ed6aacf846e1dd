// Family-specific device objects: the abstract base CZQDevice.
#pragma once

#include <string>

#include "comm/ZQComm.h"
#include "common/Property.h"
#include "common/Types.h"
#include "common/ZQLog.h"
#include "image/ZQImage.h"

// Bytes in m_layerName, terminator included, so a stored name has at most 31 characters.
inline constexpr std::size_t kLayerNameSize = 32;

// Abstract base: the constructor is protected and the command methods are pure virtual, so only a
// family class can be created. ZQ_DEVICE_WORKFLOW_SLOTS at the end of the file overrides every
// pure virtual except DownloadBoot, so a family class that uses it must still write that one. A
// new pure virtual added here needs a matching line in the macro, or the classes relying on it
// become abstract.
class CZQDevice {
public:
    // The last template argument matches the accessors declared further down: 3 goes with a Get
    // and Set pair, 1 with a Get alone. Keep the value type the same in a property and its
    // accessors.
    property<CZQDevice, USHORT, 3> VendorID;
    property<CZQDevice, USHORT, 3> ProductID;
    property<CZQDevice, ENUM_ZQDEVICE_TYPE, 3> DeviceType;
    property<CZQDevice, ENUM_ZQUSB_TYPE, 3> UsbType;
    property<CZQDevice, const char*, 3> LayerName;
    property<CZQDevice, DWORD, 3> LocationID;
    property<CZQDevice, USHORT, 3> BcdUsb;
    property<CZQDevice, ENUM_OS_TYPE, 3> OsType;
    // No setter is declared for this pointer or for the transport below: both are attached
    // together through SetObject.
    property<CZQDevice, CZQLog*, 1> LogObjectPointer;
    property<CZQDevice, CZQComm*, 1> CommObjectPointer;

    USHORT GetVendorID();
    void SetVendorID(USHORT value);
    USHORT GetProductID();
    void SetProductID(USHORT value);
    ENUM_ZQDEVICE_TYPE GetDeviceType();
    void SetDeviceType(ENUM_ZQDEVICE_TYPE value);
    ENUM_ZQUSB_TYPE GetUsbType();
    void SetUsbType(ENUM_ZQUSB_TYPE value);
    const char* GetLayerName();
    void SetLayerName(const char* value);
    DWORD GetLocationID();
    void SetLocationID(DWORD value);
    USHORT GetBcdUsb();
    void SetBcdUsb(USHORT value);
    ENUM_OS_TYPE GetOsType();
    void SetOsType(ENUM_OS_TYPE value);
    CZQLog* GetLogObjectPointer();
    CZQComm* GetCommObjectPointer();

    // The device owns its transport through the plain pointer m_pComm. A member-by-member copy
    // would give one transport two owners, so copying and assignment are both deleted.
    CZQDevice(const CZQDevice&) = delete;
    CZQDevice& operator=(const CZQDevice&) = delete;

    // Attaches the image and the log (borrowed) and the transport (owned from here on).
    // Fails, storing nothing, for a null transport.
    bool SetObject(CZQImage* pImage, CZQComm* pComm, CZQLog* pLog);
    // "bus-port" name of a location id, e.g. 0x0103 -> "1-3".
    static std::string GetLayerString(DWORD dwLocationID);

    // Pushes the 471 then the 472 entries of the loader into a device in mask-ROM mode.
    // 0 ok, -2 entry property, -3 entry data, -4 download request failed.
    virtual int DownloadBoot() = 0;
    // Maintenance-workflow slots: no command of this tool runs them.
    virtual int DownloadIDBlock(bool& bRet) = 0;
    // When a family takes its slots from the macro, the int slots from here on give -1 and the
    // bool slots give false, so a caller has to handle failure from each of them.
    virtual int DownloadImage() = 0;
    // Has two results to keep in step: the macro's version clears bRet as well as returning -1, so
    // a caller that looks at just one of them still sees the failure.
    virtual int PrepareIDB(bool& bRet) = 0;
    virtual bool BufferWriteBack() = 0;
    virtual int EraseIDB() = 0;
    virtual int EraseAllBlocks() = 0;
    virtual int ReadSN() = 0;
    virtual int WriteSN() = 0;
    virtual int ReadMac() = 0;
    virtual int WriteMac() = 0;
    virtual int ReadImei() = 0;
    virtual int WriteImei() = 0;
    virtual int ReadBTAddr() = 0;
    virtual int WriteBTAddr() = 0;
    virtual int GetOldDiskSize() = 0;
    virtual int GetBlocksState() = 0;
    virtual int ReadUID() = 0;
    virtual int ReadCustomData() = 0;
    virtual int WriteCustomData() = 0;
    virtual int ReadAllInfo() = 0;
    virtual int WriteAllInfo() = 0;
    virtual bool ReadCapability() = 0;
    // Virtual so that deleting a family object through a CZQDevice pointer runs the family's
    // destructor too; without it that delete would be undefined.
    virtual ~CZQDevice();

protected:
    explicit CZQDevice(STRUCT_ZQDEVICE_DESC& device);

    virtual bool FindBackupBuffer() = 0;
    // Plain char is signed on some platforms and unsigned on others. Compare a result with
    // static_cast<char>(-1): where char is unsigned, the macro's -1 arrives as 255 and a test for
    // below zero cannot succeed.
    virtual char FindAllIDB() = 0;
    // The macro's version returns -1 without writing IDBlockPos, so read the position only after
    // checking the result.
    virtual char FindIDBlock(char pos, char& IDBlockPos) = 0;
    virtual bool ReserveIDBlock(char iBlockIndex, char iIdblockPos) = 0;
    virtual bool OffsetIDBlock(char pos) = 0;
    virtual bool MakeSector0(PBYTE pSector) = 0;
    // The one sector builder without a result: the macro's version leaves pSector as it was and
    // the caller gets no sign of that.
    virtual void MakeSector1(PBYTE pSector) = 0;
    virtual bool MakeSector2(PBYTE pSector) = 0;
    virtual bool MakeSector3(PBYTE pSector) = 0;
    virtual int MakeIDBlockData(PBYTE lpIDBlock) = 0;
    virtual bool MakeSpareData(PBYTE lpIDBlock, DWORD dwSectorNum, PBYTE lpSpareBuffer) = 0;
    virtual int WriteIDBlock(PBYTE lpIDBlock, PBYTE lpSpareBuffer, DWORD dwSectorNum, bool bErase) = 0;

    // The download shared by every family; the concrete classes add their own pauses.
    int DownloadBootEntries();
    // Writes one "<LAYER name> ..." line when a log is attached.
    void LogLayer(const char* what, int index);

    // Borrowed, as is m_pLog: whoever created the image must keep it alive for as long as the
    // device uses it.
    CZQImage* m_pImage;
    // Owned once SetObject has accepted it, so the caller must not delete it afterwards.
    CZQComm* m_pComm;
    CZQLog* m_pLog;
    USHORT m_vid;
    USHORT m_pid;
    ENUM_ZQDEVICE_TYPE m_device;
    ENUM_OS_TYPE m_os;
    ENUM_ZQUSB_TYPE m_usb;
    DWORD m_locationID;
    USHORT m_bcdUsb;
    char m_layerName[kLayerNameSize];

private:
    // Handles the one table named by type. It is private, so a family class cannot send the 472
    // entries before the 471 ones by calling it; DownloadBootEntries is the call it is given.
    int DownloadTable(ENUM_ZQBOOTENTRY type);
};

// Result of the maintenance-workflow slots, which are not built in this tool.
inline constexpr int kZqWorkflowNotSupported = -1;

// Overrides of the maintenance-workflow slots shared by the three families: they do nothing and
// report failure.
#define ZQ_DEVICE_WORKFLOW_SLOTS                                                                   \
public:                                                                                            \
    int DownloadIDBlock(bool& bRet) override { bRet = false; return kZqWorkflowNotSupported; }    \
    int DownloadImage() override { return kZqWorkflowNotSupported; }                               \
    int PrepareIDB(bool& bRet) override { bRet = false; return kZqWorkflowNotSupported; }         \
    bool BufferWriteBack() override { return false; }                                              \
    int EraseIDB() override { return kZqWorkflowNotSupported; }                                    \
    int EraseAllBlocks() override { return kZqWorkflowNotSupported; }                              \
    int ReadSN() override { return kZqWorkflowNotSupported; }                                      \
    int WriteSN() override { return kZqWorkflowNotSupported; }                                     \
    int ReadMac() override { return kZqWorkflowNotSupported; }                                     \
    int WriteMac() override { return kZqWorkflowNotSupported; }                                    \
    int ReadImei() override { return kZqWorkflowNotSupported; }                                    \
    int WriteImei() override { return kZqWorkflowNotSupported; }                                   \
    int ReadBTAddr() override { return kZqWorkflowNotSupported; }                                  \
    int WriteBTAddr() override { return kZqWorkflowNotSupported; }                                 \
    int GetOldDiskSize() override { return kZqWorkflowNotSupported; }                              \
    int GetBlocksState() override { return kZqWorkflowNotSupported; }                              \
    int ReadUID() override { return kZqWorkflowNotSupported; }                                     \
    int ReadCustomData() override { return kZqWorkflowNotSupported; }                              \
    int WriteCustomData() override { return kZqWorkflowNotSupported; }                             \
    int ReadAllInfo() override { return kZqWorkflowNotSupported; }                                 \
    int WriteAllInfo() override { return kZqWorkflowNotSupported; }                                \
    bool ReadCapability() override { return false; }                                               \
                                                                                                   \
protected:                                                                                         \
    bool FindBackupBuffer() override { return false; }                                             \
    char FindAllIDB() override { return -1; }                                                      \
    char FindIDBlock(char, char&) override { return -1; }                                          \
    bool ReserveIDBlock(char, char) override { return false; }                                     \
    bool OffsetIDBlock(char) override { return false; }                                            \
    bool MakeSector0(PBYTE) override { return false; }                                             \
    void MakeSector1(PBYTE) override {}                                                            \
    bool MakeSector2(PBYTE) override { return false; }                                             \
    bool MakeSector3(PBYTE) override { return false; }                                             \
    int MakeIDBlockData(PBYTE) override { return kZqWorkflowNotSupported; }                        \
    bool MakeSpareData(PBYTE, DWORD, PBYTE) override { return false; }                             \
    int WriteIDBlock(PBYTE, PBYTE, DWORD, bool) override { return kZqWorkflowNotSupported; }       \
                                                                                                   \
public:
