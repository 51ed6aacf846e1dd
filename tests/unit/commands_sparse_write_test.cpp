// WL of Android sparse images against an in-process board: expansion, erase runs, progress,
// failures, and malformed images that must never reach sectors outside the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "stream/SparseImage.h"
#include "commands_test_support.h"

namespace {

using namespace zqtest;
using Bytes = std::vector<BYTE>;

// Low byte first, as the sparse format stores its fields: 0xCAC1 becomes C1 CA.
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

// Builds sparse images chunk by chunk, including ones no regular tool would make. A chunk's
// total_sz defaults to the chunk header plus the body given; header sizes above 28 and 12 are
// padded with bytes a reader must skip.
class SparseImage {
public:
    SparseImage(DWORD blkSz, DWORD totalBlks) : m_blkSz(blkSz), m_totalBlks(totalBlks) {}

    // chunk_sz is the number of whole blocks, rounded down. With 4096-byte blocks, 4097 bytes give
    // chunk_sz 1 but a total_sz of 4109, a mismatch the malformed cases use. For block size 0 the
    // divisor becomes 1, so such an image can still be built.
    SparseImage& raw(const Bytes& data, std::optional<DWORD> totalSz = {})
    {
        return any(CHUNK_TYPE_RAW, static_cast<DWORD>(data.size() / (m_blkSz ? m_blkSz : 1)), data, totalSz);
    }
    // The body is the 4-byte value however many blocks it covers, so total_sz is 16 with a 12-byte
    // header.
    SparseImage& fill(DWORD blocks, std::array<BYTE, 4> value)
    {
        return any(CHUNK_TYPE_FILL, blocks, Bytes(value.begin(), value.end()));
    }
    SparseImage& dontCare(DWORD blocks) { return any(CHUNK_TYPE_DONT_CARE, blocks, {}); }
    // Passing fewer than 4 bytes cuts the body short while total_sz stays complete. More than 4 is
    // not allowed, because the shift would reach the width of the value.
    SparseImage& crc(DWORD value, std::size_t bytes = 4)
    {
        Bytes body;
        for (std::size_t i = 0; i < bytes; ++i)
            body.push_back(static_cast<BYTE>(value >> (8 * i)));
        any(CHUNK_TYPE_CRC32, 0, body);
        m_chunks.back().announced = 4;  // a cut checksum still announces 4 bytes
        return *this;
    }
    // A chunk of any type with any fields.
    SparseImage& any(USHORT type, DWORD chunkSz, const Bytes& body, std::optional<DWORD> totalSz = {})
    {
        // An empty totalSz is worked out later in bytes(), so headerSizes may be called before or
        // after the chunks are added.
        m_chunks.push_back({type, chunkSz, totalSz, body, body.size()});
        return *this;
    }
    // Lets the file header announce a different number of chunks than the image holds.
    SparseImage& chunkCount(DWORD n)
    {
        m_countOverride = n;
        return *this;
    }
    // Sizes below 28 and 12 change only the announced fields; bytes() still writes the full 28 and
    // 12 bytes.
    SparseImage& headerSizes(USHORT fileHdrSz, USHORT chunkHdrSz)
    {
        m_fileHdrSz = fileHdrSz;
        m_chunkHdrSz = chunkHdrSz;
        return *this;
    }
    // Lays out the file header, then each chunk header followed by its body. Nothing is checked
    // for consistency, so contradictory fields reach the command as given.
    Bytes bytes() const
    {
        Bytes b;
        put32(b, SPARSE_HEADER_MAGIC);
        put16(b, 1);
        put16(b, 0);
        put16(b, m_fileHdrSz);
        put16(b, m_chunkHdrSz);
        put32(b, m_blkSz);
        put32(b, m_totalBlks);
        put32(b, m_countOverride.value_or(static_cast<DWORD>(m_chunks.size())));
        put32(b, 0);
        // The fields above take 28 bytes, and max keeps a smaller announced size from cutting
        // them. The filler is not zero, so a reader that ignored file_hdr_sz would find a wrong
        // chunk type.
        b.resize(std::max<std::size_t>(b.size(), m_fileHdrSz), 0xA5);
        for (const Chunk& c : m_chunks) {
            put16(b, c.type);
            put16(b, 0);
            put32(b, c.chunkSz);
            // With a 20-byte header, a 4096-byte body announces 4116. An explicit total_sz is
            // written unchanged, even when it is below the header size.
            put32(b, c.totalSz.value_or(static_cast<DWORD>(std::max<USHORT>(m_chunkHdrSz, 12) + c.announced)));
            for (int i = 12; i < m_chunkHdrSz; ++i)
                b.push_back(0x5A);
            b.insert(b.end(), c.body.begin(), c.body.end());
        }
        return b;
    }

private:
    struct Chunk {
        USHORT type;
        DWORD chunkSz;
        std::optional<DWORD> totalSz;
        Bytes body;
        std::size_t announced;  // body bytes counted in the default total_sz
    };
    DWORD m_blkSz, m_totalBlks;
    USHORT m_fileHdrSz = 28, m_chunkHdrSz = 12;
    std::vector<Chunk> m_chunks;
    std::optional<DWORD> m_countOverride;
};

// i * 13 repeats every 256 bytes; the i / 251 term shifts it along the buffer, so data from a
// wrong offset tends to differ. The seed tells buffers apart.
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

// The board is passed to each run instead of being a member, since the tests need different
// storage sizes and failures and inspect it afterwards.
class SparseWrite : public ::testing::Test {
protected:
    TempDir dir;
    CapturedLog log;
    STRUCT_ZQDEVICE_DESC dev = loader_device();
    std::string console;

