// WL of Android sparse images against an in-process board: expansion, erase runs, progress,
// failures, and malformed images that must never reach sectors outside the image.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/WriteSparse.h"
#include "commands_test_support.h"

namespace {

using namespace zqtest;
using Bytes = std::vector<BYTE>;

void put16(Bytes& b, USHORT v)
{
    b.push_back(static_cast<BYTE>(v));
    b.push_back(static_cast<BYTE>(v >> 8));
}
void put32(Bytes& b, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Builds sparse images chunk by chunk, including ones no regular tool would make.
class SparseImage {
public:
    SparseImage(DWORD blkSz, DWORD totalBlks) : m_blkSz(blkSz), m_totalBlks(totalBlks) {}

    SparseImage& raw(const Bytes& data, std::optional<DWORD> totalSz = {})
    {
        chunk(CHUNK_TYPE_RAW, static_cast<DWORD>(data.size() / (m_blkSz ? m_blkSz : 1)),
              totalSz.value_or(static_cast<DWORD>(12 + data.size())));
        m_body.insert(m_body.end(), data.begin(), data.end());
        return *this;
    }
    SparseImage& fill(DWORD blocks, std::array<BYTE, 4> value)
    {
        chunk(CHUNK_TYPE_FILL, blocks, 16);
        m_body.insert(m_body.end(), value.begin(), value.end());
        return *this;
    }
    SparseImage& dontCare(DWORD blocks)
    {
        chunk(CHUNK_TYPE_DONT_CARE, blocks, 12);
        return *this;
    }
    SparseImage& crc(DWORD value, std::size_t bytes = 4)
    {
        chunk(CHUNK_TYPE_CRC32, 0, 16);
        for (std::size_t i = 0; i < bytes; ++i)
            m_body.push_back(static_cast<BYTE>(value >> (8 * i)));
        return *this;
    }
    SparseImage& other(USHORT type)
    {
        chunk(type, 1, 12);
        return *this;
    }
    SparseImage& chunkCount(DWORD n)
    {
        m_countOverride = n;
        return *this;
    }
    Bytes bytes() const
    {
        Bytes b;
        put32(b, SPARSE_HEADER_MAGIC);
        put16(b, 1);
        put16(b, 0);
        put16(b, 28);
        put16(b, 12);
        put32(b, m_blkSz);
        put32(b, m_totalBlks);
        put32(b, m_countOverride.value_or(m_chunks));
        put32(b, 0);
        b.insert(b.end(), m_body.begin(), m_body.end());
        return b;
    }

private:
    void chunk(USHORT type, DWORD chunkSz, DWORD totalSz)
    {
        put16(m_body, type);
        put16(m_body, 0);
        put32(m_body, chunkSz);
        put32(m_body, totalSz);
        ++m_chunks;
    }
    DWORD m_blkSz, m_totalBlks;
    DWORD m_chunks = 0;
    std::optional<DWORD> m_countOverride;
    Bytes m_body;
};

Bytes pattern(std::size_t n, BYTE seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(seed + i * 13 + i / 251);
    return b;
}

std::string progress(std::initializer_list<int> percents)
{
    std::string out;
    for (int p : percents)
        out += "Write LBA from file (" + std::to_string(p) + "%)\r\n";
    return out;
}

class SparseWrite : public ::testing::Test {
protected:
    TempDir dir;
    CapturedLog log;
    STRUCT_ZQDEVICE_DESC dev = loader_device();
    std::string console;

    bool run(FakeBoard& board, UINT begin, const Bytes& image)
    {
        return runFile(board, begin, dir.write("sparse.img", image));
    }
    bool runFile(FakeBoard& board, UINT begin, std::string path)
    {
        BoardInstaller installer(board);
        CapturedStdout out;
        const bool ok = write_sparse_lba(dev, begin, path.data());
        console = out.text();
        return ok;
    }
};

std::vector<std::pair<DWORD, DWORD>> calls_of(const FakeBoard& board, const std::string& op)
{
    std::vector<std::pair<DWORD, DWORD>> result;
    for (const auto& c : board.calls)
        if (c.op == op)
            result.emplace_back(c.pos, c.count);
    return result;
}

}  // namespace

TEST_F(SparseWrite, ExpandsRawFillAndDontCareChunksAfterErasingTheImage)
{
    const Bytes first = pattern(2 * 4096, 1);
    const Bytes second = pattern(4096, 77);
    const Bytes image = SparseImage(4096, 300)
                            .raw(first)
                            .fill(2, {0x11, 0x22, 0x33, 0x44})
                            .crc(0xDEADBEEF)  // wrong checksum: not looked at
                            .dontCare(256)
                            .raw(second)
                            .other(0xCAFF)
                            .dontCare(39)
                            .bytes();
    FakeBoard board(2500);
    ASSERT_TRUE(run(board, 8, image));
    EXPECT_EQ(console, progress({0, 1, 86, 87, 100}));
    EXPECT_EQ(calls_of(board, "erase"), (std::vector<std::pair<DWORD, DWORD>>{{8, 2400}}));
    EXPECT_EQ(calls_of(board, "write"), (std::vector<std::pair<DWORD, DWORD>>{{8, 16}, {24, 16}, {2088, 8}}));
    EXPECT_EQ(board.calls.front().op, "erase");

    Bytes expected(2500 * 512, 0xEE);
    std::fill(expected.begin() + 8 * 512, expected.begin() + 2408 * 512, 0);
    std::copy(first.begin(), first.end(), expected.begin() + 8 * 512);
    for (std::size_t i = 0; i < 8192; ++i)
        expected[24 * 512 + i] = static_cast<BYTE>(0x11 * (i % 4 + 1));
    std::copy(second.begin(), second.end(), expected.begin() + 2088 * 512);
    EXPECT_EQ(board.m_storage, expected);
}

TEST_F(SparseWrite, ErasesInRunsOf32768Sectors)
{
    FakeBoard board;
    ASSERT_TRUE(run(board, 100, SparseImage(4096, 10000).bytes()));
    EXPECT_EQ(calls_of(board, "erase"),
              (std::vector<std::pair<DWORD, DWORD>>{{100, 32768}, {32868, 32768}, {65636, 14464}}));
    EXPECT_EQ(board.calls.size(), 3u);
    EXPECT_EQ(console, "");  // no chunks, no progress line
}

TEST_F(SparseWrite, EdgeImagesThatSucceed)
{
    {
        SCOPED_TRACE("raw chunk without data");
        FakeBoard board(64);
        ASSERT_TRUE(run(board, 0, SparseImage(4096, 1).raw({}).bytes()));
        EXPECT_EQ(board.count("write"), 0);
        EXPECT_EQ(console, "");
    }
    {
        SCOPED_TRACE("chunks cover less than the image");
        FakeBoard board(64);
        ASSERT_TRUE(run(board, 0, SparseImage(4096, 4).raw(pattern(4096, 5)).bytes()));
        EXPECT_EQ(console, progress({25}));
        EXPECT_EQ(calls_of(board, "erase"), (std::vector<std::pair<DWORD, DWORD>>{{0, 32}}));
    }
    {
        SCOPED_TRACE("image under 1 KiB");
        FakeBoard board(64);
        ASSERT_TRUE(run(board, 0, SparseImage(512, 1).dontCare(0).raw(pattern(512, 9)).bytes()));
        EXPECT_EQ(console, progress({0, 100}));
    }
    {
        // After the first line the percentage counts whole KiB: 0 KiB of 2 KiB, not 512 of 2048.
        SCOPED_TRACE("2 KiB image, later lines in whole KiB");
        FakeBoard board(64);
        ASSERT_TRUE(run(board, 0, SparseImage(512, 4).dontCare(0).raw(pattern(512, 4)).bytes()));
        EXPECT_EQ(console, progress({0, 0}));
    }
    {
        SCOPED_TRACE("truncated checksum chunk at the end");
        FakeBoard board(64);
        ASSERT_TRUE(run(board, 0, SparseImage(4096, 1).raw(pattern(4096, 2)).crc(0, 2).bytes()));
        EXPECT_EQ(log.lines().back().rfind("Error:EatSparseData failed,err=", 0), 0u);
    }
}

TEST_F(SparseWrite, FailuresPrintOrLogTheirLines)
{
    const Bytes image = SparseImage(4096, 64).raw(pattern(4 * 65536, 3)).bytes();
    {
        SCOPED_TRACE("write refused");
        FakeBoard board(1024);
        board.failOp = "write";
        board.failAt = 1;
        EXPECT_FALSE(run(board, 0, image));
        EXPECT_EQ(console, progress({25}));
        EXPECT_EQ(log.lines().back(), "ERROR:write_sparse_lba-->ZQU_WriteLBA failed,Written(65536),RetCode(-8)");
    }
    {
        SCOPED_TRACE("erase refused");
        FakeBoard board(1024);
        board.failOp = "erase";
        EXPECT_FALSE(run(board, 0, image));
        EXPECT_EQ(console, "write_sparse_lba failed, erase partition error\r\n");
        EXPECT_EQ(log.lines().back(), "ERROR:erase_partition failed,err=-8");
        EXPECT_EQ(board.count("write"), 0);
    }
    {
        SCOPED_TRACE("header short");
        FakeBoard board(1024);
        Bytes shortHeader = image;
        shortHeader.resize(20);
        EXPECT_FALSE(run(board, 0, shortHeader));
        EXPECT_EQ(console, "");
        EXPECT_EQ(log.lines().back().rfind("ERROR:write_sparse_lba-->read sparse header failed,file=" +
                                               dir.file("sparse.img") + ",err=",
                                           0),
                  0u);
        EXPECT_TRUE(board.calls.empty());
    }
    {
        SCOPED_TRACE("missing file");
        FakeBoard board;
        EXPECT_FALSE(runFile(board, 0, dir.file("none.img")));
        EXPECT_EQ(console, "write_sparse_lba failed, err=2, can't open file: " + dir.file("none.img") + "\r\n");
    }
    {
        SCOPED_TRACE("transport not opened");
        FakeBoard board;
        BoardInstaller installer(board, false);
        CapturedStdout out;
        std::string path = dir.write("sparse.img", image);
        EXPECT_FALSE(write_sparse_lba(dev, 0, path.data()));
        EXPECT_EQ(out.text(), "Write LBA quit, creating comm object failed!\r\n");
        EXPECT_TRUE(board.calls.empty());
    }
}

TEST_F(SparseWrite, MalformedImagesFailWithoutTouchingSectorsOutsideTheImage)
{
    const std::string invalid = "write_sparse_lba failed, invalid sparse image\r\n";
    struct Case {
        const char* name;
        UINT begin;
        Bytes image;
        ULONGLONG imageSectors;  // the image's own range from begin
        std::string console;
        std::string logPrefix;
    };
    const std::vector<Case> cases = {
        {"block size 0", 0, SparseImage(0, 10).raw(pattern(512, 1)).bytes(), 0, invalid,
         "ERROR:write_sparse_lba-->invalid block size,blk_sz=0"},
        {"block size not whole sectors", 0, SparseImage(1000, 2).raw(pattern(1000, 1)).raw(pattern(1000, 2)).bytes(), 0,
         invalid, "ERROR:write_sparse_lba-->invalid block size,blk_sz=1000"},
        {"huge block size beyond the sector range", 0, SparseImage(0x80000000, 0x10000).fill(1, {1, 2, 3, 4}).bytes(), 0,
         invalid, "ERROR:write_sparse_lba-->image beyond sector 0xFFFFFFFF,begin=0x0,sectors=274877906944"},
        {"image end beyond the last sector", 0xFFFFFF00, SparseImage(4096, 100).raw(pattern(4096, 1)).bytes(), 0,
         invalid, "ERROR:write_sparse_lba-->image beyond sector 0xFFFFFFFF,begin=0xffffff00,sectors=800"},
        {"raw chunk total_sz below 12", 10, SparseImage(4096, 4).raw({}, 8).bytes(), 32, invalid,
         "ERROR:write_sparse_lba-->raw chunk too small,chunk=0,total_sz=8"},
        {"raw chunk past the image", 10, SparseImage(4096, 1).raw(pattern(4097, 1)).bytes(), 8, invalid,
         "ERROR:write_sparse_lba-->chunk beyond image,chunk=0,type=0xcac1"},
        {"fill chunk past total_blks", 10,
         SparseImage(4096, 4).raw(pattern(8192, 1)).fill(3, {9, 9, 9, 9}).bytes(), 32,
         progress({50}) + invalid, "ERROR:write_sparse_lba-->chunk beyond image,chunk=1,type=0xcac2"},
        {"don't-care chunk past total_blks", 10, SparseImage(4096, 4).dontCare(5).raw(pattern(512, 1)).bytes(), 32,
         invalid, "ERROR:write_sparse_lba-->chunk beyond image,chunk=0,type=0xcac3"},
        {"fill chunk of 4 GiB", 0, SparseImage(0x80000000, 4).fill(2, {1, 2, 3, 4}).bytes(), 0x1000000, invalid,
         "ERROR:write_sparse_lba-->chunk beyond image,chunk=0,type=0xcac2,length=4294967296"},
        {"don't-care chunk of 4 GiB then data", 0,
         SparseImage(4096, 0x200000).dontCare(0x100000).raw(pattern(4096, 1)).bytes(), 0x1000000, invalid,
         "ERROR:write_sparse_lba-->chunk beyond image,chunk=0,type=0xcac3,length=4294967296"},
        {"truncated raw chunk", 10, [] {
             Bytes b = SparseImage(4096, 4).raw(pattern(8192, 1)).bytes();
             b.resize(b.size() - 100);
             return b;
         }(),
         32, "", "Error:EatSparseData failed,err="},
        {"more chunks than the file holds", 10, SparseImage(4096, 4).raw(pattern(4096, 1)).chunkCount(5).bytes(), 32,
         progress({25}), "Error:EatSparseChunk failed,err="},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeBoard board;
        EXPECT_FALSE(run(board, tc.begin, tc.image));
        EXPECT_EQ(console, tc.console);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().rfind(tc.logPrefix, 0), 0u) << log.lines().back();
        for (const auto& c : board.calls) {
            EXPECT_GE(c.pos, tc.begin) << c.op;
            EXPECT_LE(static_cast<ULONGLONG>(c.pos) + c.count, tc.begin + tc.imageSectors) << c.op;
        }
        if (tc.imageSectors == 0) {
            EXPECT_TRUE(board.calls.empty());
        }
    }
}

TEST(SparseDetection, OnlyFilesStartingWithTheMagicAreSparse)
{
    TempDir dir;
    CapturedLog log;
    Bytes header = SparseImage(4096, 1).bytes();
    Bytes other = header;
    other[0] = 0x3B;
    Bytes shortOne = header;
    shortOne.resize(27);
    std::string sparse = dir.write("a.img", header), raw = dir.write("b.img", other),
                tiny = dir.write("c.img", shortOne), missing = dir.file("none.img");
    EXPECT_TRUE(is_sparse_image(sparse.data()));
    EXPECT_FALSE(is_sparse_image(raw.data()));
    EXPECT_FALSE(is_sparse_image(tiny.data()));
    EXPECT_FALSE(is_sparse_image(missing.data()));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("is_sparse_image failed, err=", 0), 0u);
    EXPECT_NE(lines[0].find(", read=27, total=28\r\n"), std::string::npos);
    EXPECT_EQ(lines[1], "is_sparse_image failed, err=2, can't open file: " + missing + "\r\n");
}
