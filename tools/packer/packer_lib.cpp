/*
 * Builds binary loader and container images, either from filled-in specs or from a line-based text
 * description. BuildFromDescription reads the text into one of the two specs through a Parser that
 * carries the line number and the first error, then runs the matching field check and builder. The
 * builders work out the offsets first, allocate a zeroed buffer, and write little-endian fields at
 * fixed positions. Integrity data comes last because it covers the bytes before it: a CRC in the
 * final four bytes of a loader, an MD5 text after the firmware of a container.
 */
#include "packer_lib.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

namespace zqpack {

namespace {

// Both formats use this header size, and the first table or the boot part starts directly behind
// it. Header bytes that no field writes stay zero.
constexpr std::size_t kHeadSize = 102;
// One size byte, a 4-byte type, 40 bytes of name, then offset, size and delay at 4 bytes each: 1 +
// 4 + 40 + 12 = 57.
constexpr std::size_t kEntrySize = 57;
// Counted in 16-bit units. A name of the full 20 characters fills the field and leaves no
// terminating zero.
constexpr std::size_t kNameUnits = 20;

// at() throws on a position outside the buffer, so a wrong offset cannot silently write past the
// end. The wider writers go through here for the same reason.
void put8(Bytes& b, std::size_t pos, BYTE v) { b.at(pos) = v; }
void put16(Bytes& b, std::size_t pos, std::uint16_t v)
{
    put8(b, pos, static_cast<BYTE>(v));
    put8(b, pos + 1, static_cast<BYTE>(v >> 8));
}
// Low byte first on every host: 0x544F4F42 is stored as 42 4F 4F 54.
void put32(Bytes& b, std::size_t pos, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        put8(b, pos + static_cast<std::size_t>(i), static_cast<BYTE>(v >> (8 * i)));
}

// The stride separates the starts of records, and the last one takes just its 57 bytes: three
// records at stride 64 need 2 * 64 + 57 = 185. Zero is handled apart because count - 1 would wrap.
std::size_t table_bytes(std::size_t count, BYTE stride)
{
    return count == 0 ? 0 : (count - 1) * stride + kEntrySize;
}

}  // namespace

// Repeatable filler: the same seed gives the same bytes, and a shorter size gives a prefix of a
// longer one.
Bytes PatternBytes(std::size_t size, std::uint32_t seed)
{
    Bytes out(size);
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the starting state is the same on
    // every platform.
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<BYTE>(x >> 24);
    }
    return out;
}

// Works in place on whole 512-byte blocks, with a separate cipher call for each. A shorter tail
// stays as it is: of 1300 bytes, the last 276 are unchanged. The subtraction cannot wrap, since
// pos advances only when at least 512 bytes remain.
void ScrambleBlocks(Bytes& data, const Rc4Key& key)
{
    for (std::size_t pos = 0; data.size() - pos >= 512; pos += 512)
        RC4_WithKey(data.data() + pos, 512, key.data(), key.size());
}

// Overwrites the last four bytes with the CRC of everything before them, so the caller must
// reserve that space and make all other changes first. A buffer under four bytes is left alone.
void SealLoader(Bytes& loader)
{
    if (loader.size() < 4)
        return;
    const std::size_t n = loader.size() - 4;
    put32(loader, n, CRC_32(loader.data(), static_cast<UINT>(n), 0));
}

// The fields a loader header and a container header share: tag, header size, versions,
// release time and chip family.
template <class Desc>
void put_common_head(Bytes& out, std::uint32_t tag, const Desc& desc)
{
    put32(out, 0, tag);
    put16(out, 4, static_cast<std::uint16_t>(kHeadSize));
    put32(out, 6, desc.version);
    put32(out, 10, desc.mergeVersion);
    put16(out, 14, desc.year);
    put8(out, 16, desc.month);
    put8(out, 17, desc.day);
    put8(out, 18, desc.hour);
    put8(out, 19, desc.minute);
    put8(out, 20, desc.second);
    // The chip field ends at byte 24, so both builders continue with their own fields from 25.
    put32(out, 21, desc.chip);
}

