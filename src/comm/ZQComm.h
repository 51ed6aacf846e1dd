// The transport for one opened USB device and the command-block records it exchanges.
#pragma once

#include "common/Types.h"
#include "common/ZQLog.h"

// Longest wait for one bulk or control transfer. A working board answers well inside it
// (an erase of 16 MiB included); a board that stops answering fails the transfer.
inline constexpr unsigned int kUsbTransferTimeoutMs = 20000;
// Each read of the status resynchronisation waits at most this long.
inline constexpr unsigned int kUsbClearBufferTimeoutMs = 5000;

#pragma pack(push, 1)
struct CBWCB {
    BYTE ucOperCode;
    BYTE ucReserved;
    DWORD dwAddress;  // big-endian on the wire
    BYTE ucReserved2;
    USHORT usLength;  // big-endian on the wire
    BYTE ucReserved3[7];
};
struct CBW {
    DWORD dwCBWSignature;
    DWORD dwCBWTag;
    DWORD dwCBWTransferLength;
    BYTE ucCBWFlags;
    BYTE ucCBWLUN;
    BYTE ucCBWCBLength;
    CBWCB cbwcb;
};
struct CSW {
    DWORD dwCSWSignature;
    DWORD dwCSWTag;
    DWORD dwCBWDataResidue;
    BYTE ucCSWStatus;
};
#pragma pack(pop)
static_assert(sizeof(CBWCB) == 16);
static_assert(sizeof(CBW) == 31);
static_assert(sizeof(CSW) == 13);
using PCBW = CBW*;
using PCSW = CSW*;

inline constexpr DWORD CBW_SIGN = 0x43425355;  // "USBC"
inline constexpr DWORD CSW_SIGN = 0x53425355;  // "USBS"
inline constexpr BYTE DIRECTION_OUT = 0x00;
inline constexpr BYTE DIRECTION_IN = 0x80;

enum USB_OPERATION_CODE : BYTE {
    TEST_UNIT_READY = 0x00,
    READ_FLASH_ID = 0x01,
    TEST_BAD_BLOCK = 0x03,
    READ_SECTOR = 0x04,
    WRITE_SECTOR = 0x05,
    ERASE_NORMAL = 0x06,
    ERASE_FORCE = 0x0B,
    READ_LBA = 0x14,
    WRITE_LBA = 0x15,
    ERASE_SYSTEMDISK = 0x16,
    READ_SDRAM = 0x17,
    WRITE_SDRAM = 0x18,
    EXECUTE_SDRAM = 0x19,
    READ_FLASH_INFO = 0x1A,
    READ_CHIP_INFO = 0x1B,
    SET_RESET_FLAG = 0x1E,
    WRITE_EFUSE = 0x1F,
    READ_EFUSE = 0x20,
    READ_SPI_FLASH = 0x21,
    WRITE_SPI_FLASH = 0x22,
    WRITE_NEW_EFUSE = 0x23,
    READ_NEW_EFUSE = 0x24,
    ERASE_LBA = 0x25,
    READ_CAPABILITY = 0xAA,
    DEVICE_RESET = 0xFF,
};

enum RESET_SUBCODE : BYTE {
    RST_NONE_SUBCODE = 0,
    RST_RESETMSC_SUBCODE = 1,
    RST_POWEROFF_SUBCODE = 2,
    RST_RESETMASKROM_SUBCODE = 3,
    RST_DISCONNECTRESET_SUBCODE = 4,
};

enum TESTUNIT_SUBCODE : BYTE {
    TU_NONE_SUBCODE = 0,
    TU_ERASESYSTEM_SUBCODE = 0xFE,
    TU_LOWERFORMAT_SUBCODE = 0xFD,
    TU_ERASEUSERDATA_SUBCODE = 0xFB,
    TU_GETUSERSECTOR_SUBCODE = 0xF9,
};

// Result codes of the ZQU_ operations.
inline constexpr int ERR_SUCCESS = 0;
inline constexpr int ERR_DEVICE_WRITE_FAILED = -3;
inline constexpr int ERR_DEVICE_READ_FAILED = -4;
inline constexpr int ERR_CMD_NOTMATCH = -5;
inline constexpr int ERR_DEVICE_UNREADY = -6;
inline constexpr int ERR_FAILED = -8;
inline constexpr int ERR_DEVICE_NOT_SUPPORT = -10;
inline constexpr int ERR_REQUEST_NOT_SUPPORT = -11;
inline constexpr int ERR_REQUEST_FAIL = -12;

