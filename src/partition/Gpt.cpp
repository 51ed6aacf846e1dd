/*
 * Reads a GUID partition table through a caller-supplied sector reader and turns its used entries
 * into a GptTable. ReadGpt calls read_gpt, which checks the primary header, then the place of its
 * entry array, then the array's CRC, so that a number is bounded before it serves as an address or
 * a size. A CRC mismatch in the primary's entries is the one fault that leads to the backup; a bad
 * primary header or an inconsistent entry ends the read. The remaining functions format or look up
 * values and keep no state.
 */
#include "partition/Gpt.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr BYTE kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// Every field parse_header reads ends by byte 92 (the entries' CRC sits at 88 to 91), so a size of
// at least 92 puts them all under the header CRC.
constexpr DWORD kMinHeaderSize = 92;
// take_entries reads up to byte 56 + 36 x 2 = 128 of an entry, so a smaller size would let it run
// past the end of the last one.
constexpr DWORD kMinEntrySize = 128;
constexpr ULONGLONG kSectorLimit = 0x100000000ULL;  // sector numbers are 32 bits

ULONGLONG le64(const BYTE* p)
{
    ULONGLONG v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

DWORD le32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

DWORD crc32_of(const BYTE* data, std::size_t size)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call; the entry array is at most 4 MiB.
    crc = crc32(crc, data, static_cast<uInt>(size));
    return static_cast<DWORD>(crc);
}

[[gnu::format(printf, 2, 3)]] void set_reason(std::string& reason, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    reason = text;
}

// %llu needs exactly unsigned long long, whatever 64-bit type ULONGLONG is, so the 64-bit
// arguments of set_reason go through here.
unsigned long long ull(ULONGLONG v)
{
    return static_cast<unsigned long long>(v);
}

struct Header {
    ULONGLONG myLba = 0;
    ULONGLONG alternateLba = 0;
    ULONGLONG firstUsable = 0;
    ULONGLONG lastUsable = 0;
    GptGuid diskGuid {};
    ULONGLONG entriesLba = 0;
    DWORD entryCount = 0;
    DWORD entrySize = 0;
    DWORD entriesCrc = 0;

    ULONGLONG arrayBytes() const { return static_cast<ULONGLONG>(entryCount) * entrySize; }
    // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes or 32 sectors, and 3
    // such entries (384 bytes) still take 1.
    ULONGLONG arraySectors() const { return (arrayBytes() + kGptSectorSize - 1) / kGptSectorSize; }
};

bool is_entry_size(DWORD size)
{
    for (DWORD s = kMinEntrySize; s <= kGptMaxEntrySize; s *= 2)
        if (size == s)
            return true;
    return false;
}

