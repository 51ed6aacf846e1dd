// An in-process stand-in for a spidev node and the board behind it, installed through the SPI
// ioctl seam: it decodes every message the way the board's SPI slave does, keeps a byte memory,
// serves status register 2 from a script and answers mailbox requests.
#pragma once

#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "spi/SpiAccess.h"
#include "spi/SpiRequest.h"

namespace spitest {

// One ioctl as the node saw it.
struct SpiOp {
    std::string kind;  // "write", "read", "status2", "wr_speed", "rd_speed", "other"
    UINT addr = 0;
    UINT len = 0;                 // payload bytes written or read
    std::vector<BYTE> tx;         // bytes of the first transfer (command or whole write frame)
    bool extraFieldsZero = true;  // every spi_ioc_transfer field apart from buffers and lengths is 0
    bool failed = false;
};

class FakeSpidev {
public:
    static constexpr int kFd = 42;

    FakeSpidev()
    {
        current() = this;
        spi_set_ioctl(&FakeSpidev::entry);
    }
    ~FakeSpidev()
    {
        spi_set_ioctl(nullptr);
        current() = nullptr;
    }
    FakeSpidev(const FakeSpidev&) = delete;
    FakeSpidev& operator=(const FakeSpidev&) = delete;

    // Board state.
    std::map<UINT, BYTE> memory;
    std::deque<UINT> status2Script;  // successive status-2 values; the last one repeats
    UINT speedHz = 12000000;
    // Verdict of a posted request: status written into the mailbox after pollsBusy further polls.
    UINT replyStatus = 0;
    int pollsBusy = 0;
    // Fails (EIO) every op for which this returns true; index counts all ops from 0.
    std::function<bool(const SpiOp& op, std::size_t index)> failWhen;
    // Changes what a read returns (after memory has been copied).
    std::function<void(UINT addr, BYTE* data, UINT len)> corruptRead;
    // Bits of ctrl0 that do not keep a written value.
    UINT ctrl0StuckMask = 0;

    std::vector<SpiOp> ops;

    std::vector<SpiOp> of(const std::string& kind) const
    {
        std::vector<SpiOp> r;
        for (const auto& op : ops)
            if (op.kind == kind)
                r.push_back(op);
        return r;
    }
    std::vector<BYTE> bytes(UINT addr, UINT len) const
    {
        std::vector<BYTE> r(len, 0);
        for (UINT i = 0; i < len; ++i) {
            auto it = memory.find(addr + i);
            if (it != memory.end())
                r[i] = it->second;
        }
        return r;
    }
    UINT word(UINT addr) const
    {
        const auto b = bytes(addr, 4);
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<UINT>(b[3]) << 24;
    }

private:
    static FakeSpidev*& current()
    {
        static FakeSpidev* instance = nullptr;
        return instance;
    }
    static int entry(int fd, unsigned long request, void* arg) { return current()->handle(fd, request, arg); }

    static bool extra_zero(const spi_ioc_transfer& x)
    {
        return x.speed_hz == 0 && x.delay_usecs == 0 && x.bits_per_word == 0 && x.cs_change == 0 &&
               x.tx_nbits == 0 && x.rx_nbits == 0 && x.word_delay_usecs == 0 && x.pad == 0;
    }
    static UINT le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<UINT>(p[3]) << 24; }

    void store(UINT addr, const BYTE* data, UINT len)
    {
        for (UINT i = 0; i < len; ++i)
            memory[addr + i] = data[i];
        if (addr <= kSpiCtrl0Addr && kSpiCtrl0Addr < addr + len && ctrl0StuckMask)
            for (UINT i = 0; i < 4; ++i)
                memory[kSpiCtrl0Addr + i] &= static_cast<BYTE>(~(ctrl0StuckMask >> (8 * i)));
        // A boot request is the 16-byte record at the mailbox; a command request is taken when
        // its tag word arrives.
        if (addr == kSpiMailboxAddr && (len == 16 || len == 4)) {
            pendingPolls = pollsBusy;
            pendingStatusOffset = len == 16 ? 12 : 8;
            pendingStatusSize = len == 16 ? 2 : 4;
            pending = true;
            if (pendingPolls == 0)
                answer();
        }
    }
    // Called for each poll of the mailbox: it sees the request pending pollsBusy times.
    void settle()
    {
        if (!pending)
            return;
        if (pendingPolls > 0) {
            --pendingPolls;
            return;
        }
        answer();
    }
    void answer()
    {
        for (UINT i = 0; i < pendingStatusSize; ++i)
            memory[kSpiMailboxAddr + pendingStatusOffset + i] = static_cast<BYTE>(replyStatus >> (8 * i));
        pending = false;
    }

