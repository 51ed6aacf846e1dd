// Process entry and command dispatcher.
#pragma once

#include "common/Types.h"

class CZQScan;

// Start-up, one command, exit status (0 success, 255 failure).
int zq_main(int argc, char** argv);
bool handle_command(int argc, char** argv, CZQScan* pScan);
void usage();
// The USB-mode precondition of every USB device command.
bool check_device_type(STRUCT_ZQDEVICE_DESC& dev, UINT uiSupportType);
