#include <cstdio>

#include "commands/CommSource.h"
#include "commands/Commands.h"

bool test_device(STRUCT_ZQDEVICE_DESC& dev)
{
    std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Test Device quit,Creating comm object failed!\r");
    if (!comm)
        return false;
    const int ret = comm->ZQU_TestDeviceReady(nullptr, nullptr, TU_NONE_SUBCODE);
    if (ret != ERR_SUCCESS) {
        ZQ_LOG("Error:ZQU_TestDeviceReady failed,err=%d", ret);
        std::puts("Test Device Fail!\r");
        return false;
    }
    std::puts("Test Device OK.\r");
    return true;
}

bool reset_device(STRUCT_ZQDEVICE_DESC& dev, BYTE subCode)
{
    std::unique_ptr<CZQComm> comm = StartDeviceCommand(dev, "Reset Device quit,Creating comm object failed!\r");
    if (!comm)
        return false;
    const int ret = comm->ZQU_ResetDevice(subCode);
    // The board took the command and left the bus before its status could be read (a board
    // that resets at once, a loaded host): it is resetting, as asked.
    if (ret == ERR_DEVICE_READ_FAILED && comm->DeviceLeft()) {
        ZQ_LOG("ZQU_ResetDevice: the device left the bus after taking the reset command, it is resetting");
        std::puts("Reset Device OK.\r");
        return true;
    }
    if (ret != ERR_SUCCESS) {
        ZQ_LOG("Error:ZQU_ResetDevice failed,err=%d", ret);
        std::puts("Reset Device Fail!\r");
        return false;
    }
    std::puts("Reset Device OK.\r");
    return true;
}
