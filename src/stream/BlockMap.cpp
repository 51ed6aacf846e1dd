/*
 * Reads a block map, the XML list of which blocks of a disk image hold data, and turns it into a
 * checked BlockMap or a failure that says why not. load_block_map reads the file into memory and
 * hands the text to parse_block_map. There expat drives three callbacks that fill one Collector
 * with raw strings, and nothing is judged until the whole text has been parsed. The checks then
 * run in a fixed order: version, the map's own checksum, the sizes, and the ranges, each step
 * relying on values the earlier ones accepted. The first check that fails ends the work, so a
 * caller never gets a half-filled map.
 */
#include "stream/BlockMap.h"

#include <expat.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/Hex.h"
#include "common/InputFile.h"

namespace zqstream {

namespace {

using MapResult = Result<BlockMap>;

// The largest map read: a map lists ranges of blocks, a few hundred KiB even for a fragmented
// image of many GiB.
constexpr uint64_t kMaxMapBytes = 64ull << 20;

// The casts to unsigned char matter: isspace is undefined for a negative char, which a UTF-8 byte
// can be. Text of nothing but spaces gives an empty string.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// True for an empty string, so callers compare the length with the expected digits as well.
bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A decimal number of the map; false when it is not one or does not fit in 64 bits.
bool parse_number(std::string_view text, uint64_t& value) {
    // The empty test is needed because all_of is true over no characters. Signs, spaces and hex
    // prefixes are refused here, before from_chars sees them.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // On a number past 64 bits from_chars reports out of range and leaves value as it was.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// What the XML reader collects: the root's version, the root's child elements by name (the first
// of each name counts), and the ranges inside BlockMap with their checksum attributes.
struct RawRange {
    std::string text;
    std::string chksum;
    std::string sha1;
    // The flags tell a missing attribute from an empty one: an empty checksum is refused for its
    // length, a missing one is merely not counted.
    bool has_chksum = false;
    bool has_sha1 = false;
};

// The state the three expat callbacks share. Depth is 1 inside the root, 2 inside its children and
// 3 inside a Range; with the two flags it decides where text goes.
struct Collector {
    int depth = 0;
    bool root_is_bmap = false;
    bool has_version = false;
    std::string version;
    std::vector<std::pair<std::string, std::string>> fields;  // root children and their text
    std::vector<RawRange> ranges;
    std::string element;  // the element whose text is being collected
    std::string text;
    bool in_block_map = false;
    bool in_range = false;

    // Returns the first match in document order, so a repeated element cannot replace an earlier
    // value; nullptr means the element was absent.
    const std::string* field(const char* name) const {
        for (const auto& [n, v] : fields)
            if (n == name)
                return &v;
        return nullptr;
    }
};

// Depth is raised before it is tested, so the root is seen at 1. Elements that match no branch
// only change the depth, which lets unknown ones pass without error.
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& c = *static_cast<Collector*>(data);
    ++c.depth;
    if (c.depth == 1) {
        c.root_is_bmap = std::strcmp(name, "bmap") == 0;
        // expat passes attributes as name, value, name, value and a closing null, hence the step
        // of two.
        for (int i = 0; attrs[i] != nullptr; i += 2)
            if (std::strcmp(attrs[i], "version") == 0) {
                c.has_version = true;
                c.version = trim(attrs[i + 1]);
            }
    } else if (c.depth == 2) {
        c.element = name;
        c.text.clear();
        c.in_block_map = std::strcmp(name, "BlockMap") == 0;
    } else if (c.depth == 3 && c.in_block_map && std::strcmp(name, "Range") == 0) {
        c.in_range = true;
        RawRange r;
        for (int i = 0; attrs[i] != nullptr; i += 2) {
            if (std::strcmp(attrs[i], "chksum") == 0) {
                r.has_chksum = true;
                r.chksum = trim(attrs[i + 1]);
            } else if (std::strcmp(attrs[i], "sha1") == 0) {
                r.has_sha1 = true;
                r.sha1 = trim(attrs[i + 1]);
            }
        }
        // Pushed at the start tag, before its text is known, so that on_text can append to the
        // last entry.
        c.ranges.push_back(std::move(r));
    }
}

// Tests the depth before lowering it, so an end tag sees the same number as its start tag did.
void XMLCALL on_end(void* data, const XML_Char*) {
    auto& c = *static_cast<Collector*>(data);
    if (c.depth == 2) {
        if (!c.in_block_map)
            c.fields.emplace_back(c.element, trim(c.text));
        c.in_block_map = false;
        c.element.clear();
    } else if (c.depth == 3 && c.in_range) {
        // Cleared at depth 3 alone, so an element nested inside a Range does not end it.
        c.in_range = false;
    }
    --c.depth;
}

// expat may deliver one run of text in several calls, so the pieces are appended and trimmed
// later. The white space between ranges, at depth 2 inside BlockMap, is dropped.
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto& c = *static_cast<Collector*>(data);
    if (c.depth == 2 && !c.in_block_map)
        c.text.append(s, static_cast<size_t>(len));
    else if (c.depth == 3 && c.in_range)
        c.ranges.back().text.append(s, static_cast<size_t>(len));
}

MapResult refuse(const std::string& why) { return MapResult::failure("block map refused: " + why); }

}  // namespace

