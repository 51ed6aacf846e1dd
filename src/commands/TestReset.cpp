#include "commands/Commands.h"

// Not built yet: the commands fail.
bool test_device(STRUCT_ZQDEVICE_DESC&) { return false; }
bool reset_device(STRUCT_ZQDEVICE_DESC&, BYTE) { return false; }
