// scan_wait: calls CZQScan::Wait once, run under zqflasher-emu by the scan tests, and prints what it got.
//
//   scan_wait [--wall-clock-step SECONDS] [--reset] [--other PORTS] MODE LOCATION VID PID WAIT_SECONDS MSC_WAIT_SECONDS [SERIAL]
//
// MODE is 1 (mask ROM), 2 (loader) or 4 (mass storage); LOCATION (hexadecimal) and SERIAL fill the
// descriptor handed to Wait. With --reset the first board of a search is reset first (a port reset,
// as the download-boot command does) and its own location and serial fill the descriptor.
// --other gives the waiting scanner other boards' ports (BUS-PORT[.PORT...], comma-separated).
// --wall-clock-step makes time() in this process step by SECONDS (signed) after its first call, as
// a wall clock set forward or back while the wait runs.
// Output: one line "found=F elapsed_ms=MS location=L vid=V pid=P bcd=B mode=M family=T serial=S".
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "scan/ZQScan.h"

namespace {

long g_wallClockStep = 0;
bool g_wallClockRead = false;

}  // namespace

// The C library's time(), as the code linked into this program sees it: stepped once read.
extern "C" time_t time(time_t* out) noexcept
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t value = now.tv_sec;
    if (g_wallClockRead)
        value += g_wallClockStep;
    g_wallClockRead = true;
    if (out != nullptr)
        *out = value;
    return value;
}

namespace {

unsigned long number(const char* text, int base) { return std::strtoul(text, nullptr, base); }

// Resets the port of the first board a search finds; its descriptor goes to `dev`.
bool reset_first_board(STRUCT_ZQDEVICE_DESC& dev)
{
    CZQScan scan(30, 20);
    scan.SetVidPid();
    if (scan.Search(ZQUSB_MASKROM | ZQUSB_LOADER | ZQUSB_MSC) < 1 || !scan.GetDevice(dev, 0))
        return false;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(static_cast<libusb_device*>(dev.pUsbHandle), &handle) != 0)
        return false;
    const int ret = libusb_reset_device(handle);
    libusb_close(handle);
    dev.pUsbHandle = nullptr;  // the reference belonged to the scanner's list
    return ret == 0 || ret == LIBUSB_ERROR_NOT_FOUND;
}

}  // namespace

int main(int argc, char** argv)
{
    int arg = 1;
    if (argc > arg + 1 && std::strcmp(argv[arg], "--wall-clock-step") == 0) {
        g_wallClockStep = std::strtol(argv[arg + 1], nullptr, 10);
        arg += 2;
    }
    const bool reset = argc > arg && std::strcmp(argv[arg], "--reset") == 0;
    if (reset)
        ++arg;
    std::vector<std::string> others;
    if (argc > arg + 1 && std::strcmp(argv[arg], "--other") == 0) {
        const std::string list = argv[arg + 1];
        for (std::size_t from = 0; from <= list.size();) {
            const std::size_t comma = std::min(list.find(',', from), list.size());
            others.push_back(list.substr(from, comma - from));
            from = comma + 1;
        }
        arg += 2;
    }
    if (argc - arg < 6 || libusb_init(nullptr) < 0) {
        std::fprintf(stderr, "usage: scan_wait [--reset] [--other PORTS] MODE LOCATION VID PID WAIT_SECONDS "
                             "MSC_WAIT_SECONDS [SERIAL]\n");
        return 2;
    }
    const auto mode = static_cast<ENUM_ZQUSB_TYPE>(number(argv[arg], 0));
    STRUCT_ZQDEVICE_DESC dev{};
    dev.uiLocationID = static_cast<UINT>(number(argv[arg + 1], 16));
    const auto vid = static_cast<USHORT>(number(argv[arg + 2], 16));
    const auto pid = static_cast<USHORT>(number(argv[arg + 3], 16));
    const auto waitSeconds = static_cast<UINT>(number(argv[arg + 4], 10));
    const auto mscWaitSeconds = static_cast<UINT>(number(argv[arg + 5], 10));
    if (argc - arg >= 7)
        std::snprintf(dev.szSerial, sizeof(dev.szSerial), "%s", argv[arg + 6]);

    if (reset && !reset_first_board(dev)) {
        std::printf("reset failed\n");
        libusb_exit(nullptr);
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    g_wallClockRead = false;
    bool found = false;
    {
        CZQScan waiter(mscWaitSeconds, waitSeconds);
        waiter.SetVidPid();
        waiter.SetOtherBoards(others);
        found = waiter.Wait(dev, mode, vid, pid);
    }
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::printf("found=%d elapsed_ms=%ld location=%x vid=%x pid=%x bcd=%04x mode=%u family=%x serial=%s\n", found, ms,
                dev.uiLocationID, dev.usVid, dev.usPid, dev.usbcdUsb, static_cast<unsigned>(dev.emUsbType),
                static_cast<unsigned>(dev.emDeviceType), dev.szSerial);
    // A successful Wait hands the caller a reference of its own, which outlives the scanner.
    if (found && dev.pUsbHandle)
        libusb_unref_device(static_cast<libusb_device*>(dev.pUsbHandle));
    std::fflush(stdout);
    libusb_exit(nullptr);
    return 0;
}
