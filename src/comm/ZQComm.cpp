/*
 * Talks to a USB device through libusb: opens it, picks its bulk endpoints, and sends commands as
 * a request block, an optional data phase and a status block. InitializeUsb must succeed first,
 * since the command methods check the stored device type before they use the bus. Commands build a
 * CBW with a random tag, and ReadStatus accepts only a CSW with the same tag, optionally
 * discarding stale ones. The mask-ROM download works differently: it uses control transfers and
 * has no status block. The handle, the two endpoint addresses and the device description are the
 * state shared by these steps.
 */
#include "comm/ZQComm.h"

#include <endian.h>
#include <unistd.h>

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>

#include "common/CRC.h"

// Error lines of the transport go to its own log object, when it has one.
#define COMM_LOG(...)                     \
    do {                                  \
        if (m_log)                        \
            m_log->Record(__VA_ARGS__);   \
    } while (0)

namespace {

// A status read counts only when exactly this many bytes arrive; a shorter answer is treated as no
// status.
constexpr DWORD kCswSize = sizeof(CSW);
// ZQU_ClearBuffer gives up once it has drained more than 16383 bytes without meeting the wanted
// status.
constexpr DWORD kClearBufferLimit = 0x3FFF;
constexpr unsigned int kClearBufferPauseMs = 3000;

// Vendor control transfer of the mask-ROM download.
constexpr BYTE kDeviceRequestType = 0x40;
constexpr BYTE kDeviceRequest = 0x0C;
constexpr DWORD kDeviceRequestPiece = 4096;

// The two header fields of a command block that depend on the opcode alone: the direction flag and
// the length of the command part.
struct OpcodeFormat {
    BYTE flags;
    BYTE cbLength;
};

// The direction is set even for commands sent without a data phase, such as TEST_UNIT_READY. A new
// opcode must be added here, because one not listed gets zero for both fields and would go out
// with a command length of 0.
OpcodeFormat opcode_format(USB_OPERATION_CODE code)
{
    switch (code) {
    case TEST_UNIT_READY:
    case READ_FLASH_ID:
    case READ_FLASH_INFO:
    case READ_CHIP_INFO:
    case READ_EFUSE:
    case READ_CAPABILITY:
        return {DIRECTION_IN, 6};
    case TEST_BAD_BLOCK:
    case READ_SECTOR:
    case READ_LBA:
    case READ_SDRAM:
    case READ_SPI_FLASH:
    case READ_NEW_EFUSE:
        return {DIRECTION_IN, 10};
    case WRITE_SECTOR:
    case ERASE_NORMAL:
    case ERASE_FORCE:
    case WRITE_LBA:
    case WRITE_SDRAM:
    case EXECUTE_SDRAM:
    case WRITE_EFUSE:
    case WRITE_SPI_FLASH:
    case WRITE_NEW_EFUSE:
    case ERASE_LBA:
        return {DIRECTION_OUT, 10};
    case ERASE_SYSTEMDISK:
    case SET_RESET_FLAG:
    case DEVICE_RESET:
        return {DIRECTION_OUT, 6};
    }
    return {0, 0};
}

// Gate for the block commands. A device opened as ZQUSB_MSC fails it and gets
// ERR_DEVICE_NOT_SUPPORT before anything is sent.
bool allowed_in_command_mode(const STRUCT_ZQDEVICE_DESC& desc)
{
    return desc.emUsbType == ZQUSB_MASKROM || desc.emUsbType == ZQUSB_LOADER;
}

// The signature is converted to host order for the comparison with the constant. The tags are
// compared as stored, because InitializeCBW already put the tag in little-endian order and the
// device returns the same bytes.
bool csw_matches(const CSW& csw, const CBW& cbw)
{
    return le32toh(csw.dwCSWSignature) == CSW_SIGN && csw.dwCSWTag == cbw.dwCBWTag;
}

}  // namespace