    // Each run overwrites the same sparse.img. The short-header check expects that name in the
    // log.
    bool run(FakeBoard& board, UINT begin, const Bytes& image)
    {
        return runFile(board, begin, dir.write("sparse.img", image));
    }
    // Takes the path by value because the command wants a writable buffer. Called directly, it
    // allows a path with no file behind it.
    bool runFile(FakeBoard& board, UINT begin, std::string path)
    {
        BoardInstaller installer(board);
        CapturedStdout out;
        const bool ok = write_sparse_lba(dev, begin, path.data());
        console = out.text();
        return ok;
    }
};

// Keeps the order within one operation only. Order between operations has to be read from
// board.calls.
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
    // A block is 8 sectors, so 300 blocks from sector 8 cover sectors 8 to 2407. Sectors outside
    // keep 0xEE, which exposes an erase or write that goes too far.
    Bytes expected(2500 * 512, 0xEE);
    std::fill(expected.begin() + 8 * 512, expected.begin() + 2408 * 512, 0);
    std::copy(first.begin(), first.end(), expected.begin() + 8 * 512);
    // The two fill blocks follow the two raw ones, at sector 8 + 16 = 24, and repeat the 4-byte
    // value over 8192 bytes.
    for (std::size_t i = 0; i < 8192; ++i)
        expected[24 * 512 + i] = static_cast<BYTE>(0x11 * (i % 4 + 1));
    // 5 blocks of 8 sectors plus 2048 skipped sectors would be too far: the skipped run starts at
    // 40, after 4 blocks, and ends at 40 + 2048 = 2088.
    std::copy(second.begin(), second.end(), expected.begin() + 2088 * 512);

    // Larger file and chunk headers carry bytes the writer skips.
    for (const auto& [fileHdrSz, chunkHdrSz] : {std::pair<USHORT, USHORT>{28, 12}, {40, 20}}) {
        SCOPED_TRACE(testing::Message() << "file_hdr_sz " << fileHdrSz << ", chunk_hdr_sz " << chunkHdrSz);
        const Bytes image = SparseImage(4096, 300)
                                .headerSizes(fileHdrSz, chunkHdrSz)
                                .raw(first)
                                .fill(2, {0x11, 0x22, 0x33, 0x44})
                                .crc(0xDEADBEEF)  // wrong checksum: not looked at
                                .dontCare(256)
                                .raw(second)
                                .any(0xCAFF, 0, {})  // a header-only chunk of another type is passed over
                                .dontCare(39)
                                .bytes();
        FakeBoard board(2500);
        ASSERT_TRUE(run(board, 8, image));
        // Covered blocks out of 300 are 2, 4, 260, 261 and 300, rounded down to these percentages.
        // The checksum and the unknown chunk cover no blocks and add no line.
        EXPECT_EQ(console, progress({0, 1, 86, 87, 100}));
        EXPECT_EQ(calls_of(board, "erase"), (std::vector<std::pair<DWORD, DWORD>>{{8, 2400}}));
        EXPECT_EQ(calls_of(board, "write"),
                  (std::vector<std::pair<DWORD, DWORD>>{{8, 16}, {24, 16}, {2088, 8}}));
        // An erase after the writes would wipe the data just written.
        EXPECT_EQ(board.calls.front().op, "erase");
        EXPECT_EQ(board.m_storage, expected);
    }
}

