// WI against an in-process board: the block map lookup, the bound at sector 2^32 for a stream that
// states no size, a stop on SIGINT between exchanges, and WL's note on compressed files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/ImageCommands.h"
#include "commands_test_support.h"
#include "stream/MapDiscovery.h"

namespace {

using namespace zqtest;
using Bytes = std::vector<BYTE>;

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(i * 131 + i / 4093 + 7);
    return b;
}

class ImageWrite : public ::testing::Test {
protected:
    TempDir dir;
    CapturedLog log;
    FakeBoard board{4096};
    STRUCT_ZQDEVICE_DESC dev = loader_device();
    std::string console;

    bool run(UINT sector, const std::string& image, const char* map = "-")
    {
        BoardInstaller installer(board);
        CapturedStdout out;
        ImagePlace place;
        place.sector = sector;
        const bool ok = write_image(dev, place, image.c_str(), map);
        console = out.text();
        return ok;
    }
    // A gzip stream (which states no size) of the given bytes.
    std::string gzip(const std::string& name, const Bytes& bytes)
    {
        const std::string raw = dir.write(name, bytes);
        EXPECT_EQ(std::system(("gzip -n -f '" + raw + "'").c_str()), 0);
        return raw + ".gz";
    }
};

}  // namespace

TEST(BlockMapLookup, ThirdWordElseBesideTheImageWithOneCompressionSuffixDropped)
{
    TempDir dir;
    for (const char* name : {"a.img.bmap", "b.img.zst.bmap", "b.img.bmap", "c.img.bmap", "d.img.bmap", "core.bmap"})
        dir.write(name, {});
    struct Case {
        std::string image;
        const char* word;
        std::string expected;  // "" = no map
        bool found;
    };
    const std::vector<Case> cases = {
        {"a.img", nullptr, "a.img.bmap", true},
        {"a.img", "-", "", false},
        {"a.img", "other.bmap", "other.bmap", false},
        {"b.img.zst", nullptr, "b.img.zst.bmap", true},  // IMAGE.bmap comes first
        {"c.img.xz", nullptr, "c.img.bmap", true},
        {"c.img.gzip", nullptr, "c.img.bmap", true},
        {"d.img.bz2", nullptr, "d.img.bmap", true},
        {"d.img.tar", nullptr, "", false},  // not a compression suffix
        {"core.rootfs.img.zst", nullptr, "", false},  // one suffix only, never core.bmap
        {"e.img.gz", nullptr, "", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.image);
        bool found = true;
        const std::string got = zqstream::find_block_map(dir.file(tc.image), tc.word, found);
        const std::string expected =
            tc.expected.empty() || !tc.found ? tc.expected : dir.file(tc.expected);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(found, tc.found);
    }
}

TEST_F(ImageWrite, AStreamWithoutASizeNeverRunsPastSector2To32)
{
    // 1 MiB in 128-sector pieces. From 256 sectors below the end two full pieces fit and the third
    // would run past; from 255 sectors below it the second piece starts inside and would end a
    // sector past.
    const std::string image = gzip("big.img", pattern(1 << 20));
    struct Case {
        UINT start;
        int writes;
    } cases[] = {{0xFFFFFF00, 2}, {0xFFFFFF01, 1}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.start);
        board.calls.clear();
        EXPECT_FALSE(run(tc.start, image));
        EXPECT_NE(console.find("Write image failed, the image goes on past sector 0xFFFFFFFF\r\n"), std::string::npos)
            << console;
        EXPECT_EQ(board.count("write"), tc.writes);
        for (const auto& c : board.calls)
            EXPECT_LE(static_cast<ULONGLONG>(c.pos) + c.count, 0x100000000ULL);
        EXPECT_EQ(board.count("erase"), 0);
    }
}

TEST_F(ImageWrite, SigintStopsBeforeTheNextExchangeAndRestoresTheDisposition)
{
    const Bytes content = pattern(4 * 65536);
    const std::string image = gzip("four.img", content);
    board.onWrite = [] { std::raise(SIGINT); };
    EXPECT_FALSE(run(8, image));
    EXPECT_EQ(board.count("write"), 1);
    EXPECT_NE(console.find("Write image failed, stopped by SIGINT\r\n"), std::string::npos) << console;
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    // Undisturbed, the same image lands whole.
    board.onWrite = nullptr;
    board.calls.clear();
    EXPECT_TRUE(run(8, image)) << console;
    EXPECT_TRUE(std::equal(content.begin(), content.end(), board.m_storage.begin() + 8 * 512));
}

TEST_F(ImageWrite, WlOfACompressedFileWritesItAsItIsWithOneNoteOnStderr)
{
    const std::string decoded = "-compressed: WL writes it as it is, WI writes it decompressed\n";
    const std::string undecoded = "-compressed: WL writes it as it is, WI does not decode it\n";
    struct Case {
        Bytes head;
        std::string note;  // after the file's name; empty: none
    };
    const std::vector<Case> cases = {
        {{0x1f, 0x8b, 0x08, 0, 0, 0}, " is gzip" + decoded},
        {{0x1f, 0x8b, 0x07, 0, 0, 0}, ""},  // not gzip's deflate method
        {{'B', 'Z', 'h', '9', 0x31, 0x41}, " is bzip2" + decoded},
        {{'B', 'Z', 'h', '0', 0x31, 0x41}, ""},  // no block size digit
        {{0xfd, '7', 'z', 'X', 'Z', 0x00}, " is xz" + decoded},
        {{0x28, 0xb5, 0x2f, 0xfd, 0, 0}, " is zstd" + decoded},
        // A skippable frame, then zstd's frame magic: zstd, as pzstd writes it.
        {{0x50, 0x2a, 0x4d, 0x18, 0x04, 0, 0, 0, 1, 2, 3, 4, 0x28, 0xb5, 0x2f, 0xfd}, " is zstd" + decoded},
        {{0x04, 0x22, 0x4d, 0x18, 0x64, 0x40}, " is lz4" + undecoded},
        {{0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c}, " is 7z" + undecoded},
        {{'r', 'a', 'n', 'd', 'o', 'm'}, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << int(tc.head[0]) << " " << int(tc.head[3]));
        Bytes file = tc.head;
        file.resize(700, 0x55);
        std::string path = dir.write("k.bin", file);
        board.calls.clear();
        BoardInstaller installer(board);
        CapturedStdout out;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(write_lba(dev, 0, path.data()));
        const std::string err = testing::internal::GetCapturedStderr();
        out.text();
        EXPECT_EQ(err, tc.note.empty() ? std::string() : path + tc.note);
        EXPECT_TRUE(std::equal(file.begin(), file.end(), board.m_storage.begin()));
    }
}
