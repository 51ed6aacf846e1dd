// WI and VI: images in the forms users have them (raw, Android sparse, gzip, xz, zstd, bzip2),
// decompressed as they stream, optionally with a block map that names the blocks holding data.
#pragma once

#include "common/Types.h"

// Where the image goes: a sector number, or a partition named by its GPT entry.
struct ImagePlace {
    UINT sector = 0;
    const char* name = nullptr;  // set for a partition
};

// WI: writes the image; only the mapped ranges when there is a map.
bool write_image(STRUCT_ZQDEVICE_DESC& dev, const ImagePlace& place, const char* szImage, const char* szMap);
// VI: compares the board with the image, writing nothing.
bool verify_image(STRUCT_ZQDEVICE_DESC& dev, const ImagePlace& place, const char* szImage, const char* szMap);