TEST_F(SparseWrite, ChunksOf4GiBAndMoreLandAtTheirPlace)
{
    // The board keeps no storage here: only where each call lands is looked at.
    {
        SCOPED_TRACE("don't care of exactly 4 GiB between data, as img2simg writes it");
        // 0x100000 blocks of 4096 bytes are exactly 2^32 bytes, which a 32-bit byte count would
        // turn into 0, putting the second raw block at sector 0x108. The fill of 0 blocks adds
        // neither a write nor a progress line.
        const Bytes image = SparseImage(4096, 0x100002)
                                .raw(pattern(4096, 1))
                                .fill(0, {0, 0, 0, 0})
                                .dontCare(0x100000)
                                .raw(pattern(4096, 2))
                                .bytes();
        FakeBoard board;
        ASSERT_TRUE(run(board, 0x100, image));
        const auto erases = calls_of(board, "erase");
        // 0x100002 blocks are 0x800010 sectors, which is 256 full runs and a last one of 16. The
        // count is asserted first because back() needs an element.
        ASSERT_EQ(erases.size(), 257u);  // 0x800010 sectors in runs of 32768
        EXPECT_EQ(erases.back(), (std::pair<DWORD, DWORD>{0x100 + 256 * 32768, 16}));
        EXPECT_EQ(calls_of(board, "write"),
                  (std::vector<std::pair<DWORD, DWORD>>{{0x100, 8}, {0x100 + 8 + 0x800000, 8}}));
        EXPECT_EQ(console, progress({0, 99, 100}));
    }
    {
        SCOPED_TRACE("fill of 4 GiB and one block");
        const Bytes image =
            SparseImage(4096, 0x100002).fill(0x100001, {1, 2, 3, 4}).raw(pattern(4096, 3)).bytes();
        FakeBoard board;
        ASSERT_TRUE(run(board, 0x100, image));
        const auto writes = calls_of(board, "write");
        // The fill covers 0x800008 sectors: 65536 writes of 128 and one of 8. The raw block adds
        // the last write. In 32 bits the fill would shrink to a single block.
        ASSERT_EQ(writes.size(), 65538u);
        for (std::size_t i = 0; i < 65536; ++i)
            ASSERT_EQ(writes[i], (std::pair<DWORD, DWORD>{static_cast<DWORD>(0x100 + 128 * i), 128})) << i;
        EXPECT_EQ(writes[65536], (std::pair<DWORD, DWORD>{0x100 + 0x800000, 8}));
        EXPECT_EQ(writes[65537], (std::pair<DWORD, DWORD>{0x100 + 0x800008, 8}));
    }
}

TEST_F(SparseWrite, ErasesInRunsOf32768Sectors)
{
    FakeBoard board;
    // 10000 blocks are 80000 sectors, so two full runs leave 14464. The erase follows the header's
    // block count, even with no chunks present.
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
        // The chunk covers 0 blocks of an image that announces 1, and the command still succeeds.
        ASSERT_TRUE(run(board, 0, SparseImage(4096, 1).raw({}).bytes()));
        EXPECT_EQ(board.count("write"), 0);
        EXPECT_EQ(console, "");
    }
    {
        SCOPED_TRACE("chunks cover less than the image");
        FakeBoard board(64);
        // The erase spans the 4 announced blocks, 32 sectors, though only the first one gets data.
        // The last percentage therefore stays at 25.
        ASSERT_TRUE(run(board, 0, SparseImage(4096, 4).raw(pattern(4096, 5)).bytes()));
        EXPECT_EQ(console, progress({25}));
        EXPECT_EQ(calls_of(board, "erase"), (std::vector<std::pair<DWORD, DWORD>>{{0, 32}}));
    }
    {
        SCOPED_TRACE("image under 1 KiB");
        FakeBoard board(64);
        // 512 bytes are 0 whole KiB, so a percentage taken from KiB would divide by zero; the last
        // line must still read 100. The empty don't-care chunk supplies the first line.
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
}

