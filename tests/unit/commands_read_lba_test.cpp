// RL against an in-process board: pieces, progress lines, and the file that replaces the target
// only when every sector arrived.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands_test_support.h"

// The unit program is linked with --wrap=fsync: every fsync of the library comes here.
namespace {
// Stays in force for the whole process, so a test that sets it puts it back to 0 straight after
// the command, before its checks.
int g_fsyncError = 0;  // when set, fsync fails with this errno
}  // namespace

// With the linker's wrap option this name resolves to the C library's fsync. C linkage keeps both
// names unmangled, or the linker could not match them.
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd)
{
    if (g_fsyncError != 0) {
        errno = g_fsyncError;
        return -1;
    }
    return __real_fsync(fd);
}

namespace {

using namespace zqtest;
using Bytes = std::vector<BYTE>;

std::string progress(std::initializer_list<int> percents)
{
    std::string out;
    for (int p : percents)
        out += "Read LBA to file (" + std::to_string(p) + "%)\r\n";
    return out;
}

// A file that cannot be opened gives an empty vector, so a missing file compares like an empty
// one.
Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Directory iteration has no fixed order, so the names are sorted before a test compares them. Any
// leftover temporary file, hidden ones included, shows up here.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// stat follows links, so for a link this is the mode of its target.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class ReadLbaCommand : public ::testing::Test {
protected:
    ReadLbaCommand()
    {
        // i * 13 repeats every 256 bytes, which alone would make all sectors equal. Adding i / 512
        // makes sector n start with byte n modulo 256, so a read from the wrong sector shows
        // unless it is off by a multiple of 256 sectors.
        for (std::size_t i = 0; i < board.m_storage.size(); ++i)
            board.m_storage[i] = static_cast<BYTE>(i * 13 + i / 512);
        // The mask belongs to the process. Fixing it makes the mode of a new file predictable, and
        // the destructor restores it for later tests.
        oldMask = umask(022);
    }
    ~ReadLbaCommand() override { umask(oldMask); }

    // Runs the command with the board installed and leaves its output in console. The text has to
    // be fetched here because fetching it also ends the capture.
    bool run(UINT begin, UINT len, const std::string& path)
    {
        BoardInstaller installer(board);
        CapturedStdout out;
        std::string p = path;
        const bool ok = read_lba(dev, begin, len, p.data());
        console = out.text();
        return ok;
    }
    // Expected file content. There is no range check, so first + count must stay within the
    // board's 4096 sectors.
    Bytes sectors(ULONGLONG first, ULONGLONG count) const
    {
        return Bytes(board.m_storage.begin() + static_cast<long>(first * 512),
                     board.m_storage.begin() + static_cast<long>((first + count) * 512));
    }

    TempDir dir;
    // Keeps its files in a temporary directory of its own, so they do not appear when a test lists
    // dir.
    CapturedLog log;
    FakeBoard board{4096};
    STRUCT_ZQDEVICE_DESC dev = loader_device();
    std::string console;
    mode_t oldMask = 0;
};

}  // namespace

TEST_F(ReadLbaCommand, ReadsPiecesOf128SectorsIntoANewFile)
{
    struct Case {
        UINT begin, len;
        std::vector<std::pair<DWORD, DWORD>> reads;  // (sector, count)
        std::string lines;
    };
    // The percentages agree with whole KiB: 259 sectors are 129 KiB, and 64/129 and 128/129 give
    // 49 and 99. Counting sectors would give 98 for the second line.
    const std::vector<Case> cases = {
        {7, 1, {{7, 1}}, progress({100})},
        {0, 128, {{0, 128}}, progress({100})},
        {5, 259, {{5, 128}, {133, 128}, {261, 3}}, progress({49, 99, 100})},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.len);
        board.calls.clear();
        const std::string out = dir.file("out.bin");
        // Without this the second case would replace the first one's file, and the mode check
        // would no longer be about a new file.
        std::filesystem::remove(out);
        ASSERT_TRUE(run(tc.begin, tc.len, out));
        EXPECT_EQ(console, tc.lines);
        std::vector<std::pair<DWORD, DWORD>> reads;
        for (const auto& c : board.calls) {
            EXPECT_EQ(c.op, "read");
            EXPECT_EQ(c.subCode, 0);
            reads.emplace_back(c.pos, c.count);
        }
        EXPECT_EQ(reads, tc.reads);
        EXPECT_EQ(read_file(out), sectors(tc.begin, tc.len));
        EXPECT_EQ(mode_of(out), 0644u);  // 0666 less the umask
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
    }
}

