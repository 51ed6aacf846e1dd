#include "commands/Commands.h"

// Not built yet: the command fails.
bool write_lba(STRUCT_ZQDEVICE_DESC&, UINT, char*) { return false; }