TEST_F(SparseWrite, FailuresPrintOrLogTheirLines)
{
    // 262144 bytes are the full 64 blocks, written as four pieces of 128 sectors, so each piece is
    // worth 25%.
    const Bytes image = SparseImage(4096, 64).raw(pattern(4 * 65536, 3)).bytes();
    {
        SCOPED_TRACE("write refused");
        FakeBoard board(1024);
        board.failOp = "write";
        // The second write fails, after one piece of 65536 bytes has been written and reported.
        board.failAt = 1;
        EXPECT_FALSE(run(board, 0, image));
        EXPECT_EQ(console, progress({25}));
        EXPECT_EQ(log.lines().back(), "ERROR:write_sparse_lba-->ZQU_WriteLBA failed,Written(65536),RetCode(-8)");
    }
    {
        SCOPED_TRACE("erase refused");
        FakeBoard board(1024);
        // failAt stays 0, so the first erase is refused and no write may follow.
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
        // Cuts inside the 28-byte file header.
        shortHeader.resize(20);
        EXPECT_FALSE(run(board, 0, shortHeader));
        EXPECT_EQ(console, "");
        // rfind with position 0 tests for a prefix. The number after err= is left open.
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
        // The image is valid, so the refusal can only come from the transport.
        std::string path = dir.write("sparse.img", image);
        expect_stops_when_transport_fails([&] { return write_sparse_lba(dev, 0, path.data()); },
                                          "Write LBA quit, creating comm object failed!\r\n");
    }
}

