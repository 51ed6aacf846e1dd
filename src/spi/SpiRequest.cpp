/*
 * Carries out mailbox exchanges with the device and checks the link before larger transfers. An
 * exchange writes a record with its pending bit set, then reads the mailbox back through
 * spi_poll_within_limit until the device clears that bit or time runs out; the failed bit then
 * decides the result. Boot requests and tagged command requests share the mailbox address but
 * differ in layout and in how they are written. The link check uses the same register and memory
 * access to wait for the ready flag, test on-chip RAM and set up the controller. Magics and test
 * data come from the C library generator, which has to be seeded once per command beforehand.
 */
#include "spi/SpiRequest.h"

#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/Seed.h"
#include "common/ZQLog.h"
#include "spi/SpiAccess.h"

namespace {

// An exchange gives up once more than this many whole seconds have passed since it started.
constexpr long long kPollLimitSeconds = 5;
constexpr useconds_t kPollIntervalUs = 1000;
// The self-test reads status register 2 at most this often.
constexpr int kSelfTestReadyReads = 3;

// Each byte is widened to UINT before its shift; as a plain int, a top byte of 0x80 or more would
// not fit after the shift by 24. The bytes 78 56 34 12 give 0x12345678.
UINT get_le32(const BYTE* p)
{
    return static_cast<UINT>(p[0]) | static_cast<UINT>(p[1]) << 8 | static_cast<UINT>(p[2]) << 16 |
           static_cast<UINT>(p[3]) << 24;
}

void fail(const char* message) { std::printf("%s\r\n", message); }

// Copies the value in native byte order, which the header asserts to be little-endian, so
// read_word gets the same value back.
bool write_word(int fd, UINT addr, UINT value)
{
    BYTE bytes[4];
    std::memcpy(bytes, &value, sizeof(bytes));
    return spi_write_data(fd, addr, bytes, sizeof(bytes));
}

// On a failed read the caller's value is left as it was.
bool read_word(int fd, UINT addr, UINT& value)
{
    BYTE bytes[4] = {};
    if (!spi_read_data(fd, addr, bytes, sizeof(bytes)))
        return false;
    value = get_le32(bytes);
    return true;
}

// Reads status register 2 until it shows the ready flag; false without a message when it never
// does, false with the message when a read fails.
bool wait_ready_flag(int fd, SpiLinkVariant variant)
{
    // Set inside the lambda to tell a failed read from a flag that never came, as both end with
    // ready being false.
    bool readFailed = false;
    auto poll = [&]() {
        UINT status = 0;
        if (!spi_read_status2_reg(fd, status)) {
            readFailed = true;
            return SpiPoll::Abort;
        }
        if (status == kSpiReadyFlag)
            return SpiPoll::Done;
        std::printf("0x%x!=0x0FF0AA55!\r\n", status);
        return SpiPoll::Again;
    };

    bool ready = false;
    if (variant == SpiLinkVariant::BootDownload) {
        ready = spi_poll_within_limit(poll);
    } else {
        // The self-test does not use the time limit: it sleeps only between reads, so a missing
        // flag costs about two milliseconds of sleep rather than seconds.
        for (int i = 0; i < kSelfTestReadyReads && !ready && !readFailed; ++i) {
            if (i > 0)
                usleep(kPollIntervalUs);
            ready = poll() == SpiPoll::Done;
        }
    }
    if (readFailed)
        fail("Read spi ready flag failed!");
    return ready;
}

}  // namespace

bool spi_poll_within_limit(const std::function<SpiPoll()>& poll)
{
    // Whole seconds of a clock that a step of the wall clock does not move.
    const auto seconds_now = []() {
        timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec);
    };
    const long long start = seconds_now();
    for (;;) {
        // Whole seconds are compared, so the difference must reach 6. A start at 10.9 s gives up
        // at 16.0 s, after 5.1 s, and a start at 10.0 s after 6 s. The test runs only between
        // polls, so a poll that blocks is not cut short.
        if (seconds_now() - start > kPollLimitSeconds)
            return false;
        switch (poll()) {
        case SpiPoll::Done:
            return true;
        case SpiPoll::Abort:
            return false;
        case SpiPoll::Again:
            break;
        }
        usleep(kPollIntervalUs);
    }
}

bool spi_request(int fd, USHORT cmd, UINT flag, UINT LoadAddr, UINT BootLen)
{
    // The caller supplies the checksum in flag; this function does not look at the loaded bytes.
    BOOT_REQUEST req {};
    req.flag = flag;
    req.LoadAddr = LoadAddr;
    req.BootLen = BootLen;
    req.status = kSpiStatusPending;
    req.cmd = cmd;
    // The whole 16-byte record goes out in one write, unlike the two writes of spi_cmd_request.
    if (!spi_write_data(fd, kSpiMailboxAddr, reinterpret_cast<const BYTE*>(&req), sizeof(req)))
        return false;

    // A poll whose read fails leaves the request pending.
    UINT status = req.status;
    // The result is ignored because status tells the outcome: it still has the pending bit after a
    // timeout.
    spi_poll_within_limit([&]() {
        BYTE reply[sizeof(BOOT_REQUEST)] = {};
        // The status is 16 bits wide here and follows three 4-byte fields, hence bytes 12 and 13.
        if (spi_read_data(fd, kSpiMailboxAddr, reply, sizeof(reply)))
            status = static_cast<UINT>(reply[12]) | static_cast<UINT>(reply[13]) << 8;
        return (status & kSpiStatusPending) ? SpiPoll::Again : SpiPoll::Done;
    });

    // Pending is tested before failed, so a status of 0x9 counts as a timeout and 0x8 as a
    // refusal. Other bits do not affect the result.
    if (status & kSpiStatusPending) {
        ZQ_LOG("ERROR:%s-->run request is timeout,err=0x%x", "spi_request", status);
        return false;
    }
    if (status & kSpiStatusFailed) {
        ZQ_LOG("ERROR:%s-->failed to run request,err=0x%x", "spi_request", status);
        return false;
    }
    return true;
}

