// Access to a device wired as an SPI slave behind a Linux spidev node: finding and opening the
// node, the wire commands, block reads and writes of device addresses, status register 2 and the
// node's maximum clock rate.
#pragma once

#include <cstddef>
#include <string>

#include "common/Types.h"

// Size of the buffer that receives the node's path ("/dev/" + entry name, NUL-terminated).
constexpr std::size_t kSpiDevPathSize = 100;

// Wire command bytes.
constexpr BYTE kSpiWriteCmd = 0x11;
constexpr BYTE kSpiReadCmd = 0x77;
constexpr std::size_t kSpiWriteHeaderSize = 8;
constexpr std::size_t kSpiReadCmdSize = 16;
constexpr std::size_t kSpiStatusCmdSize = 4;
// Largest payload of one write frame and of one read message.
constexpr UINT kSpiMaxWriteChunk = 3072;
constexpr UINT kSpiMaxReadChunk = 2048;

// The request entry used for every ioctl on the node; replaceable so that tests can stand in for
// the kernel driver.
using SpiIoctlFn = int (*)(int fd, unsigned long request, void* arg);
// Installs fn as the ioctl entry; nullptr restores the system call.
void spi_set_ioctl(SpiIoctlFn fn);

// Wire command builders.
void make_write_data_cmd(UINT addr, BYTE (&cmd)[kSpiWriteHeaderSize]);
void make_read_data_cmd(UINT addr, BYTE (&cmd)[kSpiReadCmdSize]);
void make_read_status2_cmd(BYTE (&cmd)[kSpiStatusCmdSize]);
void make_read_status_cmd(BYTE (&cmd)[kSpiStatusCmdSize]);

// Orders node names naturally: runs of digits compare as numbers, so spidev0.0 < spidev0.1 <
// spidev1.0 < spidev10.0.
bool spi_node_name_less(const std::string& a, const std::string& b);

// Lists the entries of dirPath on the console in directory order, up to the first entry that starts
// with "spidev", and stores dirPath + "/" + the chosen entry in dev: the entry named `wanted`, or
// without one the first "spidev" entry in natural order. An entry whose path would not fit in
// devSize bytes is passed over (and listed, when it comes before the first fitting one).
bool spi_find_node(const char* dirPath, char* dev, std::size_t devSize, const std::string& wanted = {});
// The search above over "/dev", for the node the selector names (spi_select_node).
bool is_exist_spidev_upgrade(char (&dev)[kSpiDevPathSize]);
// The node the SPI commands use is named with spi_select_node (SpiCommands.h).

bool spi_ioctl_write(int fd, const BYTE* txBuf, UINT len);
bool spi_ioctl_read(int fd, BYTE* rxBuf, UINT len);
bool spi_ioctl_read_write(int fd, BYTE* rxBuf, UINT rxLen, const BYTE* txBuf, UINT txLen);
bool spi_ioctl_write_speed(int fd, UINT speed);
bool spi_ioctl_read_speed(int fd, UINT& speed);
bool spi_read_status2_reg(int fd, UINT& status);
bool spi_read_status_reg(int fd, UINT& status);
bool spi_read_data(int fd, UINT addr, BYTE* buf, UINT count);
bool spi_write_data(int fd, UINT addr, const BYTE* buf, UINT count);

// An open node; closes its descriptor when it goes out of scope.
class SpiNode {
public:
    SpiNode() = default;
    explicit SpiNode(int fd) : m_fd(fd) {}
    ~SpiNode();
    SpiNode(SpiNode&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    SpiNode& operator=(SpiNode&& other) noexcept;
    SpiNode(const SpiNode&) = delete;
    SpiNode& operator=(const SpiNode&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The opening steps every SPI command starts with: find the node, report it, open it read-write.
// On failure the console and log lines are written and the returned node is not valid.
SpiNode spi_open_node(const char* operation, const char* notFoundMessage);