// Returns an empty string when the spec can be built, otherwise the message for the first problem
// found.
std::string LoaderFieldError(const LoaderSpec& desc)
{
    const std::pair<const char*, const std::vector<LoaderEntry>*> tables[] = {
        {"471", &desc.entries471}, {"472", &desc.entries472}, {"loader", &desc.loaderEntries}};
    // Header, tables and data must stay addressable by 32-bit offsets, and the checksum covers
    // everything before the trailer with a 32-bit length.
    std::uint64_t total = kHeadSize + 4;
    // The sum is kept in 64 bits so that it can exceed the 32-bit limit and be reported instead of
    // wrapping. It starts at 106: the header plus the checksum trailer.
    for (const auto& [name, entries] : tables) {
        if (entries->size() > 0xFF)
            return "table " + std::string(name) + " has " + std::to_string(entries->size()) +
                   " entries, its count byte holds at most 255";
        for (const LoaderEntry& e : *entries) {
            if (e.name.size() > kNameUnits)
                return "entry name '" + e.name + "' is longer than 20 characters";
            total += e.data.size();
        }
    }
    total += table_bytes(desc.entries471.size(), desc.stride471) + table_bytes(desc.entries472.size(), desc.stride472) +
             table_bytes(desc.loaderEntries.size(), desc.strideLoader);
    // The strides are checked even for tables without entries, because the header stores all
    // three.
    for (const BYTE stride : {desc.stride471, desc.stride472, desc.strideLoader})
        if (stride < kEntrySize)
            return "a record stride below 57 would overlap the records";
    // Compared after the stride test, so a stride that is too small is reported first.
    if (total > 0xFFFFFFFFull)
        return "the loader would be " + std::to_string(total) + " bytes, more than 32-bit offsets reach";
    return {};
}

std::string ContainerFieldError(const ContainerSpec& desc)
{
    // The firmware offset is 102 plus the boot size and must itself fit 32 bits, hence the lower
    // limit here than for the firmware size.
    if (desc.boot.size() > 0xFFFFFFFFull - kHeadSize)
        return "the boot part does not fit 32-bit offsets";
    if (desc.firmware.size() > 0xFFFFFFFFull)
        return "the firmware part does not fit its 32-bit size (use fw_size_high)";
    return {};
}

// Layout is header, three tables, entry data in table order, checksum. A spec that fails
// LoaderFieldError gives an empty result, so callers who want the reason must call that function
// themselves.
Bytes BuildLoader(const LoaderSpec& desc)
{
    if (!LoaderFieldError(desc).empty())
        return {};
    struct Table {
        const std::vector<LoaderEntry>* entries;
        BYTE stride;
        std::uint32_t type;
        std::size_t offset = 0;
    };
    // The type goes into each record of the table. Type 4 marks the loader entries, the ones that
    // can be scrambled below.
    Table tables[3] = {{&desc.entries471, desc.stride471, 1},
                       {&desc.entries472, desc.stride472, 2},
                       {&desc.loaderEntries, desc.strideLoader, 4}};
    std::size_t pos = kHeadSize;
    // Tables lie back to back, and an empty one gets the offset where the next begins. With one
    // 471 entry and nothing else the offsets are 102, 159 and 159, and the data starts at 159.
    for (Table& t : tables) {
        t.offset = pos;
        pos += table_bytes(t.entries->size(), t.stride);
    }
    std::size_t dataSize = 0;
    for (const Table& t : tables)
        for (const LoaderEntry& e : *t.entries)
            dataSize += e.data.size();
    // Zero filling also defines the gaps that a stride above 57 leaves between records.
    Bytes out(pos + dataSize + 4, 0);

    put_common_head(out, 0x544F4F42, desc);  // "BOOT"
    // Each table has a six-byte group of count, 32-bit offset and stride. The third group ends at
    // byte 42, just before the sign flag.
    const std::size_t tableField[3] = {25, 31, 37};
    for (int i = 0; i < 3; ++i) {
        put8(out, tableField[i], static_cast<BYTE>(tables[i].entries->size()));
        put32(out, tableField[i] + 1, static_cast<std::uint32_t>(tables[i].offset));
        put8(out, tableField[i] + 5, tables[i].stride);
    }
    put8(out, 43, desc.signFlag);
    put8(out, 44, desc.rc4Flag);

    // The default key stands in when the spec has none. The key has no effect unless loader
    // entries are scrambled.
    const Rc4Key key = desc.key.value_or(DefaultRc4Key());
    std::size_t dataPos = pos;
    for (const Table& t : tables) {
        for (std::size_t i = 0; i < t.entries->size(); ++i) {
            const LoaderEntry& e = (*t.entries)[i];
            Bytes record(kEntrySize, 0);
            put8(record, 0, static_cast<BYTE>(kEntrySize));
            put32(record, 1, t.type);
            // Each name byte becomes one 16-bit unit, and the rest of the field stays zero. Going
            // through unsigned char avoids sign extension: 0xE9 becomes 0x00E9, not 0xFFE9.
            for (std::size_t k = 0; k < std::min(e.name.size(), kNameUnits); ++k)
                put16(record, 5 + 2 * k, static_cast<unsigned char>(e.name[k]));
            // Offsets count from the start of the image, not from the start of the data area.
            put32(record, 45, static_cast<std::uint32_t>(dataPos));
            put32(record, 49, static_cast<std::uint32_t>(e.data.size()));
            put32(record, 53, e.delay);
            std::copy(record.begin(), record.end(), out.begin() + static_cast<long>(t.offset + i * t.stride));

            // A copy is scrambled, so the caller's spec stays unchanged and can be built again
            // with the same result.
            Bytes data = e.data;
            if (t.type == 4 && desc.scrambleLoaderEntries)
                ScrambleBlocks(data, key);
            std::copy(data.begin(), data.end(), out.begin() + static_cast<long>(dataPos));
            // Advances by the exact data size with no alignment, which is what dataSize allowed
            // for when the buffer was allocated.
            dataPos += data.size();
        }
    }
    // Must stay last: a change to the image after this point would no longer match the checksum.
    SealLoader(out);
    return out;
}

