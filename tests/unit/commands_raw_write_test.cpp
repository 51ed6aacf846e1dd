// WL of raw files against an in-process board: placement, padding, progress lines, failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/Progress.h"
#include "commands_test_support.h"

namespace {

using namespace zqtest;
using Bytes = std::vector<BYTE>;

// i * 31 alone repeats every 256 bytes and would make all sectors alike. Adding i / 512 shifts
// each sector by one, so byte 0 is 1 and byte 512 is 2, and swapped neighbours are noticed. The
// pattern starts over after 256 sectors.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(i * 31 + i / 512 + 1);
    return b;
}

// Builds the expected console text, one line for each percentage in order; an empty list gives an
// empty string.
std::string progress(std::initializer_list<int> percents)
{
    std::string out;
    for (int p : percents)
        out += "Write LBA from file (" + std::to_string(p) + "%)\r\n";
    return out;
}

// The board and the log last for the whole test, so calls and stored bytes pile up over several
// runs. Tests that count calls from a later run clear them first.
class RawWrite : public ::testing::Test {
protected:
    TempDir dir;
    CapturedLog log;
    FakeBoard board{4096};
    STRUCT_ZQDEVICE_DESC dev = loader_device();

    bool run(UINT begin, const std::string& path)
    {
        BoardInstaller installer(board);
        CapturedStdout out;
        // write_lba takes a mutable char pointer, which the const path can't supply, so it gets a
        // local copy.
        std::string p = path;
        const bool ok = write_lba(dev, begin, p.data());
        console = out.text();
        return ok;
    }
    // Copies the half-open range from first to first + count out of the board's storage. There is
    // no bounds check, so callers must stay within what the board holds.
    Bytes sectors(ULONGLONG first, ULONGLONG count) const
    {
        return Bytes(board.m_storage.begin() + static_cast<long>(first * 512),
                     board.m_storage.begin() + static_cast<long>((first + count) * 512));
    }
    std::string console;
};

}  // namespace

TEST_F(RawWrite, FilesArePaddedToSectorsAndWrittenInPiecesOf128Sectors)
{
    struct Case {
        std::size_t size;
        UINT begin;
        std::vector<std::pair<DWORD, DWORD>> writes;  // (sector, count)
        std::string lines;
    };
    // 65537 bytes need 129 sectors: 128 at sector 100 and the last one at 228. Both of its lines
    // say 100 because progress is counted in whole KiB there, 64 of 64. In the 1 MiB row each
    // piece adds 6.25 percent, cut down to a whole number.
    const std::vector<Case> cases = {
        {700, 16, {{16, 2}}, progress({100})},
        {65536, 0, {{0, 128}}, progress({100})},
        {65537, 100, {{100, 128}, {228, 1}}, progress({100, 100})},
        {1048576, 20,
         {{20, 128}, {148, 128}, {276, 128}, {404, 128}, {532, 128}, {660, 128}, {788, 128}, {916, 128},
          {1044, 128}, {1172, 128}, {1300, 128}, {1428, 128}, {1556, 128}, {1684, 128}, {1812, 128}, {1940, 128}},
         progress({6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100})},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.size);
        board.calls.clear();
        // A filler other than zero tells the zero padding of the last sector apart from sectors
        // that were left untouched.
        std::fill(board.m_storage.begin(), board.m_storage.end(), 0xEE);
        const Bytes content = pattern(tc.size);
        ASSERT_TRUE(run(tc.begin, dir.write("raw.img", content)));
        EXPECT_EQ(console, tc.lines);
        std::vector<std::pair<DWORD, DWORD>> writes;
        for (const auto& c : board.calls) {
            EXPECT_EQ(c.op, "write");
            EXPECT_EQ(c.subCode, 0);
            writes.emplace_back(c.pos, c.count);
        }
        EXPECT_EQ(writes, tc.writes);
        // Rounds up to whole sectors: 700 bytes give (700 + 511) / 512 = 2, so the expected
        // content grows to 1024 bytes with 324 zeros at its end.
        const ULONGLONG covered = (tc.size + 511) / 512;
        Bytes expected = content;
        expected.resize(covered * 512, 0);
        EXPECT_EQ(sectors(tc.begin, covered), expected);
        EXPECT_EQ(sectors(tc.begin + covered, 1), Bytes(512, 0xEE));  // nothing beyond the file
    }
}

// With nothing to write, not even a 100% line is printed.
TEST_F(RawWrite, EmptyFileSucceedsWithoutOutputOrCommand)
{
    EXPECT_TRUE(run(0, dir.write("empty.img", {})));
    EXPECT_EQ(console, "");
    EXPECT_TRUE(board.calls.empty());
}