// Abstract transport: the ordered operation interface of one opened device.
class CZQComm {
public:
    explicit CZQComm(CZQLog* pLog);
    CZQComm(const CZQComm&) = delete;
    CZQComm& operator=(const CZQComm&) = delete;

    virtual int ZQU_EraseBlock(BYTE ucFlashCS, DWORD dwPos, DWORD dwCount, BYTE ucEraseType) = 0;
    virtual int ZQU_ReadChipInfo(BYTE* lpBuffer) = 0;
    virtual int ZQU_ReadFlashID(BYTE* lpBuffer) = 0;
    virtual int ZQU_ReadFlashInfo(BYTE* lpBuffer, UINT* puiRead = nullptr) = 0;
    virtual int ZQU_ReadCapability(BYTE* lpBuffer) = 0;
    virtual int ZQU_ReadLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode = 0) = 0;
    virtual int ZQU_ReadSector(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) = 0;
    virtual int ZQU_ResetDevice(BYTE bySubCode = RST_NONE_SUBCODE) = 0;
    virtual int ZQU_ResetPipe(BYTE byPipe) = 0;
    virtual int ZQU_SetResetFlag() = 0;
    virtual int ZQU_EraseSystemDisk() = 0;
    virtual int ZQU_TestBadBlock(BYTE ucFlashCS, DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) = 0;
    virtual int ZQU_TestDeviceReady(DWORD* dwTotal = nullptr, DWORD* dwCurrent = nullptr,
                                    BYTE bySubCode = TU_NONE_SUBCODE) = 0;
    virtual int ZQU_WriteLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode = 0) = 0;
    virtual int ZQU_WriteSector(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) = 0;
    virtual int ZQU_WriteSDRam(DWORD dwCount, BYTE* lpBuffer) = 0;
    virtual int ZQU_RunSDRam() = 0;
    virtual int ZQU_ReadEfuse(BYTE* lpBuffer) = 0;
    virtual int ZQU_WriteEfuse(BYTE* lpBuffer) = 0;
    virtual int ZQU_ReadSpiFlash(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) = 0;
    virtual int ZQU_WriteSpiFlash(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) = 0;
    virtual int ZQU_ReadNewEfuse(USHORT usPos, USHORT usSize, BYTE* lpBuffer, BYTE bySubCode) = 0;
    virtual int ZQU_WriteNewEfuse(USHORT usPos, USHORT usSize, BYTE* lpBuffer, BYTE bySubCode) = 0;
    virtual int ZQU_DeviceRequest(DWORD dwRequest, BYTE* lpBuffer, DWORD dwDataSize) = 0;
    virtual int ZQU_MscToZqusb() = 0;
    virtual bool Reset_Usb_Config(STRUCT_ZQDEVICE_DESC devDesc) = 0;
    virtual bool Reset_Usb_Device() = 0;
    virtual int ZQU_EraseLBA(DWORD dwPos, DWORD dwCount) = 0;
    // Every pause of an exchange with the device, the transport's own and those its users make
    // between requests, goes through here; a test double records it instead of sleeping.
    virtual void PauseMs(unsigned int ms);
    // Whether a transfer failed because the device has left the bus.
    bool DeviceLeft() const { return m_bDeviceLeft; }
    virtual ~CZQComm() = default;

protected:
    STRUCT_ZQDEVICE_DESC m_deviceDesc;
    CZQLog* m_log;
    bool m_bDeviceLeft = false;

private:
    virtual bool ZQU_Write(BYTE* lpBuffer, DWORD dwSize) = 0;
    virtual bool ZQU_Read(BYTE* lpBuffer, DWORD dwSize) = 0;
};

// The libusb-1.0 transport.
class CZQUsbComm : public CZQComm {
public:
    CZQUsbComm(STRUCT_ZQDEVICE_DESC devDesc, CZQLog* pLog, bool& bRet);
    ~CZQUsbComm() override;

