/*
 * Finds and opens a spidev node and exchanges command frames and data with the device behind it.
 * spi_select_node stores the wanted name, which spi_open_node later uses through
 * is_exist_spidev_upgrade and spi_find_node; the SpiNode it returns owns the descriptor. Block
 * reads and writes split into chunks, build a command with the address for each one, and hand it
 * to the spi_ioctl_* wrappers. Those all go through one replaceable ioctl pointer. That pointer
 * and the wanted name are plain globals without locking, so set them before any transfers start.
 */
#include "spi/SpiAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/ZQLog.h"
#include "spi/SpiCommands.h"

namespace {

// ioctl is variadic and cannot be stored in a SpiIoctlFn, hence this wrapper with a fixed
// signature.
int system_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

SpiIoctlFn g_spiIoctl = system_ioctl;

int do_ioctl(int fd, unsigned long request, void* arg) { return g_spiIoctl(fd, request, arg); }

// Writes the low byte first whatever the host's byte order or the alignment of p: 0x12345678
// becomes 78 56 34 12.
void put_le32(BYTE* p, UINT value)
{
    p[0] = static_cast<BYTE>(value);
    p[1] = static_cast<BYTE>(value >> 8);
    p[2] = static_cast<BYTE>(value >> 16);
    p[3] = static_cast<BYTE>(value >> 24);
}

// unique_ptr calls this only for a non-null pointer, so a failed opendir closes nothing.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Logs one line without disturbing errno, which the caller reports next.
#define SPI_LOG_KEEP_ERRNO(...)      \
    do {                             \
        const int savedErrno = errno; \
        ZQ_LOG(__VA_ARGS__);         \
        errno = savedErrno;          \
    } while (0)

}  // namespace

void spi_set_ioctl(SpiIoctlFn fn) { g_spiIoctl = fn ? fn : system_ioctl; }

// The command is in byte 0, bytes 1 to 3 are zero and the address fills bytes 4 to 7, low byte
// first. Address 0x20001000 gives 11 00 00 00 00 10 00 20.
void make_write_data_cmd(UINT addr, BYTE (&cmd)[kSpiWriteHeaderSize])
{
    std::memset(cmd, 0, sizeof(cmd));
    cmd[0] = kSpiWriteCmd;
    put_le32(cmd + 4, addr);
}

// Same layout as the write header for the first 8 bytes, then 8 more that are zero except for the
// fixed 0xAA in byte 12.
void make_read_data_cmd(UINT addr, BYTE (&cmd)[kSpiReadCmdSize])
{
    std::memset(cmd, 0, sizeof(cmd));
    cmd[0] = kSpiReadCmd;
    put_le32(cmd + 4, addr);
    cmd[12] = 0xAA;
}

// Differs from make_read_status_cmd in byte 1 alone. Both set all four bytes, so the caller's
// buffer needs no clearing.
void make_read_status2_cmd(BYTE (&cmd)[kSpiStatusCmdSize])
{
    cmd[0] = 0xFF;
    cmd[1] = 0x01;
    cmd[2] = 0x00;
    cmd[3] = 0x00;
}

void make_read_status_cmd(BYTE (&cmd)[kSpiStatusCmdSize])
{
    cmd[0] = 0xFF;
    cmd[1] = 0x00;
    cmd[2] = 0x00;
    cmd[3] = 0x00;
}

// Walks both names together, comparing digit runs by value and other characters one by one. For
// spidev2.0 and spidev10.0 the runs are "2" and "10"; the shorter is smaller, so spidev2.0 comes
// first.
bool spi_node_name_less(const std::string& a, const std::string& b)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && isDigit(a[ie]))
                ++ie;
            while (je < b.size() && isDigit(b[je]))
                ++je;
            // Compare the runs as numbers of any length: without leading zeros, the longer is
            // larger, and runs of one length compare digit by digit.
            std::size_t is = i;
            std::size_t js = j;
            // Stops before the last digit, so "0" and "00" both reduce to "0" and not to an empty
            // run.
            while (is + 1 < ie && a[is] == '0')
                ++is;
            while (js + 1 < je && b[js] == '0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0)
                return c < 0;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left comes first: spidev1 before
    // spidev1.0.
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;  // "spidev01.0" and "spidev1.0" still have an order
}

