// The loader reader on files made by the packer: header values, entry tables, lookups, and the
// rejection of damaged or inconsistent files.
#include <cstring>
#include <memory>

#include "image/ZQBoot.h"
#include "image_test_support.h"

using imgtest::Bytes;
using imgtest::Entry;

namespace {

// Hands a copy of the bytes to a CZQBoot, as CZQImage does.
std::unique_ptr<CZQBoot> Parse(const Bytes& bytes, bool& ok)
{
    // Nothing here deletes the array, so the reader is left to own it from its constructor on,
    // even when it refuses the bytes. The caller's bytes stay untouched and can be damaged and
    // parsed again.
    BYTE* copy = new BYTE[bytes.empty() ? 1 : bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    // The constructor reports its verdict through ok and an object comes back either way, so a
    // test has to check ok before it queries entries.
    return std::make_unique<CZQBoot>(copy, static_cast<DWORD>(bytes.size()), ok);
}

bool Accepts(const Bytes& bytes)
{
    bool ok = false;
    Parse(bytes, ok);
    return ok;
}

// Reads a little-endian value starting from its highest byte: 04 03 02 01 in the file gives
// 0x01020304. It undoes imgtest::PutU32, and at() throws if fewer than four bytes remain at pos.
std::uint32_t U32(const Bytes& b, std::size_t pos)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b.at(pos + static_cast<std::size_t>(i));
    return v;
}

std::string Name(CZQBoot& boot, ENUM_ZQBOOTENTRY type, BYTE index)
{
    char name[21] = {};
    DWORD size = 0, delay = 0;
    EXPECT_TRUE(boot.GetEntryProperty(type, index, size, delay, name));
    return name;
}

}  // namespace

TEST(LoaderReader, ReadsHeaderAndEveryEntryAsStored)
{
    zqpack::LoaderSpec spec = imgtest::SignedLoaderSpec();
    spec.chip = ZQ31_DEVICE;
    spec.version = 0x01020304;
    spec.mergeVersion = 7;
    spec.year = 2023;
    spec.month = 11;
    spec.day = 30;
    spec.hour = 23;
    spec.minute = 59;
    spec.second = 58;
    spec.entries471[1].delay = 25;
    const Bytes file = zqpack::BuildLoader(spec);

    bool ok = false;
    auto boot = Parse(file, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ZQ31_DEVICE, imgtest::Val(boot->SupportDevice));
    EXPECT_EQ(0x01020304u, imgtest::Val(boot->Version));
    EXPECT_EQ(7u, imgtest::Val(boot->MergeVersion));
    const STRUCT_ZQTIME t = boot->ReleaseTime;
    EXPECT_EQ(2023, t.usYear);
    EXPECT_EQ(11, t.ucMonth);
    EXPECT_EQ(30, t.ucDay);
    EXPECT_EQ(23, t.ucHour);
    EXPECT_EQ(59, t.ucMinute);
    EXPECT_EQ(58, t.ucSecond);
    EXPECT_EQ(2, imgtest::Val(boot->Entry471Count));
    EXPECT_EQ(1, imgtest::Val(boot->Entry472Count));
    EXPECT_EQ(2, imgtest::Val(boot->EntryLoaderCount));

    // The rows hold references into spec, which outlives them. The loader table has no row because
    // its stored bytes differ from those in spec.
    const struct {
        ENUM_ZQBOOTENTRY type;
        const std::vector<zqpack::LoaderEntry>& entries;
    } tables[] = {{ENTRY471, spec.entries471}, {ENTRY472, spec.entries472}};
    for (const auto& table : tables) {
        for (std::size_t i = 0; i < table.entries.size(); ++i) {
            DWORD size = 0, delay = 0;
            // With a null name buffer the size and delay must still arrive. A failure has to stop
            // the test here, since size sets the length of the buffer for GetEntryData, which is
            // given no length of its own.
            ASSERT_TRUE(boot->GetEntryProperty(table.type, static_cast<BYTE>(i), size, delay, nullptr));
            EXPECT_EQ(table.entries[i].data.size(), size);
            EXPECT_EQ(table.entries[i].delay, delay);
            EXPECT_EQ(table.entries[i].name, Name(*boot, table.type, static_cast<BYTE>(i)));
            Bytes data(size);
            ASSERT_TRUE(boot->GetEntryData(table.type, static_cast<BYTE>(i), data.data()));
            EXPECT_EQ(table.entries[i].data, data) << "471/472 entries are handed out unchanged";
        }
    }
    // Loader-table entries are handed out as stored in the file, i.e. still scrambled.
    DWORD size = 0, delay = 0;
    ASSERT_TRUE(boot->GetEntryProperty(ENTRYLOADER, 0, size, delay));
    Bytes stored(size);
    ASSERT_TRUE(boot->GetEntryData(ENTRYLOADER, 0, stored.data()));
    EXPECT_NE(spec.loaderEntries[0].data, stored);
}

