// The station's image cache: a compressed image that recipe steps write or verify (WI, VI) is
// expanded once into a raw file in a cache folder, beside a copy of its checked block map, so that
// no board's step decompresses it again. Entries are keyed by the SHA-256 of the image's and the
// map's content and reused while both stay the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/Recipe.h"

namespace station {

// The files a step runs with in place of the user's.
struct CachedImage {
    std::string userImage;  // the image as the recipe names it
    std::string userMap;    // the map used: named or found beside the image; empty for none
    bool mapFound = false;  // the map was found beside the image rather than named
    std::string image;      // the cached raw image
    std::string map;        // the cached copy of the map, "-" when the image has none
};

struct CacheOutcome {
    bool refused = false;     // the image itself is refused (empty, a form not decoded, an archive...)
    bool compressed = false;  // false: the image is raw or Android sparse and is used as it is
    bool expanded = false;    // false: found in the cache
    CachedImage files;
    std::string form;           // "zstd", "xz", ...
    uint64_t imageBytes = 0;    // bytes of the expanded image
    uint64_t dataBytes = 0;     // of them written (the mapped ranges, or all without a map)
    double seconds = 0;         // time the expansion took
    std::string notice;         // the image stream's line on how it decodes the image, if any
};

// The SHA-256 of a file's content in lower-case hex; throws std::runtime_error with the reason when
// the file cannot be read. The station hands in its records' hasher, which keeps each file's
// digest, so that an input is read once.
using FileDigest = std::function<std::string(const std::string& path)>;

// Makes sure the cache holds the expanded image (mapWord: the step's map word, nullptr when it has
// none; command: the step's, "WI" or "VI", named when the image is refused). The files' digests come
// from `digest`, or from a hasher of its own when it is empty. A whole entry is used as it is, from
// a folder that may be read-only; to expand one it holds a lock on the entry, so that stations
// sharing the folder expand an entry once between them; the expansion goes to a temporary name
// renamed into place only when it is whole and every range's checksum matched. Empty on success,
// else the reason (a range whose checksum differs is named with its blocks and the sector it
// starts at). Every image is opened, raw ones too, so that one the steps would refuse (an empty
// one, a form not decoded) is refused here, before any board.
std::string cache_image(const std::string& image, const std::string* mapWord, const std::string& cacheDir,
                        CacheOutcome& outcome, const FileDigest& digest = {}, const std::string& command = "WI");

// Every WI and VI step whose image and map words hold no placeholder, with a compressed image:
// its image cached (by recipe line). say receives one line per expansion and per entry found in
// the cache. False with the failing line and reason when an image cannot be cached.
bool cache_recipe_images(const std::vector<Step>& steps, const std::string& cacheDir,
                         const std::function<void(const std::string&)>& say, std::map<int, CachedImage>& cached,
                         RecipeError& error, const FileDigest& digest = {});

}  // namespace station