// Checks the header in sector (read from sector lba) on its own: signature, size, CRC, its own
// sector, usable bounds, entry size and count. Where the entry array lies is checked by the caller,
// which knows whether this is the primary or the backup.
bool parse_header(const BYTE* sector, ULONGLONG lba, Header& h, std::string& reason)
{
    if (std::memcmp(sector, kSignature, sizeof(kSignature)) != 0) {
        set_reason(reason, "no GPT: sector %llu holds no \"EFI PART\" signature", ull(lba));
        return false;
    }
    const DWORD headerSize = le32(sector + 12);
    // This bound must come before the copy below: the size is still unverified and copy holds one
    // sector only.
    if (headerSize < kMinHeaderSize || headerSize > kGptSectorSize) {
        set_reason(reason, "GPT header at sector %llu: header size %u outside 92..512", ull(lba), headerSize);
        return false;
    }
    BYTE copy[kGptSectorSize];
    std::memcpy(copy, sector, headerSize);
    // The CRC is defined with its own field (bytes 16 to 19) as zero, so the field is cleared in a
    // copy and the sector keeps the stored value for the comparison.
    std::memset(copy + 16, 0, 4);
    const DWORD stored = le32(sector + 16);
    const DWORD computed = crc32_of(copy, headerSize);
    if (stored != computed) {
        set_reason(reason, "GPT header at sector %llu: header CRC32 0x%08X, computed 0x%08X", ull(lba), stored,
                   computed);
        return false;
    }
    h.myLba = le64(sector + 24);
    h.alternateLba = le64(sector + 32);
    h.firstUsable = le64(sector + 40);
    h.lastUsable = le64(sector + 48);
    std::memcpy(h.diskGuid.data(), sector + 56, 16);
    h.entriesLba = le64(sector + 72);
    h.entryCount = le32(sector + 80);
    h.entrySize = le32(sector + 84);
    h.entriesCrc = le32(sector + 88);
    // A header must name the sector it was read from, so an intact copy lying at another place is
    // refused.
    if (h.myLba != lba) {
        set_reason(reason, "GPT header at sector %llu: MyLBA %llu", ull(lba), ull(h.myLba));
        return false;
    }
    if (h.firstUsable > h.lastUsable) {
        set_reason(reason, "GPT header at sector %llu: FirstUsableLBA %llu past LastUsableLBA %llu", ull(lba),
                   ull(h.firstUsable), ull(h.lastUsable));
        return false;
    }
    if (!is_entry_size(h.entrySize)) {
        set_reason(reason, "GPT header at sector %llu: entry size %u is not 128 x 2^n up to 4096", ull(lba),
                   h.entrySize);
        return false;
    }
    // A table without entries would read as an empty one and hide the partitions of a sound
    // backup; the kernel and libblkid refuse it as well.
    if (h.entryCount == 0) {
        set_reason(reason, "GPT header at sector %llu: the table holds no entries", ull(lba));
        return false;
    }
    if (h.entryCount > kGptMaxEntries) {
        set_reason(reason, "GPT header at sector %llu: the table holds %u entries, more than the 1024 supported",
                   ull(lba), h.entryCount);
        return false;
    }
    return true;
}

// The entry array must lie after sector after, end before sector end, and stay in the 32-bit
// sector range the board can read.
bool check_array_place(const Header& h, ULONGLONG after, ULONGLONG end, const char* between, std::string& reason)
{
    const ULONGLONG sectors = h.arraySectors();
    // The order matters: once entriesLba is known to be at most end, the subtraction cannot wrap.
    // The array may reach right up to end: at sector 2 with 32 sectors and end 34, 34 - 2 = 32
    // passes, while end 33 fails.
    if (h.entriesLba <= after || h.entriesLba > end || end - h.entriesLba < sectors) {
        set_reason(reason, "GPT header at sector %llu: entry array at sector %llu (%llu sectors) not between %s",
                   ull(h.myLba), ull(h.entriesLba), ull(sectors), between);
        return false;
    }
    // The sum cannot overflow, as the test above has shown it to be at most end. This limit keeps
    // the cast to DWORD in read_sectors lossless.
    if (h.entriesLba + sectors > kSectorLimit) {
        set_reason(reason, "GPT header at sector %llu: entry array at sector %llu past the 32-bit sector numbers",
                   ull(h.myLba), ull(h.entriesLba));
        return false;
    }
    return true;
}

// Reads sectors [lba, lba + count) in pieces the board accepts.
bool read_sectors(const GptSectorReader& read, ULONGLONG lba, ULONGLONG count, BYTE* buffer)
{
    // A request for 300 sectors becomes pieces of 128, 128 and 44. The caller must have kept the
    // range below 2^32, because the sector number is narrowed here.
    while (count > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<ULONGLONG>(count, kGptReadSectors));
        if (!read(static_cast<DWORD>(lba), piece, buffer))
            return false;
        lba += piece;
        count -= piece;
        buffer += static_cast<std::size_t>(piece) * kGptSectorSize;
    }
    return true;
}

// Reads a header's entry array and checks its CRC. False with status ReadFailed or Invalid.
bool read_entries(const GptSectorReader& read, const Header& h, std::vector<BYTE>& array, GptStatus& status,
                  std::string& reason)
{
    // The buffer is sized in whole sectors because the reader works in sectors; the CRC below
    // covers just the arrayBytes part, without the padding of the last sector.
    array.assign(static_cast<std::size_t>(h.arraySectors()) * kGptSectorSize, 0);
    if (!read_sectors(read, h.entriesLba, h.arraySectors(), array.data())) {
        status = GptStatus::ReadFailed;
        return false;
    }
    const DWORD computed = crc32_of(array.data(), static_cast<std::size_t>(h.arrayBytes()));
    if (computed != h.entriesCrc) {
        set_reason(reason, "GPT entries at sector %llu: CRC32 0x%08X, computed 0x%08X", ull(h.entriesLba),
                   h.entriesCrc, computed);
        status = GptStatus::Invalid;
        return false;
    }
    return true;
}