    int ZQU_EraseBlock(BYTE ucFlashCS, DWORD dwPos, DWORD dwCount, BYTE ucEraseType) override;
    int ZQU_ReadChipInfo(BYTE* lpBuffer) override;
    int ZQU_ReadFlashID(BYTE* lpBuffer) override;
    int ZQU_ReadFlashInfo(BYTE* lpBuffer, UINT* puiRead = nullptr) override;
    int ZQU_ReadCapability(BYTE* lpBuffer) override;
    int ZQU_ReadLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode = 0) override;
    int ZQU_ReadSector(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) override;
    int ZQU_ResetDevice(BYTE bySubCode = RST_NONE_SUBCODE) override;
    int ZQU_ResetPipe(BYTE byPipe) override;
    int ZQU_SetResetFlag() override;
    int ZQU_EraseSystemDisk() override;
    int ZQU_TestBadBlock(BYTE ucFlashCS, DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) override;
    int ZQU_TestDeviceReady(DWORD* dwTotal = nullptr, DWORD* dwCurrent = nullptr,
                            BYTE bySubCode = TU_NONE_SUBCODE) override;
    int ZQU_WriteLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode = 0) override;
    int ZQU_WriteSector(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) override;
    int ZQU_WriteSDRam(DWORD dwCount, BYTE* lpBuffer) override;
    int ZQU_RunSDRam() override;
    int ZQU_ReadEfuse(BYTE* lpBuffer) override;
    int ZQU_WriteEfuse(BYTE* lpBuffer) override;
    int ZQU_ReadSpiFlash(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) override;
    int ZQU_WriteSpiFlash(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer) override;
    int ZQU_ReadNewEfuse(USHORT usPos, USHORT usSize, BYTE* lpBuffer, BYTE bySubCode) override;
    int ZQU_WriteNewEfuse(USHORT usPos, USHORT usSize, BYTE* lpBuffer, BYTE bySubCode) override;
    int ZQU_DeviceRequest(DWORD dwRequest, BYTE* lpBuffer, DWORD dwDataSize) override;
    int ZQU_MscToZqusb() override;
    bool Reset_Usb_Config(STRUCT_ZQDEVICE_DESC devDesc) override;
    bool Reset_Usb_Device() override;
    int ZQU_EraseLBA(DWORD dwPos, DWORD dwCount) override;

private:
    bool ZQU_Write(BYTE* lpBuffer, DWORD dwSize) override;
    bool ZQU_Read(BYTE* lpBuffer, DWORD dwSize) override;

    bool InitializeUsb(STRUCT_ZQDEVICE_DESC devDesc);
    void UninitializeUsb();
    DWORD ZQU_Read_EX(BYTE* lpBuffer, DWORD dwSize);
    bool ZQU_ClearBuffer(CBW& cbw, CSW& csw);
    void InitializeCBW(PCBW pCBW, USB_OPERATION_CODE code);
    // A READ_LBA or WRITE_LBA block for dwCount sectors from sector dwPos; the size of its data phase.
    DWORD InitializeLbaCBW(CBW& cbw, USB_OPERATION_CODE code, DWORD dwPos, DWORD dwCount, BYTE bySubCode);
    DWORD MakeCBWTag();
    int RandomInteger(int low, int high);

    // One command exchange: CBW, optional data phase, CSW. resync selects the status
    // resynchronisation on a mismatched CSW; statusFailCode is returned for status 1.
    int CommandExchange(CBW& cbw, BYTE* lpData, DWORD dwDataSize, bool resync, int statusFailCode, CSW& csw);
    // The status phase of an exchange: reads the CSW of cbw and tests it as CommandExchange does.
    int ReadStatus(CBW& cbw, bool resync, int statusFailCode, CSW& csw);
    // ZQU_Read that tells a failed transfer from one that delivered fewer bytes than asked.
    enum class ReadOutcome { Whole, Short, Failed };
    ReadOutcome ReadExact(BYTE* lpBuffer, DWORD dwSize);
    // The only places that reach libusb for transfers; a test double overrides them (and PauseMs).
    // BulkTransfer reads from m_pipeBulkIn when bIn is set, else writes to m_pipeBulkOut.
    virtual int BulkTransfer(bool bIn, BYTE* lpBuffer, int length, int* transferred, unsigned int timeoutMs);
    virtual int ControlTransfer(BYTE requestType, BYTE request, USHORT value, USHORT index, BYTE* lpBuffer,
                                USHORT length, unsigned int timeoutMs);

    void* m_pUsbHandle;  // libusb_device_handle*
    BYTE m_pipeBulkIn;
    BYTE m_pipeBulkOut;
    int m_interfaceNum;
};