bool spi_cmd_request(int fd, void* request, UINT size)
{
    // States the caller's duty; in a build with NDEBUG nothing is checked. A size below 12 would
    // not cover the status word written below.
    assert(request != nullptr && size >= kSpiCmdHeadSize && size <= kSpiCmdRequestSize);
    BYTE* record = static_cast<BYTE*>(request);
    const UINT pending = kSpiStatusPending;
    // Offset 8 is the status word, after the 4-byte tag and the 4-byte magic. The caller's record
    // is changed in place.
    std::memcpy(record + 8, &pending, sizeof(pending));

    // The tag word goes last: the device takes the request once the tag arrives.
    if (!spi_write_data(fd, kSpiMailboxBodyAddr, record + 4, size - 4))
        return false;
    if (!spi_write_data(fd, kSpiMailboxAddr, record, 4))
        return false;

    UINT status = pending;
    // Reads from the mailbox start, tag included, so the status is again at offset 8. As in
    // spi_request, a failed read keeps the old status and leads to another poll.
    spi_poll_within_limit([&]() {
        BYTE reply[kSpiCmdHeadSize] = {};
        if (spi_read_data(fd, kSpiMailboxAddr, reply, sizeof(reply)))
            status = get_le32(reply + 8);
        return (status & kSpiStatusPending) ? SpiPoll::Again : SpiPoll::Done;
    });

    if (status & kSpiStatusPending) {
        ZQ_LOG("ERROR:%s-->cmd request is timeout,err=0x%x", "spi_cmd_request", status);
        return false;
    }
    if (status & kSpiStatusFailed) {
        ZQ_LOG("ERROR:%s-->failed to send cmd request,cmd=0x%x,err=0x%x", "spi_cmd_request", get_le32(record),
               status);
        return false;
    }
    return true;
}

int GenerateRandom(int low, int high)
{
    // Dividing by 2^31 keeps r below 1 where RAND_MAX is 2^31-1, so high is reachable but never
    // exceeded: for 0 to 255, r = 0.5 gives 128. The span is computed in double so that it cannot
    // overflow an int.
    const double r = std::rand() * (1.0 / 2147483648.0);
    return low + static_cast<int>((static_cast<double>(high) - low + 1) * r);
}

UINT MakeCmdMagic()
{
    UINT magic = 0;
    // Draws of 1, 2, 3 and 4 give 0x01020304.
    for (int i = 0; i < 4; ++i)
        magic = (magic << 8) + static_cast<UINT>(GenerateRandom(0, 255));
    return magic;
}

void SeedCmdRandom() { seed_rand_from_clock(); }

void GenerateRandomBuffer(BYTE* random_buf, UINT buf_size)
{
    for (UINT i = 0; i < buf_size; ++i)
        random_buf[i] = static_cast<BYTE>(GenerateRandom(0, 255));
}

bool spi_link_check(int fd, SpiLinkVariant variant)
{
    std::puts("start to check 0x0FF0AA55.\r");
    if (!wait_ready_flag(fd, variant))
        return false;

    std::puts("start to write 0x12345678.\r");
    // Uses the address where loader data goes later, so a successful check also shows that this
    // RAM can be written.
    if (!write_word(fd, kSpiIramDataAddr, kSpiLinkTestWord)) {
        fail("Test to write iram failed!");
        return false;
    }

    std::puts("start to read 0x12345678.\r");
    UINT read_back_value = 0;
    if (!read_word(fd, kSpiIramDataAddr, read_back_value)) {
        fail("Test to read iram failed!");
        return false;
    }
    if (read_back_value != kSpiLinkTestWord) {
        if (variant == SpiLinkVariant::BootDownload)
            std::printf("Check to read|write iram failed,0x%x!=0x12345678!\r\n", read_back_value);
        else
            fail("Check to read|write iram failed!");
        return false;
    }

    std::puts("start to set txd_dp in ctrl0.\r");
    // The order matters: the controller is disabled, ctrl0 is changed and verified, and only then
    // is it enabled again.
    if (!write_word(fd, kSpiEnrAddr, 0)) {
        fail("Write enr to disable failed!");
        return false;
    }
    UINT ctrl0 = 0;
    if (!read_word(fd, kSpiCtrl0Addr, ctrl0)) {
        fail("Read ctrl0 failed!");
        return false;
    }
    // Adds the one bit to the value just read so that the other settings survive: 0x7 becomes
    // 0x400007.
    ctrl0 |= kSpiCtrl0TxdDp;
    if (!write_word(fd, kSpiCtrl0Addr, ctrl0)) {
        fail("Write ctrl0 failed!");
        return false;
    }
    UINT ctrl0Check = 0;
    if (!read_word(fd, kSpiCtrl0Addr, ctrl0Check)) {
        fail("Read ctrl0 failed!");
        return false;
    }
    // Compares the whole register, so a change in another bit fails the check too.
    if (ctrl0Check != ctrl0) {
        fail("Check to read|write ctrl0 failed!");
        return false;
    }
    if (!write_word(fd, kSpiEnrAddr, 1)) {
        fail("Write enr to enable failed!");
        return false;
    }
    return true;
}
