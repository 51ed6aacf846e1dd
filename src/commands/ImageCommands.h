// WI and VI: images in the forms users have them (raw, Android sparse, gzip, xz, zstd, bzip2),
// decompressed as they stream, optionally with a block map that names the blocks holding data.
#pragma once

#include <string>

#include "common/Types.h"

// Where the image goes: a sector number, or a partition named by its GPT entry.
struct ImagePlace {
    UINT sector = 0;
    const char* name = nullptr;  // set for a partition
};

// The block map of image: the word given (or "-" for none), else IMAGE.bmap, else IMAGE without
// one of .gz .gzip .xz .zst .zstd .bz2 plus .bmap, else none. found tells that the map was found
// beside the image rather than named.
std::string find_block_map(const std::string& image, const char* word, bool& found);

// WI: writes the image; only the mapped ranges when there is a map.
bool write_image(STRUCT_ZQDEVICE_DESC& dev, const ImagePlace& place, const char* szImage, const char* szMap);
// VI: compares the board with the image, writing nothing.
bool verify_image(STRUCT_ZQDEVICE_DESC& dev, const ImagePlace& place, const char* szImage, const char* szMap);

// WL of a file that starts with a whole compression header: one line on stderr saying that WI
// decompresses it (the file is still written as it is).
void note_compressed_file(std::FILE* file, const char* szFile);
