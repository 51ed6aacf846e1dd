// The SPI commands.
#pragma once

#include "common/Types.h"

bool spi_download_boot(char* szLoader);
bool spi_download_image(char* szImage, char* szType, u32 offset, u32 speed);
bool spi_run_system();
bool spi_set_speed(u32 speed);
bool spi_autotest(u32 transfer_k, u32 transfer_count, u32 speed);
