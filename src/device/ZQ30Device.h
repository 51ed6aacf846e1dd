// Device object of the families handled as CZQ30Device.
#pragma once

#include "device/ZQDevice.h"

class CZQ30Device : public CZQDevice {
public:
    explicit CZQ30Device(STRUCT_ZQDEVICE_DESC& device);
    ~CZQ30Device() override;

    int DownloadBoot() override;

    ZQ_DEVICE_WORKFLOW_SLOTS
};