TEST_F(ReadLbaCommand, ReplacesAnExistingFileKeepingItsModeAndFollowsLinks)
{
    // Much longer than the 1024 bytes that replace it, so an old tail left in place would fail the
    // comparison.
    const std::string out = dir.write("keep.bin", Bytes(100000, 0x11));
    // A mode that the umask of 022 would not give a new file, so it must have been taken from the
    // old one.
    ASSERT_EQ(chmod(out.c_str(), 0604), 0);
    ASSERT_EQ(symlink("keep.bin", dir.file("link").c_str()), 0);
    ASSERT_TRUE(run(3, 2, dir.file("link")));
    EXPECT_EQ(read_file(out), sectors(3, 2));
    EXPECT_EQ(mode_of(out), 0604u);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link"), ec));

    // A dangling link: its target is created, the link stays.
    ASSERT_EQ(symlink("new.bin", dir.file("dangling").c_str()), 0);
    ASSERT_TRUE(run(0, 1, dir.file("dangling")));
    EXPECT_EQ(read_file(dir.file("new.bin")), sectors(0, 1));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling"), ec));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "keep.bin", "link", "new.bin"}));
}

TEST_F(ReadLbaCommand, AFailedPieceLeavesTheTargetAsItWas)
{
    board.failOp = "read";
    // Counted from 0, so the second read fails. The first 128 of 300 sectors are 64 of 150 KiB,
    // hence the single line of 42%.
    board.failAt = 1;
    const Bytes old(3000, 0x22);
    const std::string out = dir.write("old.bin", old);
    EXPECT_FALSE(run(0, 300, out));
    EXPECT_EQ(console, progress({42}) + "Read LBA failed!\r\n");
    EXPECT_EQ(log.lines().back(), "ERROR:read_lba-->ZQU_ReadLBA failed,Read(65536),RetCode(-8)");
    EXPECT_EQ(read_file(out), old);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old.bin"});

    // The board finds the failing occurrence by counting recorded calls. With the two earlier
    // reads still listed, occurrence 0 would not come up again.
    board.calls.clear();
    board.failAt = 0;
    EXPECT_FALSE(run(0, 1, dir.file("missing.bin")));
    EXPECT_EQ(board.count("read"), 1);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old.bin"});
}

TEST_F(ReadLbaCommand, TargetsThatCannotBeReplacedAreRefusedBeforeAnyRead)
{
    // Opening a FIFO for writing normally blocks until a reader appears, so a command that simply
    // opened its target could hang here.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("fifo", dir.file("to-fifo").c_str()), 0);
    struct Case {
        std::string path;
        int err;
        const char* what;
    };
    // 22 is EINVAL and 2 is ENOENT. The link to the FIFO shows that the type of the link's target
    // counts.
    const std::vector<Case> cases = {
        {dir.file("fifo"), 22, "create"},
        {dir.file("to-fifo"), 22, "create"},
        {dir.file("sub"), 22, "create"},
        {dir.file("nodir/out.bin"), 2, "create"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        EXPECT_FALSE(run(0, 1, tc.path));
        EXPECT_EQ(console, "read_lba failed, err=" + std::to_string(tc.err) + ", can't " + tc.what +
                               " file: " + tc.path + "\r\n");
        EXPECT_TRUE(board.calls.empty());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "sub", "to-fifo"}));
    // A temporary file placed inside the directory target would show here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));
}

TEST_F(ReadLbaCommand, AHostWriteFailureRemovesTheNewFile)
{
    // A file size limit makes the second piece's write fail with EFBIG.
    const std::string out = dir.write("old.bin", Bytes(10, 0x33));
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // The first piece ends at byte 65536 and fits; the second would end at 131072. Only the soft
    // limit is lowered, so it can be raised again without privileges.
    limited.rlim_cur = 100000;
    // The default action of SIGXFSZ ends the process. Once it is ignored, write returns the error
    // instead.
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool ok = run(0, 256, out);
    // The limit covers every file the process writes, so it is lifted before the checks can report
    // anything.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(console, progress({50}) + "read_lba failed, err=27, can't write file: " + out + "\r\n");
    EXPECT_EQ(board.count("read"), 2);
    EXPECT_EQ(read_file(out), Bytes(10, 0x33));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old.bin"});
}

TEST_F(ReadLbaCommand, AFailedFlushLeavesTheTargetAsItWas)
{
    // The data may not have reached the disk: the new file must not replace the target.
    const std::string out = dir.write("old.bin", Bytes(10, 0x44));
    g_fsyncError = EIO;
    const bool ok = run(0, 3, out);
    g_fsyncError = 0;
    EXPECT_FALSE(ok);
    // 100% is printed before the flush, so that line does not mean the target was replaced.
    EXPECT_EQ(console, progress({100}) + "read_lba failed, err=5, can't write file: " + out + "\r\n");
    EXPECT_EQ(board.count("read"), 1);
    EXPECT_EQ(read_file(out), Bytes(10, 0x44));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old.bin"});
}

TEST_F(ReadLbaCommand, RefusedDeviceOrTransportReadsNothing)
{
    std::string path = dir.file("out.bin");
    {
        SCOPED_TRACE("transport not opened");
        expect_stops_when_transport_fails([&] { return read_lba(dev, 0, 1, path.data()); },
                                          "Read LBA quit, creating comm object failed!\r\n");
    }
    {
        SCOPED_TRACE("mass-storage device");
        expect_refuses_mass_storage([&](STRUCT_ZQDEVICE_DESC& msc) { return read_lba(msc, 0, 1, path.data()); });
    }
    // Neither refusal may leave an output or temporary file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
