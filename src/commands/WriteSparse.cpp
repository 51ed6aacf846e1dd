#include "commands/Commands.h"

// Not built yet: never sparse, and the writer fails.
bool is_sparse_image(char*) { return false; }
bool write_sparse_lba(STRUCT_ZQDEVICE_DESC&, UINT, char*) { return false; }
