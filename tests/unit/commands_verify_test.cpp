// VL against an in-process board: the last partial sector, failures of the board and of the file,
// sparse images refused before any read, and chunk types that are not compared.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/PartitionCommands.h"
#include "commands_test_support.h"

namespace {

using namespace zqtest;
using Bytes = std::vector<BYTE>;

void le(Bytes& out, ULONGLONG v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

Bytes sparse_header(DWORD blkSz, DWORD totalBlks, DWORD chunks)
{
    Bytes h;
    le(h, 0xED26FF3A, 4);
    le(h, 1, 2);
    le(h, 0, 2);
    le(h, 28, 2);
    le(h, 12, 2);
    le(h, blkSz, 4);
    le(h, totalBlks, 4);
    le(h, chunks, 4);
    le(h, 0, 4);
    return h;
}

void chunk(Bytes& image, USHORT type, DWORD chunkSz, DWORD totalSz)
{
    le(image, type, 2);
    le(image, 0, 2);
    le(image, chunkSz, 4);
    le(image, totalSz, 4);
}

class VerifyCommand : public ::testing::Test {
protected:
    VerifyCommand()
    {
        for (std::size_t i = 0; i < board.m_storage.size(); ++i)
            board.m_storage[i] = static_cast<BYTE>(i * 31 + i / 509);
    }

    bool run(UINT begin, const std::string& path)
    {
        BoardInstaller installer(board);
        CapturedStdout out;
        std::string p = path;
        const bool ok = verify_lba(dev, begin, p.data());
        console = out.text();
        return ok;
    }
    Bytes sectors(ULONGLONG first, ULONGLONG bytes) const
    {
        return Bytes(board.m_storage.begin() + static_cast<long>(first * 512),
                     board.m_storage.begin() + static_cast<long>(first * 512 + bytes));
    }
    std::vector<std::pair<DWORD, DWORD>> reads() const
    {
        std::vector<std::pair<DWORD, DWORD>> r;
        for (const auto& c : board.calls) {
            EXPECT_EQ(c.op, "read");
            r.emplace_back(c.pos, c.count);
        }
        return r;
    }

    TempDir dir;
    CapturedLog log;
    FakeBoard board{1024};
    STRUCT_ZQDEVICE_DESC dev = loader_device();
    std::string console;
};

}  // namespace

TEST_F(VerifyCommand, TheLastPartialSectorMustHoldZerosAfterTheFile)
{
    // 700 bytes from sector 9: the board's sector 10 holds the file's last 188 bytes, then zeros.
    const Bytes file = sectors(9, 700);
    const std::string path = dir.write("f.bin", file);
    std::fill(board.m_storage.begin() + 9 * 512 + 700, board.m_storage.begin() + 11 * 512, 0);
    EXPECT_TRUE(run(9, path));
    EXPECT_EQ(console, "Verify LBA with file (100%)\r\nVerify LBA ok.\r\n");
    EXPECT_EQ(reads(), (std::vector<std::pair<DWORD, DWORD>>{{9, 2}}));

    // A non-zero byte in the padding of the last sector differs from what WL would have written.
    board.calls.clear();
    board.m_storage[11 * 512 - 1] = 0x5A;
    EXPECT_FALSE(run(9, path));
    EXPECT_EQ(console, "Verify LBA failed, sector 10 (0xa) differs from the file\r\n");
}

TEST_F(VerifyCommand, FailuresOfTheBoardAndTheFileEndTheCommand)
{
    const std::string path = dir.write("f.bin", sectors(0, 300 * 512));
    board.failOp = "read";
    board.failAt = 1;
    EXPECT_FALSE(run(0, path));
    EXPECT_EQ(console, "Verify LBA with file (42%)\r\nRead LBA failed!\r\n");
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR:verify_lba-->ZQU_ReadLBA failed,Read(65536),RetCode(-8)"),
              lines.end());
    board.failOp.clear();

    board.calls.clear();
    EXPECT_FALSE(run(0, dir.file("missing.bin")));
    EXPECT_EQ(console, "verify_lba failed, err=2, can't open file: " + dir.file("missing.bin") + "\r\n");
    EXPECT_FALSE(run(0, dir.path()));
    EXPECT_EQ(console, "verify_lba failed, err=21, can't open file: " + dir.path() + "\r\n");
    EXPECT_TRUE(board.calls.empty());

    // A file that would run past sector 0xFFFFFFFF is refused before any read.
    EXPECT_FALSE(run(0xFFFFFFFF, path));
    EXPECT_EQ(console, "Verify LBA failed!\r\n");
    EXPECT_TRUE(board.calls.empty());

    expect_stops_when_transport_fails(
        [&] {
            std::string p = path;
            return verify_lba(dev, 0, p.data());
        },
        "Read LBA quit, creating comm object failed!\r\n");
    expect_refuses_mass_storage([&](STRUCT_ZQDEVICE_DESC& d) {
        std::string p = path;
        return verify_lba(d, 0, p.data());
    });
}

TEST_F(VerifyCommand, SparseImagesAreCheckedWholeFirstAndCrcAndUnknownChunksAreNotCompared)
{
    // raw 1 block of 1024, CRC32, a bare chunk of an unknown type, fill 2 blocks, don't care 1 block.
    Bytes image = sparse_header(1024, 4, 5);
    chunk(image, 0xCAC1, 1, 12 + 1024);
    const Bytes raw = sectors(20, 1024);
    image.insert(image.end(), raw.begin(), raw.end());
    chunk(image, 0xCAC4, 0, 16);
    le(image, 0xDEADBEEF, 4);  // a wrong checksum: ignored as WL ignores it
    chunk(image, 0xCAC5, 0, 12);
    chunk(image, 0xCAC2, 2, 16);
    le(image, 0x44332211, 4);
    chunk(image, 0xCAC3, 1, 12);
    for (int i = 0; i < 2048; ++i)
        board.m_storage[22 * 512 + i] = static_cast<BYTE>(0x11 + 0x11 * (i % 4));
    const std::string good = dir.write("good.simg", image);
    EXPECT_TRUE(run(20, good)) << console;
    EXPECT_EQ(console, "Verify LBA with file (25%)\r\nVerify LBA with file (75%)\r\nVerify LBA with file (100%)\r\n"
                       "Verify LBA ok.\r\n");
    EXPECT_EQ(reads(), (std::vector<std::pair<DWORD, DWORD>>{{20, 2}, {22, 4}}));

    // The same image with its last chunk running past total_blks: refused before any read.
    Bytes bad = image;
    bad[16] = 3;  // total_blks
    board.calls.clear();
    EXPECT_FALSE(run(20, dir.write("bad.simg", bad)));
    EXPECT_EQ(console, "verify_lba failed, invalid sparse image\r\n");
    EXPECT_TRUE(board.calls.empty());
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("ERROR:verify_lba-->invalid sparse image,chunk=4,", 0) == 0;
    }));
}
