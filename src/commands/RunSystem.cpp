#include "commands/Commands.h"

// Not built yet: the command fails.
bool run_system(STRUCT_ZQDEVICE_DESC&, UINT, UINT, UINT, char*, char*, char*) { return false; }
