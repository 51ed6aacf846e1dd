// Block maps as bmaptool writes them (versions 1.0 to 2.0): which blocks of an image hold data, and
// a checksum per range of blocks. The map is checked whole before it is used; a mapped reader then
// walks it over an image stream, handing out the mapped bytes and the gaps between them and
// checking each range's checksum as its bytes pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/ImageStream.h"

namespace zqstream {

enum class ChecksumKind { None, Sha1, Sha256 };

struct BlockRange {
    uint64_t first_block = 0;
    uint64_t last_block = 0;  // inclusive
    std::string digest;       // lower-case hex; empty when the map carries no range checksums
};

struct BlockMap {
    std::string version;  // as written, "2.0" for example
    uint64_t image_size = 0;
    uint64_t block_size = 0;
    uint64_t blocks_count = 0;
    uint64_t mapped_count = 0;
    ChecksumKind checksum = ChecksumKind::None;
    std::vector<BlockRange> ranges;  // in order, not overlapping, within blocks_count

    // False for maps without range checksums (before 1.3, or made with --no-checksum): the caller
    // says in one line that the ranges are not checked.
    bool ranges_checked() const { return checksum != ChecksumKind::None; }
    // Bytes of the image a range covers: its blocks, the last one cut at image_size.
    uint64_t range_offset(const BlockRange& r) const { return r.first_block * block_size; }
    uint64_t range_end(const BlockRange& r) const;
};

// Reads and checks a map. stated_size is the image size the image itself states, if any; a map
// whose ImageSize differs is refused. Refusals: the map's own checksum wrong, ranges that overlap,
// run backwards, are out of order or end past BlocksCount, a block size that is not a multiple of
// 512, numbers that do not fit, MappedBlocksCount not matching the ranges, malformed XML.
Result<BlockMap> load_block_map(const std::string& path, std::optional<uint64_t> stated_size = std::nullopt);
Result<BlockMap> parse_block_map(std::string_view text, std::optional<uint64_t> stated_size = std::nullopt);

// One run of the image as the mapped reader hands it out.
struct Run {
    enum class Kind { Data, Skip, End };
    Kind kind = Kind::End;
    uint64_t offset = 0;  // byte offset in the image
    uint64_t length = 0;
    // Data only: the bytes (length of them), valid until the next call of next().
    std::span<const uint8_t> data;
};

// A range whose bytes did not match its checksum (they have been handed out by then).
struct RangeMismatch {
    uint64_t first_block = 0;
    uint64_t last_block = 0;
    uint64_t offset = 0;  // byte offset of its first block in the image
};

struct RunResult {
    Run run;
    std::string error;                    // set on a failure; the reader is then finished
    std::optional<RangeMismatch> mismatch;  // set when the failure is a range checksum
};

// Walks an image stream. With a map, only the mapped ranges come out as Data (in pieces of at most
// the given size); what lies between them comes out as one Skip run per gap, and each range's
// checksum is computed as its bytes pass (on a thread of its own where the map has checksums). A
// range whose checksum differs fails with the range's blocks and its byte offset; the stream fails
// as soon as it passes ImageSize, or when it ends short of it. Without a map every byte is Data and
// the stream ends where it ends.
class MappedReader {
public:
    // threaded_checksums: compute range checksums on a thread of their own (the default), else on
    // the caller's thread as the bytes pass.
    MappedReader(ImageSource& source, const BlockMap* map, size_t max_piece = 1 << 20,
                 bool threaded_checksums = true);
    ~MappedReader();
    MappedReader(const MappedReader&) = delete;
    MappedReader& operator=(const MappedReader&) = delete;

    RunResult next();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace zqstream
