// SSS: report or set the node's clock; SAT: random-data write/read-back self-test of the link.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common/ZQLog.h"
#include "spi/SpiAccess.h"
#include "spi/SpiCommands.h"
#include "spi/SpiRequest.h"

namespace {

// Speeds are given in MHz by the caller and passed to the node in Hz.
constexpr UINT kHzPerMHz = 1000000;

void fail(const char* message) { std::printf("%s\r\n", message); }

// Milliseconds of the monotonic clock: a step of the wall clock during the passes does not change
// the reported time.
long now_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are cut to whole milliseconds: 12 s and 345678901 ns give 12345. Only differences
    // between two calls are meaningful.
    return static_cast<long>(ts.tv_sec) * 1000 + static_cast<long>(ts.tv_nsec) / 1000000;
}

// Keeps the two blocks of a failed comparison in the log directory, named by the time of day.
void save_mismatch(BYTE* buf, BYTE* read_buf, UINT size)
{
    // Without a log object there is no directory to write to, so the blocks are dropped.
    if (!g_pLogObject)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    // Both files get the same stamp so that they can be paired: at 09:05:07 the names are
    // 09-05-07file.bin for the data written and 09-05-07device.bin for the data read back.
    std::snprintf(stamp, sizeof(stamp), "%02d-%02d-%02d", local.tm_hour, local.tm_min, local.tm_sec);
    const tstring dir = g_pLogObject->LogSavePath;
    g_pLogObject->SaveBuffer(dir + stamp + "file.bin", buf, size);
    g_pLogObject->SaveBuffer(dir + stamp + "device.bin", read_buf, size);
}

}  // namespace

bool spi_set_speed(u32 speed)
{
    SpiNode node = spi_open_node("spi_set_speed", "No found any spi device!");
    if (!node.valid())
        return false;
    const int hDev = node.fd();

    // Read even when a new speed follows, so a node that cannot report its clock fails before
    // anything is changed.
    UINT device_speed = 0;
    if (!spi_ioctl_read_speed(hDev, device_speed)) {
        fail("Read spi speed failed!");
        return false;
    }
    // Zero asks for a report and leaves the clock alone. The division drops fractions, so 48500000
    // Hz prints as 48M.
    if (speed == 0) {
        std::printf("device speed %dM\r\n", static_cast<int>(device_speed / kHzPerMHz));
        return true;
    }

    const UINT newSpeed = speed * kHzPerMHz;
    if (!spi_ioctl_write_speed(hDev, newSpeed)) {
        fail("Write spi speed failed!");
        return false;
    }
    // Reads the clock back because a successful write alone does not show which speed is in force;
    // anything but the exact value in Hz is a failure.
    if (!spi_ioctl_read_speed(hDev, device_speed)) {
        fail("Read spi speed failed!");
        return false;
    }
    if (device_speed != newSpeed) {
        fail("Check spi speed failed!");
        return false;
    }
    std::printf("new device speed %dM\r\n", static_cast<int>(newSpeed / kHzPerMHz));
    return true;
}

bool spi_autotest(u32 transfer_k, u32 transfer_count, u32 speed)
{
    static constexpr const char* kOp = "spi_autotest";
    SeedCmdRandom();

    SpiNode node = spi_open_node(kOp, "No found any spi device for test!");
    if (!node.valid())
        return false;
    const int hDev = node.fd();

    // 0xFFFFFFFF means no speed was given and keeps the node's present clock. The speed is set
    // before the link check so that the check already runs at it.
    if (speed != 0xFFFFFFFF && !spi_ioctl_write_speed(hDev, speed * kHzPerMHz)) {
        fail("Set device speed failed!");
        return false;
    }
    if (!spi_link_check(hDev, SpiLinkVariant::SelfTest))
        return false;

    // The size comes in units of 1024 bytes, so 4 gives blocks of 4096 bytes.
    const UINT blockSize = transfer_k * 1024;
    std::unique_ptr<BYTE[]> buf(new (std::nothrow) BYTE[blockSize]);
    std::unique_ptr<BYTE[]> read_buf;
    // The second block is requested only if the first was obtained, so errno below belongs to the
    // allocation that failed.
    if (buf)
        read_buf.reset(new (std::nothrow) BYTE[blockSize]);
    if (!buf || !read_buf) {
        const int err = errno;
        ZQ_LOG("ERROR:%s-->new buffer failed,err=%d", kOp, err);
        std::printf("New buffer failed,errno=%d!\r\n", err);
        return false;
    }

    // Taken after the setup, so the reported time covers the passes alone, including making and
    // comparing the data.
    const long st_time = now_ms();
    // Counts down, so the number printed is the passes left, this one included: 3, 2, 1. A count
    // of zero runs no pass.
    while (transfer_count != 0) {
        std::printf("start to write %dk random data...%d\r\n", static_cast<int>(transfer_k),
                    static_cast<int>(transfer_count));
        std::memset(buf.get(), 0, blockSize);
        // Clears the previous pass's data so that it cannot be taken for what this pass read.
        std::memset(read_buf.get(), 0, blockSize);
        // New data for each pass means a block left in the device by an earlier pass would not
        // match.
        GenerateRandomBuffer(buf.get(), blockSize);
        if (!spi_write_data(hDev, kSpiDataWindowAddr, buf.get(), blockSize)) {
            fail("Write data into device failed!");
            return false;
        }
        if (!spi_read_data(hDev, kSpiDataWindowAddr, read_buf.get(), blockSize)) {
            fail("Read data into device failed!");
            return false;
        }
        // The first mismatch ends the test, after both blocks are saved for comparison.
        if (std::memcmp(buf.get(), read_buf.get(), blockSize) != 0) {
            save_mismatch(buf.get(), read_buf.get(), blockSize);
            fail("Check data failed!");
            return false;
        }
        --transfer_count;
    }
    const long ed_time = now_ms();
    std::printf("spi autotest ok,time consume=%ldms\r\n", ed_time - st_time);
    return true;
}
