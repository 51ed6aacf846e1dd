// Device object of the families handled as CZQAndroidDevice.
#pragma once

#include "device/ZQDevice.h"

class CZQAndroidDevice : public CZQDevice {
public:
    explicit CZQAndroidDevice(STRUCT_ZQDEVICE_DESC& device);
    ~CZQAndroidDevice() override;

    int DownloadBoot() override;

    ZQ_DEVICE_WORKFLOW_SLOTS
};