// pLog may be null, in which case COMM_LOG records nothing. The description is zeroed so that it
// holds no stray values until InitializeUsb fills it.
CZQComm::CZQComm(CZQLog* pLog) : m_log(pLog) { std::memset(&m_deviceDesc, 0, sizeof(m_deviceDesc)); }

// A constructor cannot return a result, so bRet carries it. The object exists even when bRet is
// false, and its destructor then closes a handle that was opened before the failure.
CZQUsbComm::CZQUsbComm(STRUCT_ZQDEVICE_DESC devDesc, CZQLog* pLog, bool& bRet)
    : CZQComm(pLog), m_pUsbHandle(nullptr), m_pipeBulkIn(0), m_pipeBulkOut(0), m_interfaceNum(-1)
{
    bRet = InitializeUsb(devDesc);
}

CZQUsbComm::~CZQUsbComm() { UninitializeUsb(); }

// ---------------------------------------------------------------------------------------------
// Connection

bool CZQUsbComm::InitializeUsb(STRUCT_ZQDEVICE_DESC devDesc)
{
    // These assignments drop an old handle without closing it, so an object that is already open
    // must go through UninitializeUsb first, as Reset_Usb_Config does.
    m_pUsbHandle = nullptr;
    m_pipeBulkIn = 0;
    m_pipeBulkOut = 0;
    m_interfaceNum = -1;
    if (!devDesc.pUsbHandle)
        return false;
    m_deviceDesc = devDesc;

    // The description's pUsbHandle is a libusb_device, not an open handle. m_pUsbHandle holds what
    // libusb_open returns, and this object closes it.
    auto* device = static_cast<libusb_device*>(devDesc.pUsbHandle);
    libusb_device_handle* handle = nullptr;
    int ret = libusb_open(device, &handle);
    if (ret != 0) {
        COMM_LOG("Error:InitializeUsb-->open device failed,err=%d", ret);
        return false;
    }
    // Stored before the remaining steps, so that if one of them fails UninitializeUsb can still
    // close the handle.
    m_pUsbHandle = handle;

    libusb_config_descriptor* config = nullptr;
    ret = libusb_get_active_config_descriptor(device, &config);
    if (ret != 0) {
        COMM_LOG("Error:InitializeUsb-->get device config descriptor failed,err=%d", ret);
        return false;
    }

    // Mass storage devices are recognised by class 0x08 and protocol 0x50, the others by the
    // vendor-specific class 0xFF and protocol 0x05. The subclass is 0x06 for both.
    const bool massStorage = m_deviceDesc.emUsbType == ZQUSB_MSC;
    const BYTE wantClass = massStorage ? 0x08 : 0xFF;
    const BYTE wantSubClass = 0x06;
    const BYTE wantProtocol = massStorage ? 0x50 : 0x05;

    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = intf.altsetting[a];
            // Settings without endpoints are skipped together with those of another class, as they
            // could not supply a pipe.
            if (setting.bNumEndpoints == 0 || setting.bInterfaceClass != wantClass ||
                setting.bInterfaceSubClass != wantSubClass || setting.bInterfaceProtocol != wantProtocol)
                continue;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const BYTE address = setting.endpoint[e].bEndpointAddress;
                if (address & LIBUSB_ENDPOINT_IN) {
                    // The first endpoint found in each direction wins. Zero means not found yet,
                    // which works because endpoint 0 is the control endpoint and is not listed in
                    // an interface descriptor.
                    if (m_pipeBulkIn == 0)
                        m_pipeBulkIn = address;
                } else if (m_pipeBulkOut == 0) {
                    m_pipeBulkOut = address;
                }
                if (m_pipeBulkIn != 0 && m_pipeBulkOut != 0) {
                    m_interfaceNum = i;
                    // The descriptor is freed before the claim, so both outcomes of the claim
                    // return without leaking it. Nothing after this line may use setting or intf,
                    // which point into it.
                    libusb_free_config_descriptor(config);
                    ret = libusb_claim_interface(handle, m_interfaceNum);
                    if (ret != 0) {
                        COMM_LOG("Error:libusb_claim_interface failed,err=%d", ret);
                        return false;
                    }
                    return true;
                }
            }
        }
    }
    // Reached when no matching interface gave both directions. The handle stays open until
    // UninitializeUsb.
    libusb_free_config_descriptor(config);
    return false;
}