// The byte offset just past the range, cut to the image size because the last block may be
// partial. With 4096-byte blocks and an image of 10000 bytes, block 2 would end at 12288 and gives
// 10000. For a parsed map the product cannot wrap, since parse_block_map bounds image_size plus
// one block.
uint64_t BlockMap::range_end(const BlockRange& r) const {
    return std::min(image_size, (r.last_block + 1) * block_size);
}

Result<BlockMap> parse_block_map(std::string_view text, std::optional<uint64_t> stated_size) {
    Collector c;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return refuse("XML reader could not start");
    XML_SetUserData(parser, &c);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    bool ok = true;
    std::string xml_error;
    // expat takes an int length; feed long texts in pieces.
    for (size_t pos = 0; ok && pos <= text.size();) {
        // An empty text still makes one call, with n 0 and last true, so that expat itself reports
        // the missing root element.
        size_t n = std::min<size_t>(text.size() - pos, 1 << 20);
        bool last = pos + n == text.size();
        if (XML_Parse(parser, text.data() + pos, static_cast<int>(n), last) == XML_STATUS_ERROR) {
            ok = false;
            // The error code and line number live in the parser, so the message is built before it
            // is freed.
            xml_error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(parser));
        }
        pos += n;
        // Needed because pos now equals the size, which the loop condition still admits, and a
        // finished parser must not be fed again.
        if (last)
            break;
    }
    // Freed ahead of every later return. The Collector holds its own copies of the strings, so
    // they outlive the parser.
    XML_ParserFree(parser);
    if (!ok)
        return refuse("not well-formed XML (" + xml_error + ")");
    if (!c.root_is_bmap)
        return refuse("its root element is not bmap");
    if (!c.has_version)
        return refuse("it has no version");

    BlockMap map;
    map.version = c.version;
    uint64_t major = 0, minor = 0;
    size_t dot = c.version.find('.');
    // Both parts must be plain numbers: "1.4" gives 1 and 4, while "2" has no dot and "1.3.1"
    // leaves "3.1" as its minor part, so both are refused. Any minor number is taken under major
    // 2.
    if (dot == std::string::npos || !parse_number(std::string_view(c.version).substr(0, dot), major) ||
        !parse_number(std::string_view(c.version).substr(dot + 1), minor) || major < 1 || major > 2 ||
        (major == 1 && minor > 4))
        return refuse("version \"" + c.version + "\" is not supported (1.0 to 2.x are)");

    // Checksums: none before 1.3; 1.3 has sha1 attributes and BmapFileSHA1; 1.4 and later name the
    // type in ChecksumType, with chksum attributes and BmapFileChecksum.
    std::string file_checksum;
    const EVP_MD* md = nullptr;
    size_t digits = 0;
    bool with_checksums = major > 1 || minor >= 3;
    if (with_checksums) {
        const std::string* own = nullptr;
        if (major == 1 && minor == 3) {
            map.checksum = ChecksumKind::Sha1;
            own = c.field("BmapFileSHA1");
            if (own == nullptr)
                return refuse("it has no BmapFileSHA1");
        } else {
            const std::string* type = c.field("ChecksumType");
            if (type == nullptr)
                return refuse("it has no ChecksumType");
            std::string t = lower(*type);
            if (t == "sha256")
                map.checksum = ChecksumKind::Sha256;
            else if (t == "sha1")
                map.checksum = ChecksumKind::Sha1;
            else
                return refuse("checksum type \"" + *type + "\" is not supported (sha1 and sha256 are)");
            own = c.field("BmapFileChecksum");
            if (own == nullptr)
                return refuse("it has no BmapFileChecksum");
        }
        // The digest function and its digit count are chosen together: SHA-256 has 32 bytes or 64
        // digits, SHA-1 has 20 bytes or 40.
        md = map.checksum == ChecksumKind::Sha256 ? EVP_sha256() : EVP_sha1();
        digits = map.checksum == ChecksumKind::Sha256 ? 64 : 40;
        file_checksum = *own;
        if (file_checksum.size() != digits || !is_hex(file_checksum))
            return refuse("its own checksum \"" + file_checksum + "\" is not " + std::to_string(digits) +
                          " hex digits");
        // The map's checksum is taken over the file with its own digits replaced by ASCII zeros.
        std::string zeroed(text);
        // Searches for the digits in the case they were written, which is why file_checksum is not
        // lower-cased before this point.
        size_t at = zeroed.find(file_checksum);
        if (at == std::string::npos)
            return refuse("its own checksum is not in the file as written");
        // Done on a copy and with equal length, so every other byte keeps its place and value in
        // the digest.
        zeroed.replace(at, digits, std::string(digits, '0'));
        if (digest_hex(md, zeroed) != lower(file_checksum))
            return refuse("its own checksum does not match its content (the map is damaged or was edited)");
    }

    // Pairs each required element with the member it fills, so one loop reads them all. All four
    // are required in every accepted version.
    struct NumberField {
        const char* name;
        uint64_t* value;
    } numbers[] = {{"ImageSize", &map.image_size},
                   {"BlockSize", &map.block_size},
                   {"BlocksCount", &map.blocks_count},
                   {"MappedBlocksCount", &map.mapped_count}};
    for (auto& [name, value] : numbers) {
        const std::string* t = c.field(name);
        if (t == nullptr)
            return refuse(std::string("it has no ") + name);
        if (!parse_number(*t, *value))
            return refuse(std::string(name) + " \"" + *t + "\" is not a number that fits in 64 bits");
    }
    // Zero is tested on its own because 0 % 512 is 0, and the block count below divides by this
    // value.
    if (map.block_size == 0 || map.block_size % 512 != 0)
        return refuse("block size " + std::to_string(map.block_size) + " is not a multiple of 512");
    // Leaves room for one more block above the image size, which keeps the multiplication in
    // range_end within 64 bits.
    if (map.image_size > UINT64_MAX - map.block_size)
        return refuse("ImageSize " + std::to_string(map.image_size) + " does not fit with its block size");
    // Division rounded up without an addition that could overflow: 10000 bytes in blocks of 4096
    // give 2 plus 1 for the remainder, 3 blocks.
    uint64_t blocks_needed = map.image_size / map.block_size + (map.image_size % map.block_size != 0);
    if (map.blocks_count != blocks_needed)
        return refuse("BlocksCount " + std::to_string(map.blocks_count) + " does not match ImageSize " +
                      std::to_string(map.image_size) + " in blocks of " + std::to_string(map.block_size) +
                      " (" + std::to_string(blocks_needed) + ")");
    if (stated_size && *stated_size != map.image_size)
        return refuse("its ImageSize " + std::to_string(map.image_size) + " differs from the image's size " +
                      std::to_string(*stated_size) + " (a map for another image?)");

    uint64_t mapped = 0;
    size_t with_digest = 0;
    for (const RawRange& raw : c.ranges) {
        std::string t = trim(raw.text);
        BlockRange r;
        size_t dash = t.find('-');
        // A range is "7" for a single block or "3-9" for both ends included, with spaces allowed
        // around the dash. "1-2-3" fails, since what follows the first dash is not a number.
        bool numbers_ok = dash == std::string::npos
                              ? parse_number(t, r.first_block)
                              : parse_number(trim(std::string_view(t).substr(0, dash)), r.first_block) &&
                                    parse_number(trim(std::string_view(t).substr(dash + 1)), r.last_block);
        if (!numbers_ok)
            return refuse("range \"" + t + "\" is not a block number or two that fit in 64 bits");
        if (dash == std::string::npos)
            r.last_block = r.first_block;
        std::string name = std::to_string(r.first_block) + "-" + std::to_string(r.last_block);
        // Must come before the block count is added up below, where a backwards range would wrap
        // the unsigned subtraction.
        if (r.last_block < r.first_block)
            return refuse("range " + name + " runs backwards");
        // Comparing with the previous range alone is enough, as those accepted so far are already
        // ascending and disjoint. After 10-20, a range 5-7 is out of order and 15-30 overlaps,
        // while 21-30 is accepted.
        if (!map.ranges.empty()) {
            const BlockRange& prev = map.ranges.back();
            if (r.first_block < prev.first_block)
                return refuse("range " + name + " is out of order (after " + std::to_string(prev.first_block) +
                              "-" + std::to_string(prev.last_block) + ")");
            if (r.first_block <= prev.last_block)
                return refuse("range " + name + " overlaps " + std::to_string(prev.first_block) + "-" +
                              std::to_string(prev.last_block));
        }
        // Blocks are numbered from 0, so the highest valid one is blocks_count - 1; an empty image
        // admits no range.
        if (r.last_block >= map.blocks_count)
            return refuse("range " + name + " ends past BlocksCount " + std::to_string(map.blocks_count));
        if (with_checksums) {
            // The attribute follows the version, not the checksum type: 1.3 uses sha1, and a later
            // map whose type is sha1 still uses chksum.
            bool has = map.checksum == ChecksumKind::Sha1 && major == 1 && minor == 3 ? raw.has_sha1 : raw.has_chksum;
            const std::string& d = major == 1 && minor == 3 ? raw.sha1 : raw.chksum;
            if (has) {
                if (d.size() != digits || !is_hex(d))
                    return refuse("range " + name + " has a checksum \"" + d + "\" that is not " +
                                  std::to_string(digits) + " hex digits");
                r.digest = lower(d);
                // Counted rather than demanded here, because whether a missing digest is allowed
                // depends on all the ranges together.
                ++with_digest;
            }
        }
        mapped += r.last_block - r.first_block + 1;  // cannot wrap: ranges are disjoint below blocks_count
        map.ranges.push_back(std::move(r));
    }
    if (mapped != map.mapped_count)
        return refuse("MappedBlocksCount " + std::to_string(map.mapped_count) + " does not match its ranges (" +
                      std::to_string(mapped) + " blocks)");
    // Also reached by maps older than 1.3 and by a map with no ranges. The kind read from the
    // header is dropped, so a kind other than None means that every range has a digest.
    if (with_digest == 0) {
        map.checksum = ChecksumKind::None;  // made without range checksums (--no-checksum)
    } else if (with_digest != map.ranges.size()) {
        return refuse("some of its ranges carry a checksum and others do not");
    }
    return map;
}

// Adds the path to the parser's errors, since parse_block_map sees only text.
Result<BlockMap> load_block_map(const std::string& path, std::optional<uint64_t> stated_size) {
    InputFile file(path.c_str());
    if (!file)
        return MapResult::failure("cannot open block map " + path + ": " + std::strerror(file.error()));
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) {
        text.append(buf, n);
        // Tested after each piece, so a file over the limit is given up at most one buffer past it
        // instead of being read whole.
        if (text.size() > kMaxMapBytes)
            return refuse(path + " is larger than " + std::to_string(kMaxMapBytes >> 20) + " MiB");
    }
    // fread returns 0 both at the end of the file and on an error; without this test a failed read
    // would pass for a short map.
    if (std::ferror(file.get()))
        return MapResult::failure("cannot read block map " + path + ": " + std::strerror(errno));
    Result<BlockMap> map = parse_block_map(text, stated_size);
    if (!map)
        return MapResult::failure(map.error() + " (" + path + ")");
    return map;
}

}  // namespace zqstream
