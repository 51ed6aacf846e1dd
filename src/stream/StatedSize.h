// The image size a compressed file states, read from the file without decompressing it: xz's index,
// a single zstd frame's content size; and where xz's index cannot be read, whether bytes follow the
// last stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "stream/ImageStream.h"

namespace zqstream::detail {

// The uncompressed size from the xz index of the file's first file_size bytes (liblzma reads the
// stream footers and indexes, a few KiB, seeking backwards through the file), with the number of
// blocks. Empty with a reason when the index cannot be read. The file is left at its start.
Result<uint64_t> xz_size(std::FILE* file, uint64_t file_size, uint64_t& blocks);

// When an xz file's index cannot be read because bytes follow its last stream: how many. The last
// stream footer (its CRC-32 right, its flags valid) is looked for in the file's last MiB, and the
// file up to it must read as xz streams with their indexes.
std::optional<uint64_t> xz_bytes_after_last_stream(std::FILE* file, uint64_t file_size);

// "N bytes after the last <unit>" ("1 byte ...").
std::string bytes_after(uint64_t n, const char* unit);

// The content size of a zstd file made of one frame that states it (skippable frames aside); empty
// for several frames, a frame without a size, or a frame walk that does not reach the file's end.
std::optional<uint64_t> zstd_size(std::FILE* file, uint64_t file_size);

}  // namespace zqstream::detail