// May be called repeatedly: a null handle skips the close. Clearing the description as well means
// that a later command cannot rely on the type of the device that was closed.
void CZQUsbComm::UninitializeUsb()
{
    if (m_pUsbHandle) {
        libusb_close(static_cast<libusb_device_handle*>(m_pUsbHandle));
        m_pUsbHandle = nullptr;
    }
    std::memset(&m_deviceDesc, 0, sizeof(m_deviceDesc));
    m_pipeBulkIn = 0;
    m_pipeBulkOut = 0;
}

// devDesc is passed by value, so the caller's copy survives UninitializeUsb clearing m_deviceDesc.
bool CZQUsbComm::Reset_Usb_Config(STRUCT_ZQDEVICE_DESC devDesc)
{
    UninitializeUsb();
    return InitializeUsb(devDesc);
}

// The handle and pipe addresses are left as they were, whatever the result.
bool CZQUsbComm::Reset_Usb_Device()
{
    if (!m_pUsbHandle)
        return false;
    return libusb_reset_device(static_cast<libusb_device_handle*>(m_pUsbHandle)) == 0;
}

int CZQUsbComm::BulkTransfer(bool bIn, BYTE* lpBuffer, int length, int* transferred, unsigned int timeoutMs)
{
    *transferred = 0;
    // Gives the same code as a lost device, so ReadExact also sets m_bDeviceLeft when there is no
    // open handle.
    if (!m_pUsbHandle)
        return LIBUSB_ERROR_NO_DEVICE;
    return libusb_bulk_transfer(static_cast<libusb_device_handle*>(m_pUsbHandle), bIn ? m_pipeBulkIn : m_pipeBulkOut,
                                lpBuffer, length, transferred, timeoutMs);
}

// Unlike BulkTransfer, which returns 0 for success, this returns the number of bytes moved, or a
// negative libusb error. Callers must therefore compare the result with the length they asked for.
int CZQUsbComm::ControlTransfer(BYTE requestType, BYTE request, USHORT value, USHORT index, BYTE* lpBuffer,
                                USHORT length, unsigned int timeoutMs)
{
    if (!m_pUsbHandle)
        return LIBUSB_ERROR_NO_DEVICE;
    return libusb_control_transfer(static_cast<libusb_device_handle*>(m_pUsbHandle), requestType, request, value,
                                   index, lpBuffer, length, timeoutMs);
}

