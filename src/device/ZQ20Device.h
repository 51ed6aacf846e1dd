// Device object of the families handled as CZQ20Device.
#pragma once

#include "device/ZQDevice.h"

class CZQ20Device : public CZQDevice {
public:
    explicit CZQ20Device(STRUCT_ZQDEVICE_DESC& device);
    ~CZQ20Device() override;

    int DownloadBoot() override;

    ZQ_DEVICE_WORKFLOW_SLOTS
};