    int handle(int fd, unsigned long request, void* arg)
    {
        if (fd != kFd) {
            errno = EBADF;
            return -1;
        }
        SpiOp op;
        std::uint32_t* speed = static_cast<std::uint32_t*>(arg);
        spi_ioc_transfer* x = static_cast<spi_ioc_transfer*>(arg);
        if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            op.kind = "wr_speed";
            op.addr = *speed;
        } else if (request == SPI_IOC_RD_MAX_SPEED_HZ) {
            op.kind = "rd_speed";
        } else if (request == SPI_IOC_MESSAGE(1) && x[0].tx_buf && !x[0].rx_buf) {
            const BYTE* tx = reinterpret_cast<const BYTE*>(static_cast<std::uintptr_t>(x[0].tx_buf));
            op.tx.assign(tx, tx + x[0].len);
            op.extraFieldsZero = extra_zero(x[0]);
            op.kind = x[0].len > 8 && tx[0] == kSpiWriteCmd ? "write" : "other";
            op.addr = x[0].len >= 8 ? le32(tx + 4) : 0;
            op.len = x[0].len > 8 ? x[0].len - 8 : 0;
        } else if (request == SPI_IOC_MESSAGE(2) && x[0].tx_buf && x[1].rx_buf && !x[0].rx_buf && !x[1].tx_buf) {
            const BYTE* tx = reinterpret_cast<const BYTE*>(static_cast<std::uintptr_t>(x[0].tx_buf));
            op.tx.assign(tx, tx + x[0].len);
            op.extraFieldsZero = extra_zero(x[0]) && extra_zero(x[1]);
            op.len = x[1].len;
            if (x[0].len == 16 && tx[0] == kSpiReadCmd)
                op.kind = "read", op.addr = le32(tx + 4);
            else if (x[0].len == 4 && tx[0] == 0xFF && tx[1] == 0x01)
                op.kind = "status2";
            else
                op.kind = "other";
        } else {
            op.kind = "other";
        }

        const std::size_t index = ops.size();
        if (failWhen && failWhen(op, index)) {
            op.failed = true;
            ops.push_back(op);
            errno = EIO;
            return -1;
        }

        if (op.kind == "wr_speed") {
            speedHz = *speed;
        } else if (op.kind == "rd_speed") {
            *speed = speedHz;
        } else if (op.kind == "write") {
            store(op.addr, op.tx.data() + 8, op.len);
        } else if (op.kind == "read" || op.kind == "status2") {
            BYTE* rx = reinterpret_cast<BYTE*>(static_cast<std::uintptr_t>(x[1].rx_buf));
            if (op.kind == "read") {
                if (op.addr == kSpiMailboxAddr)
                    settle();
                const auto b = bytes(op.addr, op.len);
                std::memcpy(rx, b.data(), b.size());
                if (corruptRead)
                    corruptRead(op.addr, rx, op.len);
            } else {
                UINT value = status2Script.empty() ? kSpiReadyFlag : status2Script.front();
                if (status2Script.size() > 1)
                    status2Script.pop_front();
                for (UINT i = 0; i < 4 && i < op.len; ++i)
                    rx[i] = static_cast<BYTE>(value >> (8 * i));
            }
        }
        ops.push_back(op);
        return 0;
    }

    bool pending = false;
    int pendingPolls = 0;
    UINT pendingStatusOffset = 0;
    UINT pendingStatusSize = 0;
};

}  // namespace spitest
