/*
 * Hands a device command its transport. The device's mode is checked first, then an installed
 * factory is used if there is one, otherwise a USB transport on the global log.
 */
#include "commands/CommSource.h"

#include <cstdio>
#include <utility>

#include "common/ZQLog.h"
#include "scan/DeviceIds.h"

namespace {

CommandCommFactory& installed_factory()
{
    static CommandCommFactory factory;
    return factory;
}

}  // namespace

std::unique_ptr<CZQComm> OpenCommandComm(STRUCT_ZQDEVICE_DESC& dev, bool& ok)
{
    ok = false;
    if (const CommandCommFactory& factory = installed_factory())
        return factory(dev, ok);
    return std::make_unique<CZQUsbComm>(dev, g_pLogObject, ok);
}

CommandCommFactory SetCommandCommFactory(CommandCommFactory factory)
{
    return std::exchange(installed_factory(), std::move(factory));
}

std::unique_ptr<CZQComm> StartDeviceCommand(STRUCT_ZQDEVICE_DESC& dev, const char* quitLine)
{
    if (!check_device_type(dev, ZQUSB_MASKROM | ZQUSB_LOADER)) {
        std::puts("\r");
        return nullptr;
    }
    bool ok = false;
    std::unique_ptr<CZQComm> comm = OpenCommandComm(dev, ok);
    // Returning null destroys the transport that came back with ok false, so the caller has
    // nothing to release.
    if (!ok) {
        std::puts(quitLine);
        return nullptr;
    }
    return comm;
}
