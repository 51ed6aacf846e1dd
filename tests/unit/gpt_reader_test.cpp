// The GPT reader against tables built here field by field: what it takes from a sound table, every
// check that refuses a bad one, the backup, names, lookups by name and the size text.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "partition/Gpt.h"

namespace {

using Bytes = std::vector<BYTE>;

// A GUID's first three fields are stored low byte first, so the bytes AF 3D C6 0F print as
// 0FC63DAF. The first test checks this text through FormatGuid().
const GptGuid kLinux = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
// Sixteen different bytes, so that a byte taken from the wrong place shows in the formatted text.
const GptGuid kDiskGuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Stores the value low byte first, whatever the host's byte order, and needs no alignment of p:
// 0x00010000 becomes 00 00 01 00. seal_header() reads such fields back with memcpy, which gives
// the same value on a little-endian host.
void put32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

void put64(BYTE* p, ULONGLONG v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

// One partition to write into the arrays. Both ends are inclusive, so 100 and 199 mean 100
// sectors. An entry whose type is all zero bytes counts as unused.
struct Entry {
    ULONGLONG first, last;
    std::u16string name;
    GptGuid type = kLinux;
};

// A disk of `sectors` sectors with a protective MBR, a primary and a backup GPT. Fields can be
// changed after build(); seal() then recomputes the CRCs of both copies.
class Disk {
public:
    // With the defaults each array takes 32 sectors: the primary header is at 1 and its array at
    // 2..33, the usable sectors are 34..4062, the backup array is at 4063..4094 and its header at
    // 4095. The sector numbers in the expected messages rest on this layout.
    ULONGLONG sectors = 4096;
    DWORD entryCount = 128;
    DWORD entrySize = 128;
    std::vector<Entry> entries;
    Bytes bytes;

    // Rounds up to whole sectors: 9 entries of 128 bytes are 1152 bytes, and (1152 + 511) / 512
    // gives 3.
    ULONGLONG arraySectors() const { return (static_cast<ULONGLONG>(entryCount) * entrySize + 511) / 512; }
    ULONGLONG backupLba() const { return sectors - 1; }
    // Does no range check, and the pointer holds only as long as bytes is not resized, so build()
    // must have run before.
    BYTE* sector(ULONGLONG lba) { return bytes.data() + lba * 512; }
    BYTE* primary() { return sector(1); }
    BYTE* backup() { return sector(backupLba()); }

    // Lays the disk out from sectors, entryCount, entrySize and entries, which must therefore be
    // set before the call. Changing them afterwards has no effect on the bytes already written.
    Disk& build()
    {
        // Clearing everything leaves the unfilled array slots with an all-zero type, which marks
        // them unused, and drops what an earlier build() wrote.
        bytes.assign(sectors * 512, 0);
        BYTE* mbr = sector(0);
        // The first MBR partition record starts at byte 446 and its type is at offset 4. Type 0xEE
        // marks a protective MBR, and the sector must also end in 55 AA.
        mbr[446 + 4] = 0xEE;
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        const ULONGLONG firstUsable = 2 + arraySectors();
        // The last usable sector lies just before the backup array: 4095 - 32 - 1 = 4062.
        const ULONGLONG lastUsable = backupLba() - arraySectors() - 1;
        write_header(primary(), 1, backupLba(), firstUsable, lastUsable, 2);
        // The backup header names itself as its own sector and the primary as the alternate, the
        // reverse of the primary, and its array sits before it rather than after.
        write_header(backup(), backupLba(), 1, firstUsable, lastUsable, backupLba() - arraySectors());
        for (ULONGLONG array : {ULONGLONG {2}, backupLba() - arraySectors()})
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // The stride is entrySize, so with larger entries the bytes after the first 128
                // stay zero. The list must not be longer than entryCount, or the writes would run
                // past the array.
                BYTE* e = sector(array) + i * entrySize;
                std::memcpy(e, entries[i].type.data(), 16);
                // Fills just the first byte of the entry's unique GUID, which is enough to make it
                // nonzero and different between neighbouring entries.
                e[16] = static_cast<BYTE>(i + 1);
                put64(e + 32, entries[i].first);
                put64(e + 40, entries[i].last);
                // The name field holds 36 UTF-16 units. A longer name is cut there, and one of
                // exactly 36 units has no terminating zero.
                for (std::size_t u = 0; u < entries[i].name.size() && u < 36; ++u) {
                    e[56 + 2 * u] = static_cast<BYTE>(entries[i].name[u]);
                    e[57 + 2 * u] = static_cast<BYTE>(entries[i].name[u] >> 8);
                }
            }
        return seal();
    }

    // Recomputes the entry and header CRCs of both copies from their current fields.
    Disk& seal()
    {
        seal_header(primary());
        seal_header(backup());
        return *this;
    }
    // Takes the array's place, count and entry size from the header itself and not from the Disk's
    // members. A test can thus spoil a field and still get matching CRCs, so that the reader
    // reaches the check of that field instead of stopping at the CRC.
    void seal_header(BYTE* h)
    {
        ULONGLONG array = 0;
        std::memcpy(&array, h + 72, 8);
        DWORD count = 0, size = 0, headerSize = 0;
        std::memcpy(&count, h + 80, 4);
        std::memcpy(&size, h + 84, 4);
        std::memcpy(&headerSize, h + 12, 4);
        const ULONGLONG arrayBytes = static_cast<ULONGLONG>(count) * size;
        // A spoiled header may place its array outside the buffer, as the row with sector
        // 4294967296 does. The entries CRC is then left as it was, since there is nothing to hash.
        if (array * 512 + arrayBytes <= bytes.size())
            put32(h + 88, static_cast<DWORD>(crc32(0, sector(array), static_cast<uInt>(arrayBytes))));
        // The header CRC is computed with its own field set to zero. The entries CRC at offset 88
        // lies inside the 92 bytes covered, so it has to be stored before this step.
        put32(h + 16, 0);
        // The limit keeps a header size of 513 from hashing beyond the header's sector.
        put32(h + 16, static_cast<DWORD>(crc32(0, h, std::min<DWORD>(headerSize, 512))));
    }

    // The sector reader the reader is given; it records every read and refuses reads past the disk.
    GptSectorReader reader()
    {
        // The callback holds a pointer to this Disk, so the Disk must stay in place for as long as
        // the callback is used.
        return [this](DWORD lba, DWORD count, BYTE* buffer) {
            // Recorded before the checks, so a read that is then refused is in the list too.
            reads.emplace_back(lba, count);
            EXPECT_GE(count, 1u);
            EXPECT_LE(count, kGptReadSectors);
            // The sum is made in 64 bits so that it cannot wrap. The failing sector is tested by
            // subtraction for the same reason: with failAt 33, a read of 32 sectors from 2 fails
            // because 33 - 2 = 31 is below 32.
            if ((static_cast<ULONGLONG>(lba) + count) * 512 > bytes.size() || (failAt >= lba && failAt - lba < count))
                return false;
            std::memcpy(buffer, sector(lba), static_cast<std::size_t>(count) * 512);
            return true;
        };
    }
    std::vector<std::pair<DWORD, DWORD>> reads;
    // The default is a sector number beyond the end of the disks used here, so no read is made to
    // fail by it.
    DWORD failAt = 0xFFFFFFFF;

private:
    // Leaves both CRC fields at zero, so the header is not valid until it has been sealed.
    void write_header(BYTE* h, ULONGLONG my, ULONGLONG alternate, ULONGLONG firstUsable, ULONGLONG lastUsable,
                      ULONGLONG array)
    {
        std::memcpy(h, "EFI PART", 8);
        put32(h + 8, 0x00010000);
        // The defined fields end at byte 92, after the entries CRC at 88..91. This is also the
        // smallest size the reader accepts.
        put32(h + 12, 92);
        put64(h + 24, my);
        put64(h + 32, alternate);
        put64(h + 40, firstUsable);
        put64(h + 48, lastUsable);
        std::memcpy(h + 56, kDiskGuid.data(), 16);
        put64(h + 72, array);
        put32(h + 80, entryCount);
        put32(h + 84, entrySize);
    }
};

// The entries include two edge cases that must be accepted: the third starts right after the
// second ends (1299 and 1300), and it is a single sector long, with first equal to last.
Disk standard_disk()
{
    Disk d;
    d.entries = {{100, 199, u"boot"}, {300, 1299, u"system"}, {1300, 1300, u"one"}};
    d.build();
    return d;
}

GptStatus read(Disk& d, GptTable& table, std::string& reason)
{
    return ReadGpt(d.reader(), table, reason);
}

}  // namespace

