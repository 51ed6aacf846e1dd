// Which block map goes with an image: the one named, or one found beside the image.
#pragma once

#include <string>

namespace zqstream {

// The block map of image: the word given (or "-" for none), else IMAGE.bmap, else IMAGE without
// one of .gz .gzip .xz .zst .zstd .bz2 plus .bmap, else none. found tells that the map was found
// beside the image rather than named.
std::string find_block_map(const std::string& image, const char* word, bool& found);

}  // namespace zqstream