bool spi_find_node(const char* dirPath, char* dev, std::size_t devSize, const std::string& wanted)
{
    std::unique_ptr<DIR, DirCloser> dir(opendir(dirPath));
    if (!dir) {
        ZQ_LOG("ERROR:%s-->open %s failed,err=%d", "is_exist_spidev_upgrade", dirPath, errno);
        return false;
    }
    // The whole directory is read, since its order is arbitrary; the listing stops where it always
    // did, at the first entry that could be opened.
    bool listing = true;
    std::string chosen;
    // readdir returns null at the end and on an error alike, so a read error just ends the search
    // with what was found.
    while (const dirent* entry = readdir(dir.get())) {
        if (listing)
            std::printf("%s\r\n", entry->d_name);
        if (std::strncmp(entry->d_name, "spidev", 6) != 0)
            continue;
        const std::string name = entry->d_name;
        // A path that does not fit the buffer cannot be opened: the entry is passed over.
        if (std::strlen(dirPath) + 1 + name.size() >= devSize)
            continue;
        listing = false;
        // A wanted name has to match exactly, with no fallback to another node. Without one, the
        // smallest name so far is kept, which makes the result independent of directory order.
        if (wanted.empty() ? (chosen.empty() || spi_node_name_less(name, chosen)) : name == wanted)
            chosen = name;
    }
    if (chosen.empty())
        return false;
    // Cannot be cut short, as longer names were skipped above: with "/dev" and 100 bytes, a name
    // may have 94 characters, leaving one byte for the terminator.
    std::snprintf(dev, devSize, "%s/%s", dirPath, chosen.c_str());
    return true;
}

namespace {

// The node named with the selector, as a name under /dev; empty: none named.
std::string g_spiWantedNode;

}  // namespace

// Accepts "/dev/spidev1.0" and "spidev1.0" alike. Any other selector, such as a USB port path,
// clears the stored name, and the search then takes the first node in natural order.
void spi_select_node(const std::string& selector)
{
    const std::string devPrefix = "/dev/";
    std::string name = selector;
    if (name.compare(0, devPrefix.size(), devPrefix) == 0)
        name.erase(0, devPrefix.size());
    g_spiWantedNode = name.compare(0, 6, "spidev") == 0 ? name : std::string();
}

bool is_exist_spidev_upgrade(char (&dev)[kSpiDevPathSize])
{
    return spi_find_node("/dev", dev, sizeof(dev), g_spiWantedNode);
}

// One ioctl carries one transfer. The zeroed fields leave speed and word size at the node's own
// settings, and the pointer is stored as an integer because the kernel struct holds 64-bit
// addresses.
bool spi_ioctl_write(int fd, const BYTE* txBuf, UINT len)
{
    spi_ioc_transfer xfer {};
    xfer.tx_buf = reinterpret_cast<std::uintptr_t>(txBuf);
    xfer.len = len;
    if (do_ioctl(fd, SPI_IOC_MESSAGE(1), &xfer) < 0) {
        SPI_LOG_KEEP_ERRNO("ERROR:%s-->write cmd failed,err=%d", "spi_ioctl_write", errno);
        return false;
    }
    return true;
}

bool spi_ioctl_read(int fd, BYTE* rxBuf, UINT len)
{
    spi_ioc_transfer xfer {};
    xfer.rx_buf = reinterpret_cast<std::uintptr_t>(rxBuf);
    xfer.len = len;
    if (do_ioctl(fd, SPI_IOC_MESSAGE(1), &xfer) < 0) {
        SPI_LOG_KEEP_ERRNO("ERROR:%s-->read cmd failed,err=%d", "spi_ioctl_read", errno);
        return false;
    }
    return true;
}

// Both transfers go in one message, so chip select stays active from the command to the answer.
// Two separate ioctls would release it in between.
bool spi_ioctl_read_write(int fd, BYTE* rxBuf, UINT rxLen, const BYTE* txBuf, UINT txLen)
{
    spi_ioc_transfer xfer[2] {};
    xfer[0].tx_buf = reinterpret_cast<std::uintptr_t>(txBuf);
    xfer[0].len = txLen;
    xfer[1].rx_buf = reinterpret_cast<std::uintptr_t>(rxBuf);
    xfer[1].len = rxLen;
    if (do_ioctl(fd, SPI_IOC_MESSAGE(2), xfer) < 0) {
        SPI_LOG_KEEP_ERRNO("ERROR:%s-->readwrite cmd failed,err=%d", "spi_ioctl_read_write", errno);
        return false;
    }
    return true;
}

// Sets the clock for transfers that leave speed_hz at 0, as all of those here do.
bool spi_ioctl_write_speed(int fd, UINT speed)
{
    std::uint32_t value = speed;
    if (do_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &value) < 0) {
        SPI_LOG_KEEP_ERRNO("ERROR:%s-->write speed failed,err=%d", "spi_ioctl_write_speed", errno);
        return false;
    }
    return true;
}

bool spi_ioctl_read_speed(int fd, UINT& speed)
{
    std::uint32_t value = 0;
    if (do_ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &value) < 0) {
        SPI_LOG_KEEP_ERRNO("ERROR:%s-->read speed failed,err=%d", "spi_ioctl_read_speed", errno);
        return false;
    }
    speed = value;
    return true;
}