// Layout is header, boot part, firmware, 32 bytes of MD5 text, signature. As with BuildLoader, a
// rejected spec gives an empty result without a message.
Bytes BuildContainer(const ContainerSpec& desc)
{
    if (!ContainerFieldError(desc).empty())
        return {};
    const std::size_t bootOffset = kHeadSize;
    const std::size_t fwOffset = bootOffset + desc.boot.size();
    Bytes out(fwOffset + desc.firmware.size(), 0);
    put_common_head(out, 0x5746515A, desc);  // "ZQFW"
    put32(out, 25, static_cast<std::uint32_t>(bootOffset));
    put32(out, 29, static_cast<std::uint32_t>(desc.boot.size()));
    put32(out, 33, static_cast<std::uint32_t>(fwOffset));
    put32(out, 37, static_cast<std::uint32_t>(desc.firmware.size()));
    // Bytes 41 to 44, between the firmware size and this field, are not written and stay zero.
    put32(out, 45, desc.osType);
    put32(out, 49, desc.fsType);
    put16(out, 53, desc.backupSize);
    // The two letters mark the 32-bit value at 57 as present. Without it all six bytes remain
    // zero, which tells "absent" apart from a given value of 0.
    if (desc.fwSizeHigh) {
        put8(out, 55, 'H');
        put8(out, 56, 'I');
        put32(out, 57, *desc.fwSizeHigh);
    }
    std::copy(desc.boot.begin(), desc.boot.end(), out.begin() + static_cast<long>(bootOffset));
    std::copy(desc.firmware.begin(), desc.firmware.end(), out.begin() + static_cast<long>(fwOffset));

    Bytes md5;
    // A supplied value is stored as given and not compared with the contents. Resizing cuts or
    // zero-pads it to 32 bytes, so the signature always starts at the same distance from the
    // firmware's end.
    if (desc.md5) {
        md5 = *desc.md5;
        md5.resize(32, 0);
    } else {
        // The digest covers header, boot and firmware, so it is taken before anything is appended.
        // GLib returns it as 32 hexadecimal characters, stored as text, in a string that the
        // caller has to free.
        gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_MD5, out.data(), out.size());
        md5.assign(hex, hex + 32);
        g_free(hex);
    }
    out.insert(out.end(), md5.begin(), md5.end());
    // The signature follows the digest and is not covered by it. An empty one adds nothing.
    out.insert(out.end(), desc.signature.begin(), desc.signature.end());
    return out;
}

// ---- description format ----