// sleep_for takes any entry pause a loader file asks for; microseconds in 32 bits would wrap.
void CZQComm::PauseMs(unsigned int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool CZQUsbComm::ZQU_Write(BYTE* lpBuffer, DWORD dwSize)
{
    // libusb takes the length as an int, so a larger size would turn negative in the cast.
    if (dwSize > static_cast<DWORD>(INT_MAX))
        return false;
    int sent = 0;
    const int ret = BulkTransfer(false, lpBuffer, static_cast<int>(dwSize), &sent, kUsbTransferTimeoutMs);
    if (ret != 0) {
        COMM_LOG("Error:ZQU_Write failed,err=%d", ret);
        return false;
    }
    // A transfer can end without an error and still move fewer bytes; that is a failure too, since
    // the device would be left waiting for the rest.
    if (static_cast<DWORD>(sent) != dwSize) {
        COMM_LOG("Error:ZQU_Write failed,size=%d,read=%d", static_cast<int>(dwSize), sent);
        return false;
    }
    return true;
}

bool CZQUsbComm::ZQU_Read(BYTE* lpBuffer, DWORD dwSize) { return ReadExact(lpBuffer, dwSize) == ReadOutcome::Whole; }

// Separates a short answer from a failed transfer because ZQU_ReadLBA must treat them differently:
// after a short data phase a status still follows. ZQU_Read folds both into false.
CZQUsbComm::ReadOutcome CZQUsbComm::ReadExact(BYTE* lpBuffer, DWORD dwSize)
{
    if (dwSize > static_cast<DWORD>(INT_MAX))
        return ReadOutcome::Failed;
    int got = 0;
    const int ret = BulkTransfer(true, lpBuffer, static_cast<int>(dwSize), &got, kUsbTransferTimeoutMs);
    if (ret != 0) {
        COMM_LOG("Error:ZQU_Read failed,err=%d", ret);
        if (ret == LIBUSB_ERROR_NO_DEVICE)
            m_bDeviceLeft = true;
        return ReadOutcome::Failed;
    }
    if (static_cast<DWORD>(got) != dwSize) {
        COMM_LOG("Error:ZQU_Read failed,size=%d,read=%d", static_cast<int>(dwSize), got);
        return ReadOutcome::Short;
    }
    return ReadOutcome::Whole;
}

// Accepts any length and returns the count, with its own timeout, for draining the pipe. An error,
// a timeout included, gives 0, which ZQU_ClearBuffer counts as a failed try.
DWORD CZQUsbComm::ZQU_Read_EX(BYTE* lpBuffer, DWORD dwSize)
{
    if (dwSize > static_cast<DWORD>(INT_MAX))
        return 0;
    int got = 0;
    const int ret = BulkTransfer(true, lpBuffer, static_cast<int>(dwSize), &got, kUsbClearBufferTimeoutMs);
    if (ret != 0) {
        COMM_LOG("Error:ZQU_Read_EX failed,err=%d", ret);
        return 0;
    }
    return static_cast<DWORD>(got);
}

// ---------------------------------------------------------------------------------------------
// Command blocks

namespace {

// Seeds the C library generator once per process, from the time with its nanoseconds and the
// process id. Unseeded, every run would draw the same tags, and a status an earlier run left
// behind (killed before it read it) would match this run's first tag and pass for its answer.
void seed_tags_once()
{
    // The initialiser of a function-local static runs once, even if several threads arrive
    // together.
    static const bool seeded = [] {
        timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        const unsigned long long mix = static_cast<unsigned long long>(ts.tv_sec) * 1000000007ULL +
                                       static_cast<unsigned long long>(ts.tv_nsec) +
                                       (static_cast<unsigned long long>(getpid()) << 32);
        // srand takes only 32 bits, and the process id was shifted into the upper half. Folding
        // that half onto the lower one keeps it in the seed; a plain cast would drop it.
        std::srand(static_cast<unsigned>(mix ^ (mix >> 32)));
        return true;
    }();
    (void)seeded;
}

}  // namespace

// Builds 32 bits from four draws, one byte each, first draw on top. The factor is 1/2^31, so r
// stays below 1 and r * 256 gives 0 to 255; r = 0.5 adds the byte 128. The result is in host
// order.
DWORD CZQUsbComm::MakeCBWTag()
{
    seed_tags_once();
    DWORD tag = 0;
    for (int i = 0; i < 4; ++i) {
        const double r = std::rand() * (1.0 / 2147483648.0);
        tag = (tag << 8) + static_cast<DWORD>(r * 256);
    }
    return tag;
}

// Both ends are included. With low 1, high 6 and r = 0.5 the result is 1 + int(6 * 0.5) = 4. The
// span is computed in double so that a wide range does not overflow int.
int CZQUsbComm::RandomInteger(int low, int high)
{
    const double r = std::rand() * (1.0 / 2147483648.0);
    return low + static_cast<int>((static_cast<double>(high) - low + 1) * r);
}

// Wipes the whole block first, so callers must fill in address, length and sub-code afterwards. A
// command that sets no transfer length announces a data phase of 0 bytes.
void CZQUsbComm::InitializeCBW(PCBW pCBW, USB_OPERATION_CODE code)
{
    std::memset(pCBW, 0, sizeof(CBW));
    pCBW->dwCBWSignature = htole32(CBW_SIGN);
    pCBW->dwCBWTag = htole32(MakeCBWTag());
    pCBW->cbwcb.ucOperCode = code;
    const OpcodeFormat format = opcode_format(code);
    pCBW->ucCBWFlags = format.flags;
    pCBW->ucCBWCBLength = format.cbLength;
}

// Byte order differs by layer: fields inside the command part are big-endian, the surrounding
// header is little-endian. dwCount is in sectors of 512 bytes, so 32 sectors give usLength 32 and
// a transfer length of 16384. Keep dwCount within 65535, as usLength has 16 bits. The returned
// byte count is the size of the data phase.
DWORD CZQUsbComm::InitializeLbaCBW(CBW& cbw, USB_OPERATION_CODE code, DWORD dwPos, DWORD dwCount, BYTE bySubCode)
{
    InitializeCBW(&cbw, code);
    cbw.cbwcb.ucReserved = bySubCode;
    cbw.cbwcb.dwAddress = htobe32(dwPos);
    cbw.cbwcb.usLength = htobe16(static_cast<USHORT>(dwCount & 0xFFFF));
    const DWORD bytes = dwCount * 512;
    cbw.dwCBWTransferLength = htole32(bytes);
    return bytes;
}

// Reads on until the status for cbw turns up, leaving it in csw. A whole status with another tag
// is dropped and costs no try, only its bytes towards the limit. An empty or partial read costs
// one of three tries and a 3 second pause, so a silent device adds 9 seconds of pauses before
// false is returned.
bool CZQUsbComm::ZQU_ClearBuffer(CBW& cbw, CSW& csw)
{
    int tries = 3;
    DWORD total = 0;
    do {
        const DWORD got = ZQU_Read_EX(reinterpret_cast<BYTE*>(&csw), kCswSize);
        // Only a whole status ends it: a shorter answer would leave an earlier status byte in csw.
        if (got == kCswSize && csw_matches(csw, cbw))
            return true;
        if (got != kCswSize) {
            PauseMs(kClearBufferPauseMs);
            --tries;
        }
        total += got;
    } while (total <= kClearBufferLimit && tries > 0);
    return false;
}

// Runs a command whose data, if any, goes to the device; a null lpData means no data phase and
// dwDataSize is ignored. A failed write returns at once without waiting for a status. ZQU_ReadLBA
// cannot use this because its data comes in between command and status.
int CZQUsbComm::CommandExchange(CBW& cbw, BYTE* lpData, DWORD dwDataSize, bool resync, int statusFailCode, CSW& csw)
{
    if (!ZQU_Write(reinterpret_cast<BYTE*>(&cbw), sizeof(CBW)))
        return ERR_DEVICE_WRITE_FAILED;
    if (lpData && !ZQU_Write(lpData, dwDataSize))
        return ERR_DEVICE_WRITE_FAILED;
    return ReadStatus(cbw, resync, statusFailCode, csw);
}

int CZQUsbComm::ReadStatus(CBW& cbw, bool resync, int statusFailCode, CSW& csw)
{
    // Clears what the caller's csw held, so a failed read cannot leave old contents that look like
    // an answer.
    std::memset(&csw, 0, sizeof(csw));
    if (!ZQU_Read(reinterpret_cast<BYTE*>(&csw), kCswSize))
        return ERR_DEVICE_READ_FAILED;
    // A foreign status may be left over from an earlier command. With resync it is skipped by
    // draining the pipe; without it the command ends with ERR_CMD_NOTMATCH.
    if (!csw_matches(csw, cbw)) {
        if (!resync || !ZQU_ClearBuffer(cbw, csw))
            return ERR_CMD_NOTMATCH;
    }
    // Status 1 becomes the code chosen by the caller, which lets ZQU_TestDeviceReady report a busy
    // device differently from a failed command.
    return csw.ucCSWStatus == 1 ? statusFailCode : ERR_SUCCESS;
}

int CZQUsbComm::ZQU_TestDeviceReady(DWORD* dwTotal, DWORD* dwCurrent, BYTE bySubCode)
{
    if (!allowed_in_command_mode(m_deviceDesc)) {
        COMM_LOG("Error:ZQU_TestDeviceReady failed,device not support");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    CBW cbw;
    CSW csw;
    InitializeCBW(&cbw, TEST_UNIT_READY);
    cbw.cbwcb.ucReserved = bySubCode;
    const int ret = CommandExchange(cbw, nullptr, 0, true, ERR_DEVICE_UNREADY, csw);
    // The counters are also taken from a not-ready answer. They are written only if both pointers
    // are given; on other results they keep their old values.
    if ((ret == ERR_SUCCESS || ret == ERR_DEVICE_UNREADY) && dwTotal && dwCurrent) {
        BYTE raw[sizeof(CSW)];
        // The counters are two big-endian 16-bit values at bytes 8 to 11 of the status. Copying to
        // raw bytes allows reading them by offset: 0x01 and 0x00 at bytes 8 and 9 give a total of
        // 256.
        std::memcpy(raw, &csw, sizeof(raw));
        *dwTotal = (static_cast<DWORD>(raw[8]) << 8) | raw[9];
        *dwCurrent = (static_cast<DWORD>(raw[10]) << 8) | raw[11];
    }
    return ret;
}

// The device must still answer with a status. If it drops off the bus before that, the result is
// ERR_DEVICE_READ_FAILED.
int CZQUsbComm::ZQU_ResetDevice(BYTE bySubCode)
{
    if (!allowed_in_command_mode(m_deviceDesc)) {
        COMM_LOG("Error:ZQU_ResetDevice failed,device not support");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    CBW cbw;
    CSW csw;
    InitializeCBW(&cbw, DEVICE_RESET);
    cbw.cbwcb.ucReserved = bySubCode;
    return CommandExchange(cbw, nullptr, 0, true, ERR_FAILED, csw);
}

// lpBuffer must hold dwCount * 512 bytes. There is no resync here, so a status with a foreign tag
// fails the write.
int CZQUsbComm::ZQU_WriteLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode)
{
    if (!allowed_in_command_mode(m_deviceDesc)) {
        COMM_LOG("Error:ZQU_WriteLBA failed,device not support");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    CBW cbw;
    CSW csw;
    const DWORD bytes = InitializeLbaCBW(cbw, WRITE_LBA, dwPos, dwCount, bySubCode);
    return CommandExchange(cbw, lpBuffer, bytes, false, ERR_FAILED, csw);
}

int CZQUsbComm::ZQU_ReadLBA(DWORD dwPos, DWORD dwCount, BYTE* lpBuffer, BYTE bySubCode)
{
    if (!allowed_in_command_mode(m_deviceDesc)) {
        COMM_LOG("Error:ZQU_ReadLBA failed,device not support");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    CBW cbw;
    CSW csw;
    const DWORD bytes = InitializeLbaCBW(cbw, READ_LBA, dwPos, dwCount, bySubCode);
    if (!ZQU_Write(reinterpret_cast<BYTE*>(&cbw), sizeof(CBW)))
        return ERR_DEVICE_WRITE_FAILED;
    // The data must be read before the status, as both arrive on the same bulk-in pipe.
    switch (ReadExact(lpBuffer, bytes)) {
    case ReadOutcome::Whole:
        return ReadStatus(cbw, true, ERR_FAILED, csw);
    case ReadOutcome::Short:
        // The board ended its data phase early but still sends its status: take it off the pipe so
        // that the next command does not meet it.
        ReadStatus(cbw, false, ERR_FAILED, csw);
        return ERR_DEVICE_READ_FAILED;
    // Unlike the short case, no status is collected after a transfer that failed outright.
    case ReadOutcome::Failed:
        break;
    }
    return ERR_DEVICE_READ_FAILED;
}

int CZQUsbComm::ZQU_EraseLBA(DWORD dwPos, DWORD dwCount)
{
    if (!allowed_in_command_mode(m_deviceDesc)) {
        COMM_LOG("Error:ZQU_EraseLBA failed,device not support");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    CBW cbw;
    CSW csw;
    // Does not use InitializeLbaCBW, because that would announce dwCount * 512 bytes of data while
    // an erase sends none. The transfer length stays 0.
    InitializeCBW(&cbw, ERASE_LBA);
    cbw.cbwcb.dwAddress = htobe32(dwPos);
    cbw.cbwcb.usLength = htobe16(static_cast<USHORT>(dwCount & 0xFFFF));
    return CommandExchange(cbw, nullptr, 0, false, ERR_FAILED, csw);
}

int CZQUsbComm::ZQU_WriteSDRam(DWORD dwCount, BYTE* lpBuffer)
{
    if (!allowed_in_command_mode(m_deviceDesc)) {
        COMM_LOG("Error:%s failed,device not support", "ZQU_WriteSDRam");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    CBW cbw;
    CSW csw;
    InitializeCBW(&cbw, WRITE_SDRAM);
    cbw.cbwcb.ucReserved = 0xAA;
    // The count is in bytes here, not sectors. The length field and the data phase are 16 bits
    // wide, so dwCount has to stay within 65535.
    const USHORT length = static_cast<USHORT>(dwCount & 0xFFFF);
    cbw.cbwcb.usLength = htobe16(length);
    cbw.dwCBWTransferLength = htole32(dwCount);
    return CommandExchange(cbw, lpBuffer, length, false, ERR_FAILED, csw);
}

int CZQUsbComm::ZQU_RunSDRam()
{
    if (!allowed_in_command_mode(m_deviceDesc)) {
        COMM_LOG("Error:%s failed,device not support", "ZQU_RunSDRam");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    CBW cbw;
    CSW csw;
    InitializeCBW(&cbw, EXECUTE_SDRAM);
    cbw.cbwcb.ucReserved = 0xAA;
    return CommandExchange(cbw, nullptr, 0, false, ERR_FAILED, csw);
}

// ---------------------------------------------------------------------------------------------
// Mask-ROM download request

int CZQUsbComm::ZQU_DeviceRequest(DWORD dwRequest, BYTE* lpBuffer, DWORD dwDataSize)
{
    // Stricter than the block commands: a device already running as ZQUSB_LOADER is refused.
    if (m_deviceDesc.emUsbType != ZQUSB_MASKROM) {
        COMM_LOG("Error:ZQU_DeviceRequest failed,device not support");
        return ERR_DEVICE_NOT_SUPPORT;
    }
    if (dwRequest != 0x471 && dwRequest != 0x472) {
        COMM_LOG("Error:ZQU_DeviceRequest failed,request not support");
        return ERR_REQUEST_NOT_SUPPORT;
    }

    // The entry, one zero fill byte when needed, and the CRC, sent straight from one buffer.
    // Sized from the loader file: an allocation that fails ends the request, it does not throw.
    const std::size_t workSize = static_cast<std::size_t>(dwDataSize) + 5;
    // The trailing parentheses zero the buffer, which supplies the fill byte. At most 3 bytes
    // follow the data, one fill byte and two of CRC, so the 5 extra are enough.
    std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[workSize]());
    if (!work) {
        COMM_LOG("Error:ZQU_DeviceRequest-->new buffer failed,size=%u", dwDataSize);
        return ERR_REQUEST_FAIL;
    }
    // With no data lpBuffer may be null; only the CRC is then sent.
    if (dwDataSize > 0)
        std::memcpy(work.get(), lpBuffer, dwDataSize);
    const DWORD rest = dwDataSize % kDeviceRequestPiece;
    // With 4094 bytes left over, data and CRC end exactly on a piece boundary: 4094 + 2 = 4096.
    // The flag makes a single zero byte follow as the short last transfer.
    const bool pendingPacket = rest == kDeviceRequestPiece - 2;
    // With 4095 bytes left over, the CRC would straddle two pieces. One zero byte is counted in,
    // so 4095 bytes become 4096 and the CRC travels alone in a second piece of 2 bytes.
    const std::size_t crcLength = static_cast<std::size_t>(dwDataSize) + (rest == kDeviceRequestPiece - 1 ? 1 : 0);
    // Only a size of 0xFFFFFFFF gets here: its remainder is 4095, and the fill byte takes the
    // length past what the UINT parameter can hold.
    if (crcLength > UINT_MAX)
        return ERR_REQUEST_NOT_SUPPORT;
    const USHORT crc = CRC_CCITT(work.get(), static_cast<UINT>(crcLength));
    // The CRC covers the fill byte as well and is stored high byte first.
    work[crcLength] = static_cast<BYTE>(crc >> 8);
    work[crcLength + 1] = static_cast<BYTE>(crc & 0xFF);
    const std::size_t total = crcLength + 2;

    const USHORT index = static_cast<USHORT>(dwRequest);
    for (std::size_t sent = 0; sent < total;) {
        const std::size_t piece = std::min<std::size_t>(total - sent, kDeviceRequestPiece);
        const int ret = ControlTransfer(kDeviceRequestType, kDeviceRequest, 0, index, work.get() + sent,
                                        static_cast<USHORT>(piece), kUsbTransferTimeoutMs);
        // A positive but smaller count is also a failure, since resuming mid-piece would break the
        // piece layout.
        if (ret < 0 || static_cast<std::size_t>(ret) != piece) {
            COMM_LOG("Error:ZQU_DeviceRequest-->DeviceRequest vendor=0x%x failed,err=%d", dwRequest, ret);
            return ERR_REQUEST_FAIL;
        }
        sent += piece;
    }
    if (pendingPacket) {
        BYTE zero = 0;
        const int ret = ControlTransfer(kDeviceRequestType, kDeviceRequest, 0, index, &zero, 1, kUsbTransferTimeoutMs);
        if (ret != 1) {
            COMM_LOG("Error:ZQU_DeviceRequest-->DeviceRequest vendor=0x%x failed,err=%d", dwRequest, ret);
            return ERR_REQUEST_FAIL;
        }
    }
    return ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Operations no command of the tool uses: refused without touching the bus.

int CZQUsbComm::ZQU_EraseBlock(BYTE, DWORD, DWORD, BYTE) { return ERR_DEVICE_NOT_SUPPORT; }
// Like the other refused reads, this leaves the output buffer untouched, so callers must check the
// return code before using it.
int CZQUsbComm::ZQU_ReadChipInfo(BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ReadFlashID(BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ReadFlashInfo(BYTE*, UINT*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ReadCapability(BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ReadSector(DWORD, DWORD, BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ResetPipe(BYTE) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_SetResetFlag() { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_EraseSystemDisk() { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_TestBadBlock(BYTE, DWORD, DWORD, BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_WriteSector(DWORD, DWORD, BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ReadEfuse(BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_WriteEfuse(BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ReadSpiFlash(DWORD, DWORD, BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_WriteSpiFlash(DWORD, DWORD, BYTE*) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_ReadNewEfuse(USHORT, USHORT, BYTE*, BYTE) { return ERR_DEVICE_NOT_SUPPORT; }
int CZQUsbComm::ZQU_WriteNewEfuse(USHORT, USHORT, BYTE*, BYTE) { return ERR_DEVICE_NOT_SUPPORT; }
// InitializeUsb can open a ZQUSB_MSC device, but this switch is refused too, so no command here
// works on one.
int CZQUsbComm::ZQU_MscToZqusb() { return ERR_DEVICE_NOT_SUPPORT; }