// Encodes one code point in 1 to 4 bytes: U+20AC becomes 0xE2 0x82 0xAC. Surrogates are not
// filtered here, so DecodeGptName has to replace them first.
void append_utf8(std::string& out, DWORD cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Takes the used entries out of a checked array and checks each against the usable sectors and
// the others.
bool take_entries(const Header& h, const std::vector<BYTE>& array, GptTable& table, std::string& reason)
{
    table.partitions.clear();
    for (DWORD i = 0; i < h.entryCount; ++i) {
        const BYTE* e = array.data() + static_cast<std::size_t>(i) * h.entrySize;
        GptPartition p;
        std::memcpy(p.type.data(), e, 16);
        // An all-zero type GUID marks an unused entry. Used ones may follow it, so the loop goes
        // on instead of stopping.
        if (std::all_of(p.type.begin(), p.type.end(), [](BYTE b) { return b == 0; }))
            continue;
        // Counts unused slots too, so an entry in the third slot is number 3 even when the first
        // two are empty.
        p.index = i + 1;
        std::memcpy(p.unique.data(), e + 16, 16);
        p.first = le64(e + 32);
        p.last = le64(e + 40);
        p.attributes = le64(e + 48);
        p.name = DecodeGptName(e + 56, kGptNameUnits);
        if (p.first > p.last) {
            set_reason(reason, "GPT entry %u: first sector %llu past last sector %llu", p.index, ull(p.first),
                       ull(p.last));
            return false;
        }
        if (p.first < h.firstUsable || p.last > h.lastUsable) {
            set_reason(reason, "GPT entry %u: sectors %llu..%llu outside the usable sectors %llu..%llu", p.index,
                       ull(p.first), ull(p.last), ull(h.firstUsable), ull(h.lastUsable));
            return false;
        }
        table.partitions.push_back(std::move(p));
    }
    // Sorting pointers leaves table.partitions in entry-array order. They stay valid because
    // nothing is added to the vector from here on.
    std::vector<const GptPartition*> byStart;
    for (const GptPartition& p : table.partitions)
        byStart.push_back(&p);
    std::sort(byStart.begin(), byStart.end(),
              [](const GptPartition* a, const GptPartition* b) { return a->first < b->first; });
    // Comparing neighbours is enough: each entry has first <= last, so one that starts after its
    // predecessor's end also starts after all earlier ends. Both limits are inclusive, hence
    // 100..199 and 199..300 overlap while 100..199 and 200..300 do not.
    for (std::size_t i = 1; i < byStart.size(); ++i) {
        const GptPartition& a = *byStart[i - 1];
        const GptPartition& b = *byStart[i];
        if (b.first <= a.last) {
            set_reason(reason, "GPT entries %u and %u overlap (sectors %llu..%llu and %llu..%llu)",
                       std::min(a.index, b.index), std::max(a.index, b.index), ull(a.first), ull(a.last),
                       ull(b.first), ull(b.last));
            return false;
        }
    }
    table.diskGuid = h.diskGuid;
    table.firstUsable = h.firstUsable;
    table.lastUsable = h.lastUsable;
    table.entryCount = h.entryCount;
    table.entrySize = h.entrySize;
    return true;
}

// The backup header at the primary's AlternateLBA, checked against the primary, and its entries.
GptStatus read_backup(const GptSectorReader& read, const Header& primary, Header& backup,
                      std::vector<BYTE>& array, std::string& reason)
{
    // Without this test the cast in read_sectors would cut the number to 32 bits: 0x100000001
    // would turn into sector 1 and read the primary header itself.
    if (primary.alternateLba >= kSectorLimit) {
        set_reason(reason, "backup header at sector %llu, past the 32-bit sector numbers", ull(primary.alternateLba));
        return GptStatus::Invalid;
    }
    BYTE sector[kGptSectorSize];
    if (!read_sectors(read, primary.alternateLba, 1, sector)) {
        // Most often the primary points past the end of the storage.
        set_reason(reason, "the primary's AlternateLBA points to sector %llu, which could not be read",
                   ull(primary.alternateLba));
        return GptStatus::ReadFailed;
    }
    if (!parse_header(sector, primary.alternateLba, backup, reason))
        return GptStatus::Invalid;
    // The two headers must name each other: the primary led here, and this one has to lead back to
    // sector 1.
    if (backup.alternateLba != 1) {
        set_reason(reason, "GPT header at sector %llu: AlternateLBA %llu, not 1", ull(backup.myLba),
                   ull(backup.alternateLba));
        return GptStatus::Invalid;
    }
    if (backup.firstUsable != primary.firstUsable || backup.lastUsable != primary.lastUsable ||
        backup.entryCount != primary.entryCount || backup.entrySize != primary.entrySize ||
        backup.diskGuid != primary.diskGuid) {
        set_reason(reason, "GPT header at sector %llu: usable sectors, entries or disk GUID differ from the primary's",
                   ull(backup.myLba));
        return GptStatus::Invalid;
    }
    // The backup is laid out in mirror order, array first and header last. With LastUsableLBA 966
    // and the header at 999, 32 sectors of entries fit at 967, since 999 - 967 = 32.
    if (!check_array_place(backup, backup.lastUsable, backup.myLba, "LastUsableLBA and the backup header", reason))
        return GptStatus::Invalid;
    GptStatus status = GptStatus::Ok;
    if (!read_entries(read, backup, array, status, reason)) {
        if (status == GptStatus::ReadFailed)
            set_reason(reason, "its entry array at sector %llu (%llu sectors) could not be read",
                       ull(backup.entriesLba), ull(backup.arraySectors()));
        return status;
    }
    return GptStatus::Ok;
}

}  // namespace

