// The SPI commands.
#pragma once

#include <string>

#include "common/Types.h"

// Takes the command line's selector for the SPI commands: "spidevX" or "/dev/spidevX" names the
// node to use; any other selector (a USB location or serial) leaves the choice to the search.
void spi_select_node(const std::string& selector);

bool spi_download_boot(char* szLoader);
bool spi_download_image(char* szImage, char* szType, u32 offset, u32 speed);
bool spi_run_system();
bool spi_set_speed(u32 speed);
bool spi_autotest(u32 transfer_k, u32 transfer_count, u32 speed);