TEST(LoaderReader, SignAndRc4FlagsFollowTheirHeaderBytes)
{
    // Of these sign bytes only the capital 'S' counts as signed. The RC4 byte acts as a plain
    // boolean: 1 and 0xFF both disable it, 0 does not.
    const struct {
        BYTE signFlag;
        BYTE rc4Flag;
        bool signedLoader;
        bool rc4Disabled;
    } cases[] = {{'S', 0, true, false}, {'s', 1, false, true}, {0x01, 0xFF, false, true}, {0, 0, false, false}};
    for (const auto& c : cases) {
        zqpack::LoaderSpec spec;
        spec.signFlag = c.signFlag;
        spec.rc4Flag = c.rc4Flag;
        bool ok = false;
        auto boot = Parse(zqpack::BuildLoader(spec), ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(c.signedLoader, imgtest::Val(boot->SignFlag)) << "sign byte " << int(c.signFlag);
        EXPECT_EQ(c.rc4Disabled, imgtest::Val(boot->Rc4DisableFlag)) << "rc4 byte " << int(c.rc4Flag);
    }
}

TEST(LoaderReader, WideStrideSpacesRecordsAndIgnoresTheGap)
{
    zqpack::LoaderSpec spec;
    // A record takes 57 bytes, so with this stride record 1 starts at table + 64 and record 2 at
    // table + 128. A reader stepping by 57 would begin record 1 on the first junk byte.
    spec.stride471 = 64;
    spec.entries471 = {Entry("A", 10, 1, 3), Entry("B", 20, 2, 4), Entry("C", 30, 3, 5)};
    Bytes file = zqpack::BuildLoader(spec);
    // Fill the 7 bytes between the records with junk: they must not be read.
    const std::size_t table = U32(file, 26);
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t k = 57; k < 64; ++k)
            file[table + i * 64 + k] = 0xFF;
    // The checksum covers the gaps too, so sealing has to follow the last edit; otherwise the file
    // would be refused before any record is read.
    zqpack::SealLoader(file);

    bool ok = false;
    auto boot = Parse(file, ok);
    ASSERT_TRUE(ok);
    for (BYTE i = 0; i < 3; ++i) {
        DWORD size = 0, delay = 0;
        ASSERT_TRUE(boot->GetEntryProperty(ENTRY471, i, size, delay));
        EXPECT_EQ(10u * (i + 1), size);
        EXPECT_EQ(3u + i, delay);
        EXPECT_EQ(std::string(1, static_cast<char>('A' + i)), Name(*boot, ENTRY471, i));
    }
}