namespace {

GptStatus read_gpt(const GptSectorReader& read, GptTable& table, std::string& reason)
{
    BYTE sectors[2 * kGptSectorSize];
    if (!read_sectors(read, 0, 2, sectors))
        return GptStatus::ReadFailed;

    const BYTE* mbr = sectors;
    // Records the protective MBR for the caller; its absence does not make the read fail. The four
    // 16-byte partition records start at byte 446, with the type in their fifth byte.
    if (mbr[510] == 0x55 && mbr[511] == 0xAA)
        for (int i = 0; i < 4; ++i)
            if (mbr[446 + 16 * i + 4] == 0xEE)
                table.protectiveMbr = true;

    Header primary;
    if (!parse_header(sectors + kGptSectorSize, 1, primary, reason))
        return GptStatus::Invalid;
    if (!check_array_place(primary, 1, primary.firstUsable, "the header and FirstUsableLBA", reason))
        return GptStatus::Invalid;

    std::vector<BYTE> array;
    GptStatus status = GptStatus::Ok;
    // Once the CRC matches, an entry that take_entries refuses makes the table Invalid at once;
    // the backup is not tried.
    if (read_entries(read, primary, array, status, reason))
        return take_entries(primary, array, table, reason) ? GptStatus::Ok : GptStatus::Invalid;
    // Passes ReadFailed on to the caller, so what continues to the backup is a CRC mismatch alone.
    if (status != GptStatus::Ok && status != GptStatus::Invalid)
        return status;

    // The primary header is sound but its entries are not: its AlternateLBA is trustworthy.
    const std::string primaryFault = reason;
    Header backup;
    std::string backupFault;
    // Whatever fails from here on is the backup's: the message names it after the primary's fault.
    status = read_backup(read, primary, backup, array, backupFault);
    if (status == GptStatus::ReadFailed) {
        reason = primaryFault + ", and the backup could not be read: " + backupFault;
        return GptStatus::Invalid;
    }
    if (status != GptStatus::Ok) {
        reason = primaryFault + ", and the backup is not valid: " + backupFault;
        return GptStatus::Invalid;
    }
    if (!take_entries(backup, array, table, backupFault)) {
        reason = primaryFault + ", and the backup is not valid: " + backupFault;
        return GptStatus::Invalid;
    }
    // reason still holds the primary's fault here although the result is Ok, so success has to be
    // judged by the status.
    table.usedBackup = true;
    table.primaryFault = primaryFault;
    return GptStatus::Ok;
}

}  // namespace

