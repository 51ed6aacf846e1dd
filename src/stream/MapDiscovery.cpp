/*
 * Settles the block map path for an image: a given word is returned without looking at the disk,
 * otherwise the first candidate beside the image that is a regular file wins.
 */
#include "stream/MapDiscovery.h"

#include <sys/stat.h>

#include <cstring>

namespace zqstream {

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string find_block_map(const std::string& image, const char* word, bool& found) {
    found = false;
    if (word != nullptr)
        return std::strcmp(word, "-") == 0 ? std::string() : std::string(word);
    if (is_regular_file(image + ".bmap")) {
        found = true;
        return image + ".bmap";
    }
    for (const char* ext : {".gz", ".gzip", ".xz", ".zst", ".zstd", ".bz2"}) {
        const std::size_t len = std::strlen(ext);
        // A path that is nothing but the extension is passed over; disk.img.xz leads to
        // disk.img.bmap.
        if (image.size() > len && image.compare(image.size() - len, len, ext) == 0) {
            const std::string candidate = image.substr(0, image.size() - len) + ".bmap";
            if (is_regular_file(candidate)) {
                found = true;
                return candidate;
            }
        }
    }
    return {};
}

}  // namespace zqstream