TEST(LoaderReader, LookupByNameIgnoresCaseAndTakesTheFirstMatch)
{
    zqpack::LoaderSpec spec;
    // Names 1 and 2 differ only in case, which makes them duplicates for the lookup: index 1 must
    // win over index 2.
    spec.loaderEntries = {Entry("FlashBoot", 10, 1), Entry("FlashData", 20, 2), Entry("flashdata", 30, 3),
                          Entry("ABCDEFGHIJKLMNOPQRST", 40, 4)};
    bool ok = false;
    auto boot = Parse(zqpack::BuildLoader(spec), ok);
    ASSERT_TRUE(ok);

    EXPECT_EQ(1, boot->GetIndexByName(ENTRYLOADER, "FLASHDATA"));
    EXPECT_EQ(0, boot->GetIndexByName(ENTRYLOADER, "flashboot"));
    // The whole name has to match: neither a prefix of a stored name nor a stored name with one
    // more character is found.
    EXPECT_EQ(-1, boot->GetIndexByName(ENTRYLOADER, "Flash"));
    EXPECT_EQ(-1, boot->GetIndexByName(ENTRYLOADER, "FlashDataX"));
    // A name using all 20 units has no terminator in the file: exactly 20 characters compare.
    EXPECT_EQ(3, boot->GetIndexByName(ENTRYLOADER, "abcdefghijklmnopqrst"));
    EXPECT_EQ(-1, boot->GetIndexByName(ENTRYLOADER, "ABCDEFGHIJKLMNOPQRSTU"));
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", Name(*boot, ENTRYLOADER, 3));
    // The other tables are empty; the selector must be one of the three.
    EXPECT_EQ(-1, boot->GetIndexByName(ENTRY471, "FlashData"));
    EXPECT_EQ(-1, boot->GetIndexByName(static_cast<ENUM_ZQBOOTENTRY>(3), "FlashData"));
}

TEST(LoaderReader, QueriesOutsideATableFail)
{
    zqpack::LoaderSpec spec;
    spec.entries471 = {Entry("A", 10, 1)};
    bool ok = false;
    auto boot = Parse(zqpack::BuildLoader(spec), ok);
    ASSERT_TRUE(ok);
    // 77 is a marker: finding it in size after the three failed property queries shows that a
    // refused query leaves that output alone.
    DWORD size = 77, delay = 77;
    BYTE buffer[16] = {};
    EXPECT_FALSE(boot->GetEntryProperty(ENTRY471, 1, size, delay));
    EXPECT_FALSE(boot->GetEntryProperty(ENTRY472, 0, size, delay));
    EXPECT_FALSE(boot->GetEntryProperty(static_cast<ENUM_ZQBOOTENTRY>(0), 0, size, delay));
    EXPECT_EQ(77u, size);
    EXPECT_FALSE(boot->GetEntryData(ENTRY471, 1, buffer));
    EXPECT_FALSE(boot->GetEntryData(ENTRYLOADER, 0, buffer));
    EXPECT_FALSE(boot->GetEntryData(static_cast<ENUM_ZQBOOTENTRY>(8), 0, buffer));
}

TEST(LoaderReader, RejectsDamagedFiles)
{
    const Bytes good = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    ASSERT_TRUE(Accepts(good));

    // A flipped bit anywhere, including entry data and the trailer itself, breaks the checksum.
    const std::size_t lastEntryData = good.size() - 4 - 1;
    for (std::size_t pos : {std::size_t{0}, std::size_t{21}, std::size_t{102 + 50}, std::size_t{900}, lastEntryData,
                            good.size() - 1}) {
        Bytes bad = good;
        bad[pos] ^= 0x10;
        EXPECT_FALSE(Accepts(bad)) << "bit flipped at " << pos;
    }
    // A correct trailer does not make another tag acceptable.
    Bytes tag = good;
    tag[3] = 'X';
    zqpack::SealLoader(tag);
    EXPECT_FALSE(Accepts(tag));

    // Starting from true proves that the constructor itself clears the flag.
    bool ok = true;
    CZQBoot none(nullptr, 0, ok);
    EXPECT_FALSE(ok);
}

