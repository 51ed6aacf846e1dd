#include "spi/SpiCommands.h"

// Not built yet: the commands fail.
bool spi_download_boot(char*) { return false; }
bool spi_download_image(char*, char*, u32, u32) { return false; }
bool spi_run_system() { return false; }
bool spi_set_speed(u32) { return false; }
bool spi_autotest(u32, u32, u32) { return false; }