TEST_F(SparseWrite, MalformedImagesAreRefusedBeforeAnythingIsErased)
{
    // Shortens the file without changing its headers, so they announce more than is there.
    const auto cut = [](Bytes b, std::size_t bytes) {
        b.resize(b.size() - bytes);
        return b;
    };
    const Bytes block = pattern(4096, 1);
    struct Case {
        const char* name;
        UINT begin;
        Bytes image;
        std::string log;  // after "ERROR:write_sparse_lba-->invalid sparse image,"
    };
    // Offsets count from the file start: 28 + 12 + 4096 puts chunk 1 at 4136, and with its 8204
    // bytes less the 100 cut the file is 12240 long. The huge image is 2^31 * 2^16 / 512 =
    // 274877906944 sectors. From 0xffffff00 only 256 sectors remain, fewer than the 800 needed.
    const std::vector<Case> cases = {
        {"file header below 28 bytes", 0, SparseImage(4096, 1).headerSizes(20, 12).raw(block).bytes(),
         "chunk=0,file_hdr_sz=20 below 28"},
        {"chunk header below 12 bytes", 0, SparseImage(4096, 1).headerSizes(28, 8).dontCare(1).bytes(),
         "chunk=0,chunk_hdr_sz=8 below 12"},
        {"block size 0", 0, SparseImage(0, 10).raw(pattern(512, 1)).bytes(),
         "chunk=0,blk_sz=0 not a whole number of sectors"},
        {"block size not whole sectors", 0, SparseImage(1000, 2).raw(pattern(1000, 1)).bytes(),
         "chunk=0,blk_sz=1000 not a whole number of sectors"},
        {"image beyond the 32-bit sector range", 0, SparseImage(0x80000000, 0x10000).fill(1, {1, 2, 3, 4}).bytes(),
         "chunk=0,image past sector 0xFFFFFFFF,begin=0x0,sectors=274877906944"},
        {"image end past the last sector", 0xFFFFFF00, SparseImage(4096, 100).raw(block).bytes(),
         "chunk=0,image past sector 0xFFFFFFFF,begin=0xffffff00,sectors=800"},
        {"total_sz below the chunk header", 10, SparseImage(4096, 4).raw({}, 8).bytes(),
         "chunk=0,type=0xcac1,total_sz=8 below chunk_hdr_sz=12"},
        {"raw data not whole blocks", 10, SparseImage(4096, 4).raw(block).raw(pattern(4097, 1)).bytes(),
         "chunk=1,type=0xcac1,chunk_sz=1,total_sz=4109,expected=4108"},
        {"fill body not 4 bytes", 10, SparseImage(4096, 4).any(CHUNK_TYPE_FILL, 1, Bytes(8, 7)).bytes(),
         "chunk=0,type=0xcac2,chunk_sz=1,total_sz=20,expected=16"},
        {"don't care with a body", 10, SparseImage(4096, 4).any(CHUNK_TYPE_DONT_CARE, 1, Bytes(4, 0)).bytes(),
         "chunk=0,type=0xcac3,chunk_sz=1,total_sz=16,expected=12"},
        {"checksum without a body", 10, SparseImage(4096, 4).raw(block).any(CHUNK_TYPE_CRC32, 0, {}).bytes(),
         "chunk=1,type=0xcac4,chunk_sz=0,total_sz=12,expected=16"},
        {"unknown type that covers blocks", 10, SparseImage(4096, 4).raw(block).any(0xCAFF, 1, {}).bytes(),
         "chunk=1,unknown type=0xcaff,chunk_sz=1,total_sz=12"},
        {"unknown type with a body", 10, SparseImage(4096, 4).any(0x1234, 0, Bytes(4, 0)).bytes(),
         "chunk=0,unknown type=0x1234,chunk_sz=0,total_sz=16"},
        {"raw chunk past total_blks", 10, SparseImage(4096, 1).raw(pattern(8192, 1)).bytes(),
         "chunk=0,type=0xcac1,chunk_sz=2 past the image's 1 blocks"},
        {"fill chunk past total_blks after data", 10, SparseImage(4096, 4).raw(pattern(8192, 1)).fill(3, {9, 9, 9, 9}).bytes(),
         "chunk=1,type=0xcac2,chunk_sz=3 past the image's 4 blocks"},
        {"don't-care chunk past total_blks", 10, SparseImage(4096, 4).dontCare(5).raw(block).bytes(),
         "chunk=0,type=0xcac3,chunk_sz=5 past the image's 4 blocks"},
        {"file ends in raw data", 10, cut(SparseImage(4096, 4).raw(block).raw(pattern(8192, 1)).bytes(), 100),
         "chunk=1,file ends in the chunk data,offset=4136,total_sz=8204,file size=12240"},
        {"file ends in a checksum", 10, SparseImage(4096, 1).raw(block).crc(0, 2).bytes(),
         "chunk=1,file ends in the chunk data,offset=4136,total_sz=16,file size=4150"},
        {"more chunks than the file holds", 10, SparseImage(4096, 4).raw(block).chunkCount(5).bytes(),
         "chunk=1,file ends in the chunk header,offset=4136,file size=4136"},
        {"larger chunk header cut", 10, cut(SparseImage(4096, 4).headerSizes(28, 16).dontCare(1).dontCare(1).bytes(), 2),
         "chunk=1,file ends in the chunk header,offset=44,file size=58"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeBoard board;
        EXPECT_FALSE(run(board, tc.begin, tc.image));
        EXPECT_EQ(console, "write_sparse_lba failed, invalid sparse image\r\n");
        // back() on an empty vector is undefined, so the case stops here when nothing was logged.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), "ERROR:write_sparse_lba-->invalid sparse image," + tc.log);
        // Some faults sit in the second chunk or at the end of the file, so the complete chunk
        // list has to be checked before the first erase.
        EXPECT_TRUE(board.calls.empty());
    }
}

TEST(SparseDetection, OnlyFilesStartingWithTheMagicAreSparse)
{
    TempDir dir;
    CapturedLog log;
    Bytes header = SparseImage(4096, 1).bytes();
    Bytes other = header;
    // The magic is stored low byte first, so this changes its lowest byte and leaves the rest of
    // the header valid.
    other[0] = 0x3B;
    Bytes shortOne = header;
    // One byte short of the 28-byte header, though the magic itself is complete.
    shortOne.resize(27);
    std::string sparse = dir.write("a.img", header), raw = dir.write("b.img", other),
                tiny = dir.write("c.img", shortOne), missing = dir.file("none.img");
    EXPECT_TRUE(is_sparse_image(sparse.data()));
    EXPECT_FALSE(is_sparse_image(raw.data()));
    EXPECT_FALSE(is_sparse_image(tiny.data()));
    EXPECT_FALSE(is_sparse_image(missing.data()));
    const auto lines = log.lines();
    // Only the short and the missing file are logged. A full header with another magic is an
    // ordinary answer, not an error.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("is_sparse_image failed, err=", 0), 0u);
    EXPECT_NE(lines[0].find(", read=27, total=28\r\n"), std::string::npos);
    // The message brings its own line ending in addition to the one that closes the record, so it
    // is still there after lines() strips the latter.
    EXPECT_EQ(lines[1], "is_sparse_image failed, err=2, can't open file: " + missing + "\r\n");
}