TEST(LoaderReader, RejectsFilesWhoseTablesOrDataLieOutsideTheBytes)
{
    const Bytes good = zqpack::BuildLoader(imgtest::SignedLoaderSpec());
    // The header holds the 471 table's offset at byte 26 and the loader table's at byte 38. Inside
    // a record the data offset sits at +45 and the data size at +49.
    const std::size_t table471 = U32(good, 26);
    const std::size_t tableLoader = U32(good, 38);
    // Two loader records need 2 * 57 = 114 bytes. Starting 60 bytes before the end, the first
    // still fits and the second crosses it. In the wrapping case, 0xFFFFFFF0 plus a size of 1000
    // gives 984 in 32 bits, which would look like a valid end unless the sum is made wider or the
    // offset is checked by itself.
    const struct {
        const char* what;
        std::size_t pos;
        std::uint32_t value;
    } cases[] = {
        {"471 table offset past the end", 26, static_cast<std::uint32_t>(good.size())},
        {"loader table whose last record crosses the end", 38, static_cast<std::uint32_t>(good.size() - 60)},
        {"entry data offset past the end", table471 + 45, static_cast<std::uint32_t>(good.size())},
        {"entry data size past the end", table471 + 49, static_cast<std::uint32_t>(good.size())},
        {"offset plus size wrapping 32 bits", tableLoader + 57 + 45, 0xFFFFFFF0u},
    };
    for (const auto& c : cases) {
        Bytes bad = good;
        imgtest::PutU32(bad, c.pos, c.value);
        // With a matching checksum, only the range checks are left to refuse the file.
        zqpack::SealLoader(bad);
        EXPECT_FALSE(Accepts(bad)) << c.what;
    }

    // Too short for a header, with a matching trailer.
    Bytes tiny = {'B', 'O', 'O', 'T', 0, 0, 0, 0};
    zqpack::SealLoader(tiny);
    EXPECT_FALSE(Accepts(tiny));
    Bytes three = {'B', 'O', 'O'};
    EXPECT_FALSE(Accepts(three));
}

TEST(LoaderReader, EmptyEntryIsCheckedOnlyForItsRecord)
{
    // An entry of size 0 holds no bytes, so its data offset may point anywhere; its record must
    // still lie inside the file.
    zqpack::LoaderSpec spec;
    spec.entries471 = {Entry("A", 10, 1), Entry("EMPTY", 0, 2)};
    const Bytes good = zqpack::BuildLoader(spec);
    const std::size_t emptyRecord = U32(good, 26) + 57;
    // The first offset lies just past the end, and the other two are near the 32-bit limit, where
    // adding even a small length could wrap.
    for (const std::uint32_t offset : {static_cast<std::uint32_t>(good.size() + 1), 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        Bytes file = good;
        imgtest::PutU32(file, emptyRecord + 45, offset);
        zqpack::SealLoader(file);
        bool ok = false;
        auto boot = Parse(file, ok);
        ASSERT_TRUE(ok) << std::hex << offset;
        DWORD size = 77, delay = 0;
        EXPECT_TRUE(boot->GetEntryProperty(ENTRY471, 1, size, delay));
        EXPECT_EQ(0u, size);
        // The call must succeed and yet write nothing, so a single byte is enough as its buffer.
        BYTE untouched = 0x5A;
        EXPECT_TRUE(boot->GetEntryData(ENTRY471, 1, &untouched));
        EXPECT_EQ(0x5A, untouched);
    }
    // The same offset on an entry with data is refused.
    Bytes withData = good;
    // Without the + 57 this is record 0, entry "A" with 10 bytes. Its end, 0xFFFFFFFA, does not
    // wrap; it simply lies far beyond the file.
    imgtest::PutU32(withData, U32(good, 26) + 45, 0xFFFFFFF0u);
    zqpack::SealLoader(withData);
    EXPECT_FALSE(Accepts(withData));
}
