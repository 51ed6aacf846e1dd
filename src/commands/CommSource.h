// Where the USB device commands obtain the transport for the picked device.
#pragma once

#include <functional>
#include <memory>

#include "comm/ZQComm.h"

// Builds a transport for dev and reports through ok whether it is usable.
using CommandCommFactory = std::function<std::unique_ptr<CZQComm>(STRUCT_ZQDEVICE_DESC& dev, bool& ok)>;

// The transport for one command: a CZQUsbComm on the device with the global log, unless an
// in-process board has been installed with SetCommandCommFactory. The object is returned even
// when ok is false, so that the caller releases it the same way in both cases.
std::unique_ptr<CZQComm> OpenCommandComm(STRUCT_ZQDEVICE_DESC& dev, bool& ok);

// Installs a factory used by OpenCommandComm instead of the USB transport (tests and benchmarks
// only; the tool never calls it). An empty function restores the USB transport. Returns the
// factory that was installed before.
CommandCommFactory SetCommandCommFactory(CommandCommFactory factory);

// The common start of TD, RD and WL: the mode check (mask ROM or loader; a refused device gets
// one more "\r" line after the check's message), then the transport. Null when either step
// failed, after printing quitLine for a transport that could not be opened.
std::unique_ptr<CZQComm> StartDeviceCommand(STRUCT_ZQDEVICE_DESC& dev, const char* quitLine);
