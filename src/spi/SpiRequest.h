// The request mailbox in device memory, the device address map, the request records, the
// per-command random magic and the link check run before transfers.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>

#include "common/Types.h"

static_assert(std::endian::native == std::endian::little, "request records are laid out little-endian");

// Device address map.
constexpr UINT kSpiMailboxAddr = 0xFEC0F000;      // boot request / tag word of a command request
constexpr UINT kSpiMailboxBodyAddr = 0xFEC0F004;  // command request after its tag word
constexpr UINT kSpiIramDataAddr = 0xFEC02000;     // link-test word, secure header, loader data
constexpr UINT kSpiIramCodeAddr = 0xFEC03000;     // loader code
constexpr UINT kSpiDataWindowAddr = 0xFEC04000;   // image chunks and self-test data
constexpr UINT kSpiCtrl0Addr = 0xFF520000;        // SPI controller ctrl0
constexpr UINT kSpiEnrAddr = 0xFF520008;          // SPI controller enable
constexpr UINT kSpiCtrl0TxdDp = 0x400000;         // ctrl0 bit 22

constexpr UINT kSpiReadyFlag = 0x0FF0AA55;
constexpr UINT kSpiLinkTestWord = 0x12345678;

// Request status bits.
constexpr UINT kSpiStatusPending = 0x1;
constexpr UINT kSpiStatusFailed = 0x8;

// Boot request codes.
constexpr USHORT kSpiBootCmdData = 0x471;
constexpr USHORT kSpiBootCmdCode = 0x472;

// Request tags: four bytes on the wire, no terminator.
inline constexpr BYTE ZQ_SECURE_TAG[4] = {'R', 'S', 'A', 'K'};
inline constexpr BYTE WRT_CMD[4] = {'W', 'R', 'T', '1'};
inline constexpr BYTE WRT_DONE_CMD[4] = {'W', 'R', 'T', '2'};
inline constexpr BYTE RUN_CMD[4] = {'R', 'U', 'N', ' '};

// Image type codes carried in the write-done request.
enum ENUM_IMAGE_TYPE : UINT {
    IMAGE_TRUST = 1,
    IMAGE_UBOOT = 2,
    IMAGE_BOOT = 4,
    IMAGE_KERNEL = 8,
    IMAGE_RESOURCE = 16,
    IMAGE_VENDOR = 32,
    IMAGE_DATA = 64,
};

#pragma pack(push, 1)
struct BOOT_REQUEST {
    DWORD flag;  // (CRC_CCITT of the bytes << 16) | 1
    DWORD LoadAddr;
    DWORD BootLen;
    USHORT status;
    USHORT cmd;
};

struct WRITE_REQUEST {
    BYTE cmd[4];
    DWORD magic;
    DWORD status;
    DWORD size;
    DWORD addr;
    DWORD reserved[15];
};

struct WRITE_DONE_REQUEST {
    BYTE cmd[4];
    DWORD magic;
    DWORD status;
    DWORD type;
    DWORD write_addr;
    DWORD size;
    DWORD load_addr;
    DWORD crc32;
    DWORD reserved[12];
};

struct RUN_REQUEST {
    BYTE cmd[4];
    DWORD magic;
    DWORD status;
    DWORD reserved[17];
};
#pragma pack(pop)

constexpr std::size_t kSpiCmdRequestSize = 80;
constexpr std::size_t kSpiCmdHeadSize = 12;  // tag, magic, status
static_assert(sizeof(BOOT_REQUEST) == 16);
static_assert(sizeof(WRITE_REQUEST) == kSpiCmdRequestSize);
static_assert(sizeof(WRITE_DONE_REQUEST) == kSpiCmdRequestSize);
static_assert(sizeof(RUN_REQUEST) == kSpiCmdRequestSize);

// Posts a boot request in the mailbox and waits for the device's verdict.
bool spi_request(int fd, USHORT cmd, UINT flag, UINT LoadAddr, UINT BootLen);
// Posts a tagged command request of size bytes (12 to 80); sets the record's status to pending,
// writes the body first and the tag word last, then waits for the device's verdict.
bool spi_cmd_request(int fd, void* request, UINT size);

// Seeds the C library generator for one SPI command, from the time and the process id, so that
// every run draws its own magic and every self-test pass its own data.
void SeedCmdRandom();
// A magic of four random bytes, the first drawn most significant.
UINT MakeCmdMagic();
// A number in [low, high] from the C library generator.
int GenerateRandom(int low, int high);
// Fills the buffer with random bytes from the generator (not reseeded: successive calls differ).
void GenerateRandomBuffer(BYTE* random_buf, UINT buf_size);

// Outcome of one poll of a device exchange.
enum class SpiPoll { Done, Again, Abort };
// Polls until a poll is Done (true) or Aborts (false), or until more than 5 whole seconds of the
// monotonic clock have passed since the start (false); sleeps 1 ms between polls.
bool spi_poll_within_limit(const std::function<SpiPoll()>& poll);

// Which caller runs the link check: they differ in how long they wait for the ready flag and in
// the message for a wrong link-test word.
enum class SpiLinkVariant { BootDownload, SelfTest };
// Waits for the ready flag, checks a word written to and read back from on-chip RAM and sets
// txd_dp in the controller; prints the failure message of the failing step.
bool spi_link_check(int fd, SpiLinkVariant variant);