TEST(GptReader, TakesTheUsedEntriesOfASoundTable)
{
    // 9 entries of 128 bytes end inside a sector: the CRC covers the 1152 bytes, not 3 sectors.
    for (const auto& [entrySize, entryCount] :
         std::vector<std::pair<DWORD, DWORD>>{{128, 128}, {256, 128}, {4096, 8}, {128, 9}}) {
        // The four shapes take 32, 64, 64 and 3 sectors for the array.
        SCOPED_TRACE(std::to_string(entryCount) + " x " + std::to_string(entrySize));
        Disk d;
        d.entrySize = entrySize;
        d.entryCount = entryCount;
        // A gap in the array (entry 2 unused) keeps the other indices.
        d.entries = {{100, 199, u"boot"}, {0, 0, u"", GptGuid {}}, {300, 1299, u"system"}};
        d.build();
        GptTable table;
        std::string reason;
        ASSERT_EQ(read(d, table, reason), GptStatus::Ok) << reason;
        ASSERT_EQ(table.partitions.size(), 2u);
        // The index is the place in the array counted from 1, so the unused second entry leaves 1
        // and 3 and not 1 and 2.
        EXPECT_EQ(table.partitions[0].index, 1u);
        EXPECT_EQ(table.partitions[0].first, 100u);
        EXPECT_EQ(table.partitions[0].sectors(), 100u);
        EXPECT_EQ(table.partitions[0].name, "boot");
        EXPECT_EQ(table.partitions[1].index, 3u);
        EXPECT_EQ(table.partitions[1].name, "system");
        EXPECT_EQ(FormatGuid(table.partitions[1].type), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
        // The first three groups come out byte-swapped and the last two in stored order, which the
        // bytes 1 to 16 make visible.
        EXPECT_EQ(FormatGuid(table.diskGuid), "04030201-0605-0807-090A-0B0C0D0E0F10");
        EXPECT_TRUE(table.protectiveMbr);
        EXPECT_FALSE(table.usedBackup);
        // Sectors 0 and 1, then the primary's entry array in pieces; the backup is not read.
        ASSERT_FALSE(d.reads.empty());
        EXPECT_EQ(d.reads[0], (std::pair<DWORD, DWORD>{0, 2}));
        ULONGLONG arrayRead = 0;
        for (std::size_t i = 1; i < d.reads.size(); ++i) {
            // Each read must start where the one before ended, so a gap, a repeat or a jump to the
            // backup at the end of the disk would fail here.
            EXPECT_EQ(d.reads[i].first, 2 + arrayRead);
            arrayRead += d.reads[i].second;
        }
        EXPECT_EQ(arrayRead, d.arraySectors());
    }
}

TEST(GptReader, NoProtectiveMbrIsNoFault)
{
    Disk d = standard_disk();
    // No new seal is needed: the CRCs cover the header and the entries, not sector 0.
    std::memset(d.sector(0), 0, 512);
    GptTable table;
    std::string reason;
    ASSERT_EQ(read(d, table, reason), GptStatus::Ok);
    EXPECT_FALSE(table.protectiveMbr);
    EXPECT_EQ(table.partitions.size(), 3u);
}

TEST(GptReader, RefusesBadTablesWithTheirReason)
{
    struct Case {
        const char* name;
        std::function<void(Disk&)> spoil;  // changes the built disk; seal() is called after unless noted
        // Whether the primary header gets new CRCs after the change. Rows that test a CRC itself
        // leave it false, since sealing would hide the damage.
        bool seal;
        // The start of the expected message. Rows about a CRC stop at "0x", so the computed values
        // need not be written here.
        std::string reason;
    };
    const auto set32 = [](BYTE* p, DWORD v) { put32(p, v); };
    const auto set64 = [](BYTE* p, ULONGLONG v) { put64(p, v); };
    const std::vector<Case> cases = {
        {"erased storage", [](Disk& d) { std::fill(d.bytes.begin(), d.bytes.end(), 0); }, false,
         "no GPT: sector 1 holds no \"EFI PART\" signature"},
        {"header CRC", [](Disk& d) { d.primary()[16] ^= 1; }, false,
         "GPT header at sector 1: header CRC32 0x"},
        {"header size 91", [&](Disk& d) { set32(d.primary() + 12, 91); }, true,
         "GPT header at sector 1: header size 91 outside 92..512"},
        {"header size 513", [&](Disk& d) { set32(d.primary() + 12, 513); }, true,
         "GPT header at sector 1: header size 513 outside 92..512"},
        {"MyLBA", [&](Disk& d) { set64(d.primary() + 24, 2); }, true, "GPT header at sector 1: MyLBA 2"},
        {"usable bounds", [&](Disk& d) { set64(d.primary() + 48, 33); }, true,
         "GPT header at sector 1: FirstUsableLBA 34 past LastUsableLBA 33"},
        {"entry size 64", [&](Disk& d) { set32(d.primary() + 84, 64); }, true,
         "GPT header at sector 1: entry size 64 is not 128 x 2^n up to 4096"},
        {"entry size 384", [&](Disk& d) { set32(d.primary() + 84, 384); }, true,
         "GPT header at sector 1: entry size 384 is not 128 x 2^n up to 4096"},
        {"entry size 8192", [&](Disk& d) { set32(d.primary() + 84, 8192); }, true,
         "GPT header at sector 1: entry size 8192 is not 128 x 2^n up to 4096"},
        {"entry count 0", [&](Disk& d) { set32(d.primary() + 80, 0); }, true,
         "GPT header at sector 1: the table holds no entries"},
        {"entry count 1025", [&](Disk& d) { set32(d.primary() + 80, 1025); }, true,
         "GPT header at sector 1: the table holds 1025 entries, more than the 1024 supported"},
        {"array on the header", [&](Disk& d) { set64(d.primary() + 72, 1); }, true,
         "GPT header at sector 1: entry array at sector 1 (32 sectors) not between the header and FirstUsableLBA"},
        {"array inside the usable area", [&](Disk& d) { set64(d.primary() + 72, 3); }, true,
         "GPT header at sector 1: entry array at sector 3 (32 sectors) not between the header and FirstUsableLBA"},
        {"array past 32-bit sectors",
         [&](Disk& d) {
             // The usable bounds move along with the array, which ends exactly at FirstUsableLBA.
             // The bounds and placement checks therefore pass, and the 32-bit limit is what
             // remains to refuse the table.
             set64(d.primary() + 72, 0x100000000ULL);
             set64(d.primary() + 40, 0x100000000ULL + 32);
             set64(d.primary() + 48, 0x100000000ULL + 32);
         },
         true, "GPT header at sector 1: entry array at sector 4294967296 past the 32-bit sector numbers"},
        {"first past last",
         [&](Disk& d) {
             // Entry 2 starts 128 bytes into the array, with its first sector at offset 32 and its
             // last at offset 40.
             set64(d.sector(2) + 128 + 32, 1300);
             set64(d.sector(2) + 128 + 40, 1299);
         },
         true, "GPT entry 2: first sector 1300 past last sector 1299"},
        {"before the usable area", [&](Disk& d) { set64(d.sector(2) + 32, 33); }, true,
         "GPT entry 1: sectors 33..199 outside the usable sectors 34..4062"},
        {"past the usable area", [&](Disk& d) { set64(d.sector(2) + 256 + 40, 4063); }, true,
         "GPT entry 3: sectors 1300..4063 outside the usable sectors 34..4062"},
        {"overlap", [&](Disk& d) { set64(d.sector(2) + 256 + 32, 1299); }, true,
         "GPT entries 2 and 3 overlap (sectors 300..1299 and 1299..1300)"},
        {"entries CRC, backup gone",
         [](Disk& d) {
             // Without a new seal the entries no longer match their CRC, and clearing the backup
             // header takes away the copy the reader would otherwise turn to.
             d.sector(2)[0] ^= 1;
             std::memset(d.backup(), 0, 512);
         },
         false, "GPT entries at sector 2: CRC32 0x"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Disk d = standard_disk();
        tc.spoil(d);
        // Only the primary is sealed. In most rows the backup is still good, yet the result must
        // be Invalid: a bad header, or bad entries under a matching CRC, are not replaced by the
        // backup.
        if (tc.seal)
            d.seal_header(d.primary());
        GptTable table;
        std::string reason;
        EXPECT_EQ(read(d, table, reason), GptStatus::Invalid);
        // Searching backwards from position 0 can match only there, so this tests for a prefix.
        EXPECT_EQ(reason.rfind(tc.reason, 0), 0u) << reason;
        EXPECT_TRUE(table.partitions.empty());
    }
}

TEST(GptReader, TakesTheBackupOnlyWhenThePrimaryHeaderIsSoundAndTheBackupMatchesIt)
{
    // The primary's entries fail their CRC; the backup is good.
    Disk good = standard_disk();
    // Byte 130 is the third byte of entry 2's type, and flipping it breaks the entries CRC while
    // the header's own CRC still holds.
    good.sector(2)[130] ^= 0xFF;
    GptTable table;
    std::string reason;
    ASSERT_EQ(read(good, table, reason), GptStatus::Ok) << reason;
    EXPECT_TRUE(table.usedBackup);
    EXPECT_EQ(table.primaryFault.rfind("GPT entries at sector 2: CRC32 0x", 0), 0u);
    EXPECT_EQ(table.partitions.size(), 3u);
    // The last read ends at sector 4095, where the backup header begins, so the backup array at
    // 4063..4094 was read last.
    EXPECT_EQ(good.reads.back().first + good.reads.back().second, good.backupLba());

    struct Case {
        const char* name;
        std::function<void(Disk&)> spoil;
        std::string backupReason;
    };
    const std::vector<Case> cases = {
        {"backup MyLBA", [](Disk& d) { put64(d.backup() + 24, 4094); }, "GPT header at sector 4095: MyLBA 4094"},
        {"backup AlternateLBA", [](Disk& d) { put64(d.backup() + 32, 2); },
         "GPT header at sector 4095: AlternateLBA 2, not 1"},
        {"backup disk GUID", [](Disk& d) { d.backup()[60] ^= 1; },
         "GPT header at sector 4095: usable sectors, entries or disk GUID differ from the primary's"},
        {"backup entry count", [](Disk& d) { put32(d.backup() + 80, 64); },
         "GPT header at sector 4095: usable sectors, entries or disk GUID differ from the primary's"},
        {"backup array in the usable area", [](Disk& d) { put64(d.backup() + 72, 4000); },
         "GPT header at sector 4095: entry array at sector 4000 (32 sectors) not between LastUsableLBA and the "
         "backup header"},
        {"backup entries CRC", [](Disk&) {}, "GPT entries at sector 4063: CRC32 0x"},
        {"backup entry reversed",
         [](Disk& d) {
             // The backup is sealed after this change, so its CRCs match and the reader gets as
             // far as the entry's range.
             put64(d.sector(4063) + 128 + 32, 1300);
             put64(d.sector(4063) + 128 + 40, 1299);
         },
         "GPT entry 2: first sector 1300 past last sector 1299"},
        // LastUsableLBA at the top of the 64-bit range: no sector lies after it.
        {"backup after the last usable sector",
         [](Disk& d) {
             // Both copies get the same value, otherwise the comparison with the primary would
             // refuse the backup first. Adding 1 to this value would wrap to 0, so a check written
             // that way would let the array pass.
             put64(d.backup() + 48, ~0ULL);
             put64(d.primary() + 48, ~0ULL);
             d.seal_header(d.primary());
             // Flipping the byte a second time restores its first value, which the CRC just
             // computed over the changed byte does not match.
             d.sector(2)[130] ^= 0xFF;  // seal_header rehashed the spoiled entries: spoil them again
         },
         "GPT header at sector 4095: entry array at sector 4063 (32 sectors) not between LastUsableLBA and the "
         "backup header"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Disk d = standard_disk();
        d.sector(2)[130] ^= 0xFF;
        tc.spoil(d);
        // Sealing the backup alone leaves the primary's entries broken, so each row gets to the
        // backup and meets a single fault there.
        d.seal_header(d.backup());
        if (std::string(tc.name) == "backup entries CRC")
            d.sector(d.backupLba() - 32)[0] ^= 1;  // after the seal, so that its CRC no longer matches
        GptTable t;
        std::string r;
        EXPECT_EQ(read(d, t, r), GptStatus::Invalid);
        const std::string::size_type at = r.find(", and the backup is not valid: ");
        // Stops the test here, since npos + 31 would wrap to a small position and the check below
        // would compare the wrong text.
        ASSERT_NE(at, std::string::npos) << r;
        EXPECT_EQ(r.rfind("GPT entries at sector 2: CRC32 0x", 0), 0u) << r;
        // 31 is the length of the joining text searched for above, so what follows it is the
        // backup's own fault.
        EXPECT_EQ(r.substr(at + 31).rfind(tc.backupReason, 0), 0u) << r;
    }

    // A primary header that fails its own checks gives no pointer to a backup: refused, the
    // backup never read.
    Disk badHeader = standard_disk();
    // Byte 20 belongs to a field that is otherwise zero, so the header CRC is what notices the
    // change.
    badHeader.primary()[20] ^= 1;
    EXPECT_EQ(read(badHeader, table, reason), GptStatus::Invalid);
    for (const auto& r : badHeader.reads)
        EXPECT_LT(r.first, 2u);

    // An AlternateLBA that no 32-bit sector number reaches is not read.
    Disk far = standard_disk();
    far.sector(2)[130] ^= 0xFF;
    // Cut to 32 bits this number would be 0, so the reader must compare it before narrowing it, or
    // it would take sector 0 for the backup header.
    put64(far.primary() + 32, 0x100000000ULL);
    far.seal_header(far.primary());
    far.sector(2)[130] ^= 0xFF;  // seal_header computed the entries CRC over the spoiled array: undo
    EXPECT_EQ(read(far, table, reason), GptStatus::Invalid);
    EXPECT_NE(reason.find("backup header at sector 4294967296, past the 32-bit sector numbers"), std::string::npos)
        << reason;
}

TEST(GptReader, AReadFailureAnywhereIsReportedAsSuch)
{
    // These are the first sector of the header read and the first and last sectors of the
    // primary's array (2 + 32 - 1 = 33). A failure there ends in ReadFailed and does not lead to
    // the backup.
    for (DWORD failAt : {0u, 2u, 33u}) {
        SCOPED_TRACE(failAt);
        Disk d = standard_disk();
        d.sector(2)[130] ^= 0xFF;  // so that the backup (4095) would be read too
        d.failAt = failAt;
        GptTable table;
        std::string reason;
        EXPECT_EQ(read(d, table, reason), GptStatus::ReadFailed);
    }
    // A backup that cannot be read is a fault of the table, named after the primary's own, with the
    // sector the table pointed to: an AlternateLBA past the end of the storage most often.
    struct Case {
        DWORD failAt;
        ULONGLONG alternate;
        std::string backupReason;
    };
    // The first row fails on the backup header, the second on a sector past the 4096 the disk has,
    // without any failAt, and the third on the backup array after its header was read.
    const Case cases[] = {
        {4095, 4095, "the primary's AlternateLBA points to sector 4095, which could not be read"},
        {0xFFFFFFFF, 5000, "the primary's AlternateLBA points to sector 5000, which could not be read"},
        {4063, 4095, "its entry array at sector 4063 (32 sectors) could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backupReason);
        Disk d = standard_disk();
        put64(d.primary() + 32, c.alternate);
        d.seal_header(d.primary());
        d.sector(2)[130] ^= 0xFF;  // after the seal: the primary's entries fail their CRC
        d.failAt = c.failAt;
        GptTable table;
        std::string reason;
        // The result is Invalid and not ReadFailed, because the primary's broken entries were
        // already found when the backup read failed.
        EXPECT_EQ(read(d, table, reason), GptStatus::Invalid);
        EXPECT_EQ(reason.rfind("GPT entries at sector 2: CRC32 0x", 0), 0u) << reason;
        const std::string tail = ", and the backup could not be read: " + c.backupReason;
        // Guards the subtraction below: with a shorter reason it would wrap, and substr() would
        // throw.
        ASSERT_GE(reason.size(), tail.size()) << reason;
        EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail);
    }
}

TEST(GptReader, AHostileHeaderCannotMakeItReadMoreThanTheBoundedArray)
{
    // 1024 entries of 4096 bytes: 8192 sectors, the most any header can ask for.
    Disk d;
    // Two arrays of 8192 sectors do not fit on the default 4096. Here the usable sectors are
    // 8194..11806, and the entry lies inside them.
    d.sectors = 20000;
    d.entryCount = 1024;
    d.entrySize = 4096;
    d.entries = {{9000, 9999, u"big"}};
    d.build();
    GptTable table;
    std::string reason;
    ASSERT_EQ(read(d, table, reason), GptStatus::Ok) << reason;
    ULONGLONG total = 0;
    for (const auto& r : d.reads)
        total += r.second;
    // The two sectors of the first read plus one array: a sound primary costs no read of the
    // backup.
    EXPECT_EQ(total, 2u + 8192u);
}

TEST(GptNames, DecodeUtf16AndEscapeControlCharacters)
{
    struct Case {
        std::u16string units;
        std::string utf8;
        std::string shown;
    };
    // Half of a surrogate pair on its own becomes U+FFFD (EF BF BD). U+0085 takes two bytes in
    // UTF-8 but is shown as the one escape \x85, and a backslash is doubled so that it cannot be
    // taken for the start of an escape. Some literals are split because a following "b" would be
    // read as part of the hex escape.
    const std::vector<Case> cases = {
        {u"boot", "boot", "boot"},
        {u"syst\u00e8me", "syst\xc3\xa8me", "syst\xc3\xa8me"},
        {u"vendor\U0001F600", "vendor\xf0\x9f\x98\x80", "vendor\xf0\x9f\x98\x80"},
        {std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b"},  // lone high
        {std::u16string(u"a") + char16_t(0xDC00), "a\xef\xbf\xbd", "a\xef\xbf\xbd"},  // lone low
        {std::u16string(35, u'x') + char16_t(0xD83D), std::string(35, 'x') + "\xef\xbf\xbd",
         std::string(35, 'x') + "\xef\xbf\xbd"},  // a high surrogate in the last unit
        {u"a\tb\nc\u007f\u0085\\", "a\tb\nc\x7f\xc2\x85\\", "a\\x09b\\x0Ac\\x7F\\x85\\\\"},
    };
    for (const auto& tc : cases) {
        // The field is 72 zero bytes, so a name shorter than 36 units ends at a zero unit. The row
        // with 35 letters and a high surrogate fills it, which leaves no next unit to complete the
        // pair.
        Bytes units(72, 0);
        for (std::size_t i = 0; i < tc.units.size() && i < 36; ++i) {
            units[2 * i] = static_cast<BYTE>(tc.units[i]);
            units[2 * i + 1] = static_cast<BYTE>(tc.units[i] >> 8);
        }
        const std::string decoded = DecodeGptName(units.data(), 36);
        EXPECT_EQ(decoded, tc.utf8);
        EXPECT_EQ(EscapeGptName(decoded), tc.shown);
    }
    // 36 units with no terminator: all of them.
    Bytes full(72);
    for (std::size_t i = 0; i < 36; ++i)
        full[2 * i] = static_cast<BYTE>('a' + i % 26), full[2 * i + 1] = 0;
    EXPECT_EQ(DecodeGptName(full.data(), 36).size(), 36u);
}

TEST(GptNames, FindTakesAnExactNameThenASingleCaseInsensitiveOne)
{
    GptTable table;
    for (const char* name : {"boot", "Data", "DATA", "dup", "dup", "Misc", "syst\xc3\xa8me"}) {
        GptPartition p;
        p.index = static_cast<DWORD>(table.partitions.size() + 1);
        p.name = name;
        table.partitions.push_back(p);
    }
    struct Case {
        const char* name;
        DWORD index;  // 0: none
        int matches;
    };
    // "Data" finds entry 2 although "DATA" differs just in case, because an exact match goes
    // first. "data" has no exact match and two others, so it finds none and reports 2, and two
    // exact "dup" are refused alike. Letters outside ASCII are not folded: \xc3\x88 does not match
    // \xc3\xa8.
    const std::vector<Case> cases = {
        {"boot", 1, 1},  {"BOOT", 1, 1}, {"Data", 2, 1},  {"data", 0, 2},        {"dup", 0, 2},  {"DUP", 0, 2},
        {"misc", 6, 1}, {"nope", 0, 0}, {"boo", 0, 0},   {"SYST\xc3\xa8ME", 7, 1}, {"SYST\xc3\x88ME", 0, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Starts at a value no row expects, so a call that leaves it unset is noticed.
        int matches = -1;
        const GptPartition* p = FindGptPartition(table, tc.name, matches);
        EXPECT_EQ(matches, tc.matches);
        EXPECT_EQ(p ? p->index : 0u, tc.index);
    }
}

TEST(GptNames, SizeText)
{
    // The text is cut, not rounded: 8388607 sectors are 512 bytes short of 4 GiB and give 3.9. A
    // zero fraction is dropped. The last row is just under 8 ZiB, a byte count that does not fit
    // in 64 bits.
    const std::vector<std::pair<ULONGLONG, std::string>> cases = {
        {1, "512 B"},          {2, "1 KiB"},           {3, "1.5 KiB"},       {2048, "1 MiB"},
        {2047, "1023.5 KiB"},  {8388607, "3.9 GiB"},   {0xFFFFFFFFFFFFFFFEULL, "7.9 ZiB"},
    };
    for (const auto& [sectors, text] : cases)
        EXPECT_EQ(FormatGptSize(sectors), text) << sectors;
}
