// Fuzz target: the GPT reader over arbitrary storage contents, as the board's sectors would return
// them: the input is the storage from sector 0, and a read of a sector past its end fails as a
// board's read would.
//
// A mutated field almost always breaks a CRC32, which would keep the fuzzer at the CRC checks. So
// the first byte of sector 0 (boot code, which the reader never looks at) steers a repair before
// the read: bit 0 recomputes the primary's entry and header CRCs, bit 1 the backup's (at the
// primary's AlternateLBA), each over the fields as the input holds them. The other bits and an
// input without them leave the CRCs as they are.
//
// Checks, besides what ASan and UBSan see: every read asks for 1 to 128 sectors and the reads add
// up to at most the two header sectors, the backup header and two entry arrays of the largest
// accepted size; a refused table has a reason and hands out no entry; an accepted one has only
// entries inside its usable sectors, in index order, none overlapping; names are valid UTF-8 of at
// most 36 UTF-16 units, and their shown form holds no control character; a partition is found by
// its own name unless another entry has the same one, and by its name with the ASCII case swapped
// as the exact-then-case-insensitive rule says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "partition/Gpt.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_gpt: %s\n", what);
    std::abort();
}

// Returns the count of UTF-16 units the UTF-8 text needs; aborts on invalid UTF-8.
std::size_t utf16_units(const std::string& text)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            length = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            fail("name: invalid UTF-8 lead byte");
        }
        if (i + length > text.size())
            fail("name: truncated UTF-8 sequence");
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                fail("name: invalid UTF-8 continuation");
            cp = (cp << 6) | (next & 0x3F);
        }
        static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            fail("name: overlong, out of range or surrogate code point");
        if (cp == 0)
            fail("name: holds U+0000");
        units += cp >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

std::uint64_t get(const std::vector<std::uint8_t>& d, std::size_t at, int bytes)
{
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | d[at + static_cast<std::size_t>(i)];
    return v;
}

void put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Recomputes the CRCs of the header in sector lba, where the input holds them; returns its
// AlternateLBA (0 when there is no header to repair).
std::uint64_t reseal(std::vector<std::uint8_t>& d, std::uint64_t lba)
{
    if (lba > d.size() / kGptSectorSize || (lba + 1) * kGptSectorSize > d.size())
        return 0;
    const std::size_t h = static_cast<std::size_t>(lba) * kGptSectorSize;
    const std::uint64_t array = get(d, h + 72, 8);
    const std::uint64_t bytes = get(d, h + 80, 4) * get(d, h + 84, 4);
    if (bytes <= 4u << 20 && array <= d.size() / kGptSectorSize && array * kGptSectorSize + bytes <= d.size())
        put32(d, h + 88,
              static_cast<std::uint32_t>(crc32(0, d.data() + array * kGptSectorSize, static_cast<uInt>(bytes))));
    const std::uint64_t headerSize = get(d, h + 12, 4);
    if (headerSize >= 92 && headerSize <= kGptSectorSize) {
        put32(d, h + 16, 0);
        put32(d, h + 16, static_cast<std::uint32_t>(crc32(0, d.data() + h, static_cast<uInt>(headerSize))));
    }
    return get(d, h + 32, 8);
}

std::string swap_ascii_case(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool same_ignoring_ascii_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size)
{
    std::vector<std::uint8_t> storage(input, input + size);
    if (size > 0 && (input[0] & 3) != 0) {
        const std::uint64_t alternate = (input[0] & 1) ? reseal(storage, 1)
                                   : (size >= 1024 ? get(storage, 512 + 32, 8) : 0);
        if (input[0] & 2)
            reseal(storage, alternate);
    }
    const std::uint8_t* data = storage.data();
    std::uint64_t sectorsRead = 0;
    const GptSectorReader read = [&](DWORD lba, DWORD count, BYTE* buffer) {
        if (count == 0 || count > kGptReadSectors)
            fail("read of 0 or more than 128 sectors");
        sectorsRead += count;
        const std::uint64_t end = (static_cast<std::uint64_t>(lba) + count) * kGptSectorSize;
        if (end > size)
            return false;
        std::memcpy(buffer, data + static_cast<std::size_t>(lba) * kGptSectorSize,
                    static_cast<std::size_t>(count) * kGptSectorSize);
        return true;
    };

    GptTable table;
    std::string reason;
    const GptStatus status = ReadGpt(read, table, reason);
    const std::uint64_t arraySectors = static_cast<std::uint64_t>(kGptMaxEntries) * kGptMaxEntrySize / kGptSectorSize;
    if (sectorsRead > 2 + 1 + 2 * arraySectors)
        fail("read more sectors than any table can need");
    if (status != GptStatus::Ok) {
        if (!table.partitions.empty())
            fail("a refused table handed out entries");
        if (status == GptStatus::Invalid && reason.empty())
            fail("refused without a reason");
        return 0;
    }

    if (table.firstUsable > table.lastUsable)
        fail("usable sectors reversed");
    std::vector<const GptPartition*> byStart;
    DWORD lastIndex = 0;
    for (const GptPartition& p : table.partitions) {
        if (p.index <= lastIndex || p.index > table.entryCount)
            fail("entry index out of order or out of range");
        lastIndex = p.index;
        if (std::all_of(p.type.begin(), p.type.end(), [](BYTE b) { return b == 0; }))
            fail("an unused entry was taken");
        if (p.first > p.last || p.first < table.firstUsable || p.last > table.lastUsable)
            fail("entry outside the usable sectors");
        if (utf16_units(p.name) > kGptNameUnits)
            fail("name longer than 36 units");
        for (unsigned char c : EscapeGptName(p.name))
            if (c < 0x20 || c == 0x7F)
                fail("control character in a shown name");
        if (FormatGuid(p.type).size() != 36)
            fail("GUID text not 36 characters");
        FormatGptSize(p.sectors());
        int matches = 0;
        const GptPartition* found = FindGptPartition(table, p.name, matches);
        const auto same = std::count_if(table.partitions.begin(), table.partitions.end(),
                                        [&p](const GptPartition& o) { return o.name == p.name; });
        if (matches != same || (same == 1 && found != &p) || (same > 1 && found != nullptr))
            fail("lookup by the entry's own name");
        // The name with its ASCII letters' case swapped: an exact match decides when there is
        // one, else the entries equal to it ignoring ASCII case, of which p is one.
        const std::string swapped = swap_ascii_case(p.name);
        const GptPartition* foundSwapped = FindGptPartition(table, swapped, matches);
        const auto exact = std::count_if(table.partitions.begin(), table.partitions.end(),
                                         [&swapped](const GptPartition& o) { return o.name == swapped; });
        const auto folded = std::count_if(table.partitions.begin(), table.partitions.end(),
                                          [&swapped](const GptPartition& o) { return same_ignoring_ascii_case(o.name, swapped); });
        const auto wanted = exact > 0 ? exact : folded;
        if (folded < 1 || matches != wanted || (wanted == 1) != (foundSwapped != nullptr) ||
            (exact == 0 && folded == 1 && foundSwapped != &p))
            fail("lookup by the entry's name with its ASCII case swapped");
        byStart.push_back(&p);
    }
    std::sort(byStart.begin(), byStart.end(),
              [](const GptPartition* a, const GptPartition* b) { return a->first < b->first; });
    for (std::size_t i = 1; i < byStart.size(); ++i)
        if (byStart[i]->first <= byStart[i - 1]->last)
            fail("overlapping entries accepted");
    return 0;
}
