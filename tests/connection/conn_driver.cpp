// zqconn: drives the tool's USB connection (CZQUsbComm) and scanner (CZQScan) directly, run under
// zqflasher-emu by the connection tests. Prints "key=value" words; the tests assert on them, on the log
// and on the transcript.
//
//   zqconn open LOGDIR                 open the first device of Search(7)
//   zqconn open-twice LOGDIR           open it twice (the second claim must fail)
//   zqconn tur LOGDIR                  ZQU_TestDeviceReady with progress counters
//   zqconn reset-wait LOGDIR SECONDS   download a 472 entry when in mask-ROM mode, reset the port,
//                                      Wait for the loader, re-open on it and test it
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "comm/ZQComm.h"
#include "common/ZQLog.h"
#include "scan/ZQScan.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct Session {
    CZQLog* log = nullptr;  // owned by the scanner
    std::unique_ptr<CZQScan> scan;
    STRUCT_ZQDEVICE_DESC dev {};
    int found = 0;

    explicit Session(const std::string& logDir)
    {
        log = new CZQLog(logDir, "log", true);
        scan = std::make_unique<CZQScan>(30, 20);
        scan->SetVidPid();
        scan->SetLogObject(log);
        found = scan->Search(7);
        if (found > 0)
            scan->GetDevice(dev, 0);
    }
};

int cmdOpen(const std::string& logDir, bool twice)
{
    Session s(logDir);
    bool ok = false;
    CZQUsbComm comm(s.dev, s.log, ok);
    std::printf("found=%d mode=%u open=%d", s.found, static_cast<unsigned>(s.dev.emUsbType), ok);
    if (twice) {
        bool ok2 = false;
        CZQUsbComm second(s.dev, s.log, ok2);
        std::printf(" second=%d", ok2);
    }
    std::printf("\n");
    return 0;
}

int cmdTur(const std::string& logDir)
{
    Session s(logDir);
    bool ok = false;
    CZQUsbComm comm(s.dev, s.log, ok);
    if (!ok) {
        std::printf("open=0\n");
        return 1;
    }
    DWORD total = 0xFFFF, current = 0xFFFF;
    auto t0 = Clock::now();
    int ret = comm.ZQU_TestDeviceReady(&total, &current, 0);
    std::printf("ret=%d total=%u current=%u elapsed_ms=%ld\n", ret, total, current, msSince(t0));
    return 0;
}

int cmdResetWait(const std::string& logDir, unsigned seconds)
{
    Session s(logDir);
    STRUCT_ZQDEVICE_DESC dev = s.dev;
    {
        bool ok = false;
        CZQUsbComm comm(dev, s.log, ok);
        if (!ok) {
            std::printf("open=0\n");
            return 1;
        }
        if (dev.emUsbType == ZQUSB_MASKROM) {
            BYTE entry[300];
            for (size_t i = 0; i < sizeof entry; ++i)
                entry[i] = static_cast<BYTE>(i);
            std::printf("request=%d ", comm.ZQU_DeviceRequest(0x472, entry, sizeof entry));
        }
        std::printf("reset=%d\n", comm.Reset_Usb_Device());
        auto t0 = Clock::now();
        CZQScan waiter(30, seconds);
        waiter.SetVidPid();
        bool found = waiter.Wait(dev, ZQUSB_LOADER, 0, 0);
        std::printf("wait=%d elapsed_ms=%ld location=%x bcd=%04x mode=%u serial=%s\n", found, msSince(t0),
                    dev.uiLocationID, dev.usbcdUsb, static_cast<unsigned>(dev.emUsbType), dev.szSerial);
        if (!found)
            return 0;
        std::printf("reconfig=%d ", comm.Reset_Usb_Config(dev));
        std::printf("tur=%d\n", comm.ZQU_TestDeviceReady(nullptr, nullptr, 0));
    }
    // Wait handed over a reference of its own for the new device.
    libusb_unref_device(static_cast<libusb_device*>(dev.pUsbHandle));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || libusb_init(nullptr) < 0)
        return 2;
    std::string cmd = argv[1], logDir = argv[2];
    int rc = 2;
    if (cmd == "open")
        rc = cmdOpen(logDir, false);
    else if (cmd == "open-twice")
        rc = cmdOpen(logDir, true);
    else if (cmd == "tur")
        rc = cmdTur(logDir);
    else if (cmd == "reset-wait" && argc == 4)
        rc = cmdResetWait(logDir, static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    std::fflush(stdout);
    libusb_exit(nullptr);
    return rc;
}
