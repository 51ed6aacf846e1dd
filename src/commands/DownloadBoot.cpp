#include "commands/Commands.h"

// Not built yet: the command fails.
bool download_boot(STRUCT_ZQDEVICE_DESC&, char*) { return false; }