TEST_F(RawWrite, FailuresPrintTheirLinesAndReturnFalse)
{
    {
        SCOPED_TRACE("missing file");
        EXPECT_FALSE(run(0, dir.file("missing.img")));
        EXPECT_EQ(console, "Write LBA failed, err=2, can't open file: " + dir.file("missing.img") + "\r\n");
        EXPECT_TRUE(board.calls.empty());
    }
    {
        SCOPED_TRACE("second write refused");
        board.failOp = "write";
        // Counted from zero, so the first write passes and the second is refused. The refused call
        // is recorded too, hence the count of 2, while the one progress line is for the finished
        // piece: 65536 of 200000 bytes, 32 percent.
        board.failAt = 1;
        EXPECT_FALSE(run(0, dir.write("raw.img", pattern(200000))));
        EXPECT_EQ(console, progress({32}) + "Write LBA failed!\r\n");
        EXPECT_EQ(board.count("write"), 2);
        EXPECT_EQ(log.lines().back(), "Error: ZQU_WriteLBA failed, err=-8");
    }
    std::string path = dir.write("raw.img", pattern(10));
    {
        SCOPED_TRACE("transport not opened");
        expect_stops_when_transport_fails([&] { return write_lba(dev, 0, path.data()); },
                                          "Write LBA quit, creating comm object failed!\r\n");
    }
    {
        SCOPED_TRACE("mass-storage device");
        expect_refuses_mass_storage([&](STRUCT_ZQDEVICE_DESC& msc) { return write_lba(msc, 0, path.data()); });
    }
}

TEST_F(RawWrite, RefusesSectorsPastTheLast32BitSectorBeforeWriting)
{
    // 0xFFFFFFFF can take one sector; a second one would wrap round to sector 0.
    EXPECT_FALSE(run(0xFFFFFFFF, dir.write("two.img", pattern(513))));
    EXPECT_EQ(console, "Write LBA failed!\r\n");
    EXPECT_TRUE(board.calls.empty());
    EXPECT_EQ(log.lines().back(), "Error: write_lba-->sectors beyond 0xFFFFFFFF,begin=0xffffffff,size=513");

    EXPECT_FALSE(run(0xFFFFFF81, dir.write("big.img", pattern(65536))));  // 128 sectors from ...81 end at 2^32 + 1
    EXPECT_TRUE(board.calls.empty());

    board.calls.clear();
    // One sector at 0xFFFFFFFF ends exactly at 2^32, the highest end allowed, so the bound must
    // not reject it.
    EXPECT_TRUE(run(0xFFFFFFFF, dir.write("one.img", pattern(512))));
    ASSERT_EQ(board.calls.size(), 1u);
    EXPECT_EQ(board.calls[0].pos, 0xFFFFFFFFu);
}

TEST_F(RawWrite, FileThatShrinksWhileWrittenEndsWithFailure)
{
    // The file is cut to 100 bytes past the first piece while that piece is written; in the second
    // row it grows back to its size before anything more is read. Either way the short read fails
    // the command: nothing is padded with zeros and nothing lands shifted.
    for (const bool growsBack : {false, true}) {
        SCOPED_TRACE(growsBack ? "shrinks and grows back" : "shrinks");
        const Bytes content = pattern(3 * 65536);
        const std::string path = dir.write("shrink.img", content);
        int writes = 0;
        board.calls.clear();
        // The callback refers to this round's path, content and counter, so it is set anew in each
        // round.
        board.onWrite = [&] {
            if (++writes == 1 && truncate(path.c_str(), 65536 + 100) != 0)
                ADD_FAILURE() << "truncate failed";
            if (writes == 2 && growsBack)
                dir.write("shrink.img", content);
        };
        EXPECT_FALSE(run(0, path));
        EXPECT_EQ(console, progress({33}) + "Write LBA failed!\r\n");
        EXPECT_EQ(board.count("write"), 1);
        // The position is the start of the piece that came up short, where 100 bytes were left of
        // 65536. The size is the one taken before writing began, 3 * 65536, and not the shrunken
        // length.
        EXPECT_EQ(log.lines().back(), "Error: write_lba-->read file failed,pos=65536,size=196608");
    }
}

TEST(WriteProgress, PercentagesNeverDivideByZero)
{
    struct Case {
        ULONGLONG written, total;
        bool first;
        long long expected;
    };
    // Larger amounts are compared in whole KiB: 2047 of 4096 counts as 1 of 4, so 25, and 1023 of
    // 2048 as 0 of 2. The first piece may fall back on bytes, which turns 1023 of 4096 into 24. A
    // total below 1 KiB would be 0 KiB as a divisor, so 300 of 600 is worked out in bytes as well,
    // and a total of zero counts as done.
    const std::vector<Case> cases = {
        {700, 700, true, 100},  {300, 600, false, 50},  {0, 0, false, 100},     {0, 0, true, 100},
        {1023, 4096, true, 24}, {1024, 4096, true, 25}, {2047, 4096, false, 25}, {1023, 2048, false, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.written << "/" << tc.total << (tc.first ? " first" : ""));
        EXPECT_EQ(write_progress_percent(tc.written, tc.total, tc.first), tc.expected);
    }
}