namespace {

// Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. On failure
// value keeps its old content, which lets callers preset a default.
bool parse_u32(const std::string& text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the number around, so the sign is refused
    // explicitly. The end check refuses trailing text such as "12k".
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-')
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Two digits make one byte, and empty text succeeds with no bytes. After a bad digit, out may hold
// the bytes decoded so far, so it is usable only on success.
bool parse_hex(const std::string& text, Bytes& out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint32_t v = 0;
        // The cast matters because isxdigit is undefined for negative char values, which non-ASCII
        // input could produce.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) || !parse_u32("0x" + text.substr(i, 2), v))
            return false;
        out.push_back(static_cast<BYTE>(v));
    }
    return true;
}

// Words break at whitespace and there is no quoting. Thus "text=a b" yields two words, and the
// second fails as an option without a key.
std::vector<std::string> split_words(const std::string& line)
{
    std::istringstream in(line);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// State shared by the directive functions for one description. BuildFromDescription advances
// lineNo, and fail uses it to prefix messages.
struct Parser {
    std::string baseDir;
    std::string error;
    int lineNo = 0;

    // Always returns false, so a caller can record the error and leave in one statement. The
    // stored text is never empty, which the directive functions use to detect failure.
    bool fail(const std::string& what)
    {
        error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    }

    // Relative names are resolved against baseDir. Absolute names, and all names when baseDir is
    // empty, pass through unchanged.
    std::string path_of(const std::string& name) const
    {
        if (name.empty() || name[0] == '/' || baseDir.empty())
            return name;
        return baseDir + "/" + name;
    }

    // key=value options after the leading words of a directive.
    bool options(const std::vector<std::string>& words, std::size_t first, std::map<std::string, std::string>& opts)
    {
        for (std::size_t i = first; i < words.size(); ++i) {
            // Splits at the first equals sign, so "text=a=b" keeps "a=b" as its value and "text="
            // gives an empty one. If a key is repeated, the last value wins.
            const auto eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0)
                return fail("expected key=value, got '" + words[i] + "'");
            opts[words[i].substr(0, eq)] = words[i].substr(eq + 1);
        }
        return true;
    }

    // A data source: file=, hex=, text=, or size= with fill= or seed=.
    bool data(std::map<std::string, std::string>& opts, Bytes& out)
    {
        // Sources are tried in the order file, hex, text, size, and the first one present decides.
        // With both file= and size=, the size is not looked at.
        if (auto it = opts.find("file"); it != opts.end()) {
            std::ifstream in(path_of(it->second), std::ios::binary);
            if (!in)
                return fail("cannot read " + it->second);
            out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return true;
        }
        if (auto it = opts.find("hex"); it != opts.end())
            return parse_hex(it->second, out) || fail("bad hex data");
        if (auto it = opts.find("text"); it != opts.end()) {
            out.assign(it->second.begin(), it->second.end());
            return true;
        }
        std::uint32_t size = 0;
        if (!opts.count("size") || !parse_u32(opts["size"], size))
            return fail("data needs file=, hex=, text= or size=");
        // fill= takes precedence over seed=. With neither, the data is the pattern for seed 1.
        if (opts.count("fill")) {
            std::uint32_t fill = 0;
            if (!parse_u32(opts["fill"], fill) || fill > 0xFF)
                return fail("bad fill byte");
            out.assign(size, static_cast<BYTE>(fill));
            return true;
        }
        std::uint32_t seed = 1;
        if (opts.count("seed") && !parse_u32(opts["seed"], seed))
            return fail("bad seed");
        out = PatternBytes(size, seed);
        return true;
    }
};

// The return value reports errors and handled reports recognition. True with handled false means
// the word is left for the caller's own directives.
template <class Spec>
bool common_directive(Parser& p, const std::vector<std::string>& w, Spec& desc, bool& handled)
{
    handled = true;
    std::uint32_t v = 0;
    if (w[0] == "chip" || w[0] == "version" || w[0] == "merge_version") {
        if (w.size() != 2 || !parse_u32(w[1], v))
            return p.fail(w[0] + " needs one number");
        (w[0] == "chip" ? desc.chip : w[0] == "version" ? desc.version : desc.mergeVersion) = v;
        return true;
    }
    if (w[0] == "time") {
        // time YEAR MONTH DAY HOUR MINUTE SECOND
        std::uint32_t t[6] = {};
        if (w.size() != 7)
            return p.fail("time needs six numbers");
        // The limits are the widths of the header fields: 16 bits for the year and 8 for the
        // others. Checking before the casts below keeps them from dropping bits.
        for (int i = 0; i < 6; ++i)
            if (!parse_u32(w[static_cast<std::size_t>(i) + 1], t[i]) || t[i] > (i == 0 ? 0xFFFFu : 0xFFu))
                return p.fail("bad time field");
        desc.year = static_cast<std::uint16_t>(t[0]);
        desc.month = static_cast<BYTE>(t[1]);
        desc.day = static_cast<BYTE>(t[2]);
        desc.hour = static_cast<BYTE>(t[3]);
        desc.minute = static_cast<BYTE>(t[4]);
        desc.second = static_cast<BYTE>(t[5]);
        return true;
    }
    handled = false;
    return true;
}

bool loader_directive(Parser& p, const std::vector<std::string>& w, LoaderSpec& desc)
{
    bool handled = false;
    // Two outcomes end here, a failed common directive or a completed one. The error text tells
    // them apart, because fail has set it in the first case.
    if (!common_directive(p, w, desc, handled) || handled)
        return p.error.empty();
    std::uint32_t v = 0;
    if (w[0] == "sign") {
        if (w.size() != 2)
            return p.fail("sign needs one value");
        if (w[1] == "S")
            desc.signFlag = 'S';
        else if (w[1] == "none")
            desc.signFlag = 0;
        else if (parse_u32(w[1], v) && v <= 0xFF)
            desc.signFlag = static_cast<BYTE>(v);
        else
            return p.fail("sign takes S, none or a byte value");
        return true;
    }
    if (w[0] == "rc4_flag") {
        if (w.size() != 2 || !parse_u32(w[1], v) || v > 0xFF)
            return p.fail("rc4_flag needs a byte value");
        desc.rc4Flag = static_cast<BYTE>(v);
        return true;
    }
    if (w[0] == "scramble") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
            return p.fail("scramble takes on or off");
        desc.scrambleLoaderEntries = w[1] == "on";
        return true;
    }
    if (w[0] == "key") {
        // Parsed into a local first, so desc.key changes only when the digits are accepted.
        Rc4Key key{};
        if (w.size() != 2 || !ParseRc4Key(w[1].c_str(), key))
            return p.fail("key needs 32 hexadecimal digits");
        desc.key = key;
        return true;
    }
    if (w[0] == "stride" || w[0] == "entry") {
        if (w.size() < 3)
            return p.fail(w[0] + " needs a table (471, 472, loader) and a value");
        std::vector<LoaderEntry>* entries = w[1] == "471" ? &desc.entries471
                                          : w[1] == "472" ? &desc.entries472
                                          : w[1] == "loader" ? &desc.loaderEntries : nullptr;
        // An unknown table name also ends up at the loader stride here. The null check on entries
        // below must therefore come before stride is used.
        BYTE* stride = w[1] == "471" ? &desc.stride471 : w[1] == "472" ? &desc.stride472 : &desc.strideLoader;
        if (entries == nullptr)
            return p.fail("unknown table '" + w[1] + "'");
        if (w[0] == "stride") {
            // The lower limit equals kEntrySize, so records cannot overlap. The value holds for
            // the whole table even when its entry lines came earlier, since offsets are computed
            // later in BuildLoader.
            if (w.size() != 3 || !parse_u32(w[2], v) || v < 57 || v > 0xFF)
                return p.fail("stride needs a value from 57 to 255");
            *stride = static_cast<BYTE>(v);
            return true;
        }
        if (w[2].size() > 20)
            return p.fail("entry names have at most 20 characters");
        LoaderEntry e;
        e.name = w[2];
        std::map<std::string, std::string> opts;
        if (!p.options(w, 3, opts))
            return false;
        if (opts.count("delay")) {
            if (!parse_u32(opts["delay"], e.delay))
                return p.fail("bad delay");
            opts.erase("delay");
        }
        if (!p.data(opts, e.data))
            return false;
        // Appended only after name, options and data have been accepted. The order of the lines
        // becomes the order of records and data in the image.
        entries->push_back(std::move(e));
        return true;
    }
    return p.fail("unknown loader directive '" + w[0] + "'");
}