namespace {

bool read_status_word(int fd, BYTE (&cmd)[kSpiStatusCmdSize], UINT& status)
{
    BYTE rx[4] = {};
    if (!spi_ioctl_read_write(fd, rx, sizeof(rx), cmd, sizeof(cmd)))
        return false;
    // Joins the bytes low byte first: 78 56 34 12 gives 0x12345678. Each is widened before
    // shifting, since a byte of 0x80 or more shifted by 24 as an int would reach the sign bit.
    status = static_cast<UINT>(rx[0]) | static_cast<UINT>(rx[1]) << 8 | static_cast<UINT>(rx[2]) << 16 |
             static_cast<UINT>(rx[3]) << 24;
    return true;
}

}  // namespace

bool spi_read_status2_reg(int fd, UINT& status)
{
    BYTE cmd[kSpiStatusCmdSize];
    make_read_status2_cmd(cmd);
    return read_status_word(fd, cmd, status);
}

bool spi_read_status_reg(int fd, UINT& status)
{
    BYTE cmd[kSpiStatusCmdSize];
    make_read_status_cmd(cmd);
    return read_status_word(fd, cmd, status);
}

// Each chunk is a message of its own with its own address: 5000 bytes are read as 2048, 2048 and
// 904 at offsets 0, 2048 and 4096. A count of 0 succeeds without any ioctl. After a failure the
// chunks before the logged position are already in buf.
bool spi_read_data(int fd, UINT addr, BYTE* buf, UINT count)
{
    BYTE cmd[kSpiReadCmdSize];
    UINT done = 0;
    while (done < count) {
        const UINT chunk = std::min(count - done, kSpiMaxReadChunk);
        make_read_data_cmd(addr + done, cmd);
        if (!spi_ioctl_read_write(fd, buf + done, chunk, cmd, sizeof(cmd))) {
            SPI_LOG_KEEP_ERRNO("ERROR:%s-->read data failed,err=%d,pos=0x%x", "spi_read_data", errno, done);
            return false;
        }
        done += chunk;
    }
    return true;
}

bool spi_write_data(int fd, UINT addr, const BYTE* buf, UINT count)
{
    // Header and payload go out as one contiguous transfer, at most 3080 bytes, which stays below
    // spidev's default message limit of 4096.
    BYTE frame[kSpiWriteHeaderSize + kSpiMaxWriteChunk];
    BYTE header[kSpiWriteHeaderSize];
    UINT done = 0;
    while (done < count) {
        const UINT chunk = std::min(count - done, kSpiMaxWriteChunk);
        make_write_data_cmd(addr + done, header);
        std::memcpy(frame, header, sizeof(header));
        std::memcpy(frame + kSpiWriteHeaderSize, buf + done, chunk);
        // A failure leaves the earlier chunks written on the device; nothing is rolled back. For
        // 5000 bytes the frames carry 3072 and 1928.
        if (!spi_ioctl_write(fd, frame, static_cast<UINT>(kSpiWriteHeaderSize) + chunk)) {
            SPI_LOG_KEEP_ERRNO("ERROR:%s-->write data failed,err=%d,pos=0x%x", "spi_write_data", errno, done);
            return false;
        }
        done += chunk;
    }
    return true;
}

// 0 is a valid descriptor, so the test is for negative values; a moved-from node holds -1 and
// closes nothing.
SpiNode::~SpiNode()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

SpiNode& SpiNode::operator=(SpiNode&& other) noexcept
{
    // Without this check, moving a node onto itself would close its own descriptor.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

// Operation only labels the log lines. The caller should test valid() on the result, since both
// failures return an empty node.
SpiNode spi_open_node(const char* operation, const char* notFoundMessage)
{
    char upgrade_dev_path[kSpiDevPathSize] = {};
    std::puts("start to find spidev.\r");
    if (!is_exist_spidev_upgrade(upgrade_dev_path)) {
        std::printf("%s\r\n", notFoundMessage);
        return SpiNode();
    }
    std::printf("spidev=%s\r\n", upgrade_dev_path);
    const int fd = ::open(upgrade_dev_path, O_RDWR);
    if (fd < 0) {
        // Saved at once, because logging may change errno before the console line prints it.
        const int err = errno;
        ZQ_LOG("ERROR:%s-->open %s failed,err=%d", operation, upgrade_dev_path, err);
        std::printf("Open device failed,errno=%d!\r\n", err);
        return SpiNode();
    }
    ZQ_LOG("INFO:%s-->%s=%d", operation, upgrade_dev_path, fd);
    return SpiNode(fd);
}
