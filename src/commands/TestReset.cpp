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
    if (ret != ERR_SUCCESS) {
        ZQ_LOG("Error:ZQU_ResetDevice failed,err=%d", ret);
        std::puts("Reset Device Fail!\r");
        return false;
    }
    std::puts("Reset Device OK.\r");
    return true;
}