bool container_directive(Parser& p, const std::vector<std::string>& w, ContainerSpec& desc)
{
    bool handled = false;
    // Same convention as in loader_directive: an empty error means that the shared directive was
    // carried out.
    if (!common_directive(p, w, desc, handled) || handled)
        return p.error.empty();
    std::uint32_t v = 0;
    if (w[0] == "os") {
        if (w.size() != 2)
            return p.fail("os needs one value");
        if (w[1] == "zq")
            desc.osType = 0;
        else if (w[1] == "android")
            desc.osType = 1;
        else if (parse_u32(w[1], v))
            desc.osType = v;
        else
            return p.fail("os takes zq, android or a number");
        return true;
    }
    if (w[0] == "fs" || w[0] == "backup_size" || w[0] == "fw_size_high") {
        if (w.size() != 2 || !parse_u32(w[1], v))
            return p.fail(w[0] + " needs one number");
        // The range test for backup_size comes before its assignment branch, so the cast to 16
        // bits sees only values that fit.
        if (w[0] == "fs")
            desc.fsType = v;
        else if (w[0] == "backup_size" && v > 0xFFFF)
            return p.fail("backup_size holds 16 bits");
        else if (w[0] == "backup_size")
            desc.backupSize = static_cast<std::uint16_t>(v);
        else
            desc.fwSizeHigh = v;
        return true;
    }
    // These four take the same data sources, so one parse serves them all. Repeating a directive
    // replaces the earlier data.
    if (w[0] == "boot" || w[0] == "firmware" || w[0] == "md5" || w[0] == "signature") {
        std::map<std::string, std::string> opts;
        Bytes data;
        if (!p.options(w, 1, opts) || !p.data(opts, data))
            return false;
        if (w[0] == "boot")
            desc.boot = std::move(data);
        else if (w[0] == "firmware")
            desc.firmware = std::move(data);
        else if (w[0] == "signature")
            desc.signature = std::move(data);
        else if (data.size() != 32)
            return p.fail("md5 needs exactly 32 bytes");
        else
            desc.md5 = std::move(data);
        return true;
    }
    return p.fail("unknown container directive '" + w[0] + "'");
}

}  // namespace