GptStatus ReadGpt(const GptSectorReader& read, GptTable& table, std::string& reason)
{
    // A table reused from an earlier call must start blank, because read_gpt sets protectiveMbr
    // and usedBackup but never resets them.
    table = GptTable {};
    const GptStatus status = read_gpt(read, table, reason);
    if (status != GptStatus::Ok)
        table = GptTable {};  // nothing of a refused table is handed out
    return status;
}

std::string FormatGuid(const GptGuid& g)
{
    // The first three fields are stored little-endian, the last two as bytes.
    char text[37];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

std::string DecodeGptName(const BYTE* units, std::size_t unitCount)
{
    std::string out;
    for (std::size_t i = 0; i < unitCount; ++i) {
        const DWORD u = static_cast<DWORD>(units[2 * i]) | static_cast<DWORD>(units[2 * i + 1]) << 8;
        if (u == 0)
            break;
        // The bound on i + 1 keeps a high surrogate in the last unit from reading past the field.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < unitCount) {
            const DWORD low = static_cast<DWORD>(units[2 * i + 2]) | static_cast<DWORD>(units[2 * i + 3]) << 8;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a pair into one code point: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The extra increment skips the low half.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

std::string EscapeGptName(const std::string& utf8)
{
    std::string out;
    const auto escape = [&out](unsigned cp) {
        char esc[8];
        std::snprintf(esc, sizeof(esc), "\\x%02X", cp);
        out += esc;
    };
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0u;
        if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
            // For U+0080 to U+009F the second UTF-8 byte equals the code point, so 0xC2 0x85 is
            // shown as \x85, while 0xC2 0xA0 and above pass unchanged.
            escape(next);
            ++i;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The result points into table.partitions, so it is valid only as long as that vector is
// unchanged.
const GptPartition* FindGptPartition(const GptTable& table, const std::string& name, int& matches)
{
    const GptPartition* found = nullptr;
    matches = 0;
    for (const GptPartition& p : table.partitions)
        if (p.name == name) {
            found = &p;
            ++matches;
        }
    // An exact hit ends the search, so "boot" finds that entry even when "BOOT" exists as well.
    // Two exact hits give null with matches at 2.
    if (matches > 0)
        return matches == 1 ? found : nullptr;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const GptPartition& p : table.partitions) {
        if (p.name.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = lower(p.name[i]) == lower(name[i]);
        if (same) {
            found = &p;
            ++matches;
        }
    }
    return matches == 1 ? found : nullptr;
}

std::string FormatGptSize(ULONGLONG sectors)
{
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB"};
    // In 128 bits: a table may describe up to 2^64 sectors, more bytes than 64 bits hold.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(sectors) * kGptSectorSize;
    int unit = 0;
    unsigned __int128 scale = 1;
    // Climbs until fewer than 1024 units remain or ZiB, the last name, is reached: 3 sectors are
    // 1536 bytes, so scale stops at 1024 with unit 1 and the result is 1.5 KiB.
    while (unit < 7 && bytes / scale >= 1024) {
        scale *= 1024;
        ++unit;
    }
    const auto whole = static_cast<unsigned long long>(bytes / scale);
    char text[40];
    if (bytes % scale == 0) {
        std::snprintf(text, sizeof(text), "%llu %s", whole, kUnits[unit]);
    } else {
        // One decimal, rounded down, so a size just short of the next whole unit never shows as it.
        const auto tenth = static_cast<unsigned long long>(bytes % scale * 10 / scale);
        std::snprintf(text, sizeof(text), "%llu.%llu %s", whole, tenth, kUnits[unit]);
    }
    return text;
}