// Returns true with error empty and out filled. On failure error holds the message and out is not
// assigned.
bool BuildFromDescription(const std::string& text, const std::string& baseDir, const std::optional<Rc4Key>& keyOverride,
                          Bytes& out, std::string& error)
{
    Parser p;
    p.baseDir = baseDir;
    std::istringstream in(text);
    std::string line;
    enum { kNone, kLoader, kContainer } kind = kNone;
    LoaderSpec loader;
    ContainerSpec container;
    while (std::getline(in, line)) {
        // Counted before blank lines are skipped, so the number in a message matches the line in
        // the text.
        ++p.lineNo;
        // A hash starts a comment anywhere in the line, even within a value: "text=a#b" is read as
        // "text=a".
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        const std::vector<std::string> w = split_words(line);
        if (w.empty())
            continue;
        bool ok = true;
        // The first line with content must be the single word that picks the format. It selects
        // the parser for all the lines after it.
        if (kind == kNone) {
            if (w.size() == 1 && w[0] == "loader")
                kind = kLoader;
            else if (w.size() == 1 && w[0] == "container")
                kind = kContainer;
            else
                ok = p.fail("the description starts with 'loader' or 'container'");
        } else if (kind == kLoader) {
            ok = loader_directive(p, w, loader);
        } else {
            ok = container_directive(p, w, container);
        }
        // Parsing stops at the first bad line, before anything is built.
        if (!ok) {
            error = p.error;
            return false;
        }
    }
    if (kind == kNone) {
        error = "empty description";
        return false;
    }
    if (kind == kLoader) {
        // The override replaces a key from the description. A container has no key, so there the
        // override has no effect.
        if (keyOverride)
            loader.key = keyOverride;
        // The check runs here to obtain its message, because BuildLoader would only return an
        // empty result for the same problem.
        error = LoaderFieldError(loader);
        if (error.empty())
            out = BuildLoader(loader);
    } else {
        error = ContainerFieldError(container);
        if (error.empty())
            out = BuildContainer(container);
    }
    // By now error holds just the outcome of the field check, so an empty text means that out was
    // built.
    return error.empty();
}

}  // namespace zqpack
