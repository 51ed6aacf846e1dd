// TD, RD and RS against an in-process board: what reaches the board, the verdict lines, the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands_test_support.h"

namespace {

using namespace zqtest;

// What one command left behind: its return value and everything it printed to stdout, so a test
// can check the verdict and the exact text side by side.
struct Outcome {
    bool ok;
    std::string console;
};

// The installer and the stdout capture live for just this call, so each command runs against its
// own installation of the board. Passing false for openOk stands for a transport that can't be
// created; opens, when given, receives the installer's count of open attempts.
template <typename F>
Outcome run_with(FakeBoard& board, F&& command, bool openOk = true, int* opens = nullptr)
{
    BoardInstaller installer(board, openOk);
    CapturedStdout out;
    const bool ok = command();
    if (opens)
        *opens = installer.opens;
    return {ok, out.text()};
}

// Reads the block as little-endian 32-bit words, so the bytes 52 53 50 4D become 0x4D505352. Up to
// three bytes left over at the end are dropped. The top byte is widened to DWORD before its shift
// because a BYTE promotes to int, where a value of 0x80 or more would reach the sign bit.
std::vector<DWORD> words_of(const std::vector<BYTE>& block)
{
    std::vector<DWORD> words(block.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 | static_cast<DWORD>(block[4 * i + 3]) << 24;
    return words;
}

}  // namespace

TEST(TestAndReset, VerdictsLogLinesAndSubCodes)
{
    STRUCT_ZQDEVICE_DESC dev = loader_device();
    {
        CapturedLog log;
        FakeBoard board;
        const Outcome r = run_with(board, [&] { return test_device(dev); });
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.console, "Test Device OK.\r\n");
        ASSERT_EQ(board.calls.size(), 1u);
        EXPECT_EQ(board.calls[0].op, "test");
        EXPECT_EQ(board.calls[0].subCode, 0);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        CapturedLog log;
        FakeBoard board;
        board.failOp = "test";
        // The console line carries no number; the code shows up just in the log, where this one
        // reads as -6.
        board.failCode = ERR_DEVICE_UNREADY;
        const Outcome r = run_with(board, [&] { return test_device(dev); });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, "Test Device Fail!\r\n");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Error:ZQU_TestDeviceReady failed,err=-6"});
    }
    // The sub-code has to arrive at the board unchanged, whichever value the caller chose.
    for (BYTE sub : {0, 3, 5}) {
        CapturedLog log;
        FakeBoard board;
        const Outcome r = run_with(board, [&] { return reset_device(dev, sub); });
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.console, "Reset Device OK.\r\n");
        ASSERT_EQ(board.calls.size(), 1u);
        EXPECT_EQ(board.calls[0].op, "reset");
        EXPECT_EQ(board.calls[0].subCode, sub);
    }
    {
        CapturedLog log;
        FakeBoard board;
        board.failOp = "reset";
        board.failCode = ERR_DEVICE_READ_FAILED;
        const Outcome r = run_with(board, [&] { return reset_device(dev, 1); });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, "Reset Device Fail!\r\n");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Error:ZQU_ResetDevice failed,err=-4"});
    }
}

// Every refusal must leave the board's call list empty, whether the device mode or the failed
// opening caused it.
TEST(TestAndReset, RefusalsBeforeAnyCommandBlock)
{
    STRUCT_ZQDEVICE_DESC msc = loader_device();
    msc.emUsbType = ZQUSB_MSC;
    STRUCT_ZQDEVICE_DESC dev = loader_device();
    struct Case {
        const char* name;
        std::function<bool()> run;
        bool openOk;
        std::string console;
    };
    // The lambdas hold msc and dev by reference, so both are declared ahead of this table. The
    // mass-storage text ends in two line breaks here, while RS prints the same sentence with one.
    const std::vector<Case> cases = {
        {"TD mass storage", [&] { return test_device(msc); }, true, "The  Device did not support this operation!\r\n\r\n"},
        {"RD mass storage", [&] { return reset_device(msc, 0); }, true,
         "The  Device did not support this operation!\r\n\r\n"},
        {"TD not opened", [&] { return test_device(dev); }, false, "Test Device quit,Creating comm object failed!\r\n"},
        {"RD not opened", [&] { return reset_device(dev, 0); }, false,
         "Reset Device quit,Creating comm object failed!\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeBoard board;
        const Outcome r = run_with(board, tc.run, tc.openOk);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, tc.console);
        EXPECT_TRUE(board.calls.empty());
    }
}

class RunSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        uboot = sized("uboot.img", 1048576);
        // The three sizes differ, so a size put in the wrong image's slot of the parameter block
        // would show.
        trust = sized("trust.img", 4194304);
        boot = sized("boot.img", 20971520);
    }
    // Extends an empty file to the wanted length without writing its contents, which keeps a 20
    // MiB image cheap. The check is EXPECT because gtest's ASSERT macros can't be used in a
    // function that returns a value.
    std::string sized(const std::string& name, off_t size)
    {
        const std::string path = dir.write(name, {});
        EXPECT_EQ(truncate(path.c_str(), size), 0);
        return path;
    }
    // The paths are read from the fixture's members at call time, so a test changes an image by
    // reassigning its member before calling this.
    Outcome run(FakeBoard& board, STRUCT_ZQDEVICE_DESC dev, bool openOk = true, int* opens = nullptr)
    {
        return run_with(
            board,
            [&] { return run_system(dev, 0x2000, 0x4000, 0x8000, uboot.data(), trust.data(), boot.data()); }, openOk,
            opens);
    }
    TempDir dir;
    CapturedLog log;
    std::string uboot, trust, boot;
};

TEST_F(RunSystem, SendsTheParameterBlockAndStartsIt)
{
    FakeBoard board;
    const Outcome r = run(board, loader_device());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.console, "start to run system...\r\nrun system ok.\r\n");
    ASSERT_EQ(board.calls.size(), 2u);
    EXPECT_EQ(board.calls[0].op, "sdram");
    EXPECT_EQ(board.calls[1].op, "run");
    ASSERT_EQ(board.calls[0].data.size(), 56u);
    EXPECT_EQ(std::memcmp(board.calls[0].data.data(), "RSPM", 4), 0);
    // Two leading words are followed by four for each image, 14 words or 56 bytes in all. The
    // start sectors appear as byte addresses: 0x2000 * 512 = 0x400000, 0x4000 * 512 = 0x800000 and
    // 0x8000 * 512 = 0x1000000. The file size in bytes comes next.
    EXPECT_EQ(words_of(board.calls[0].data),
              (std::vector<DWORD>{0x4D505352, 3, 2, 0x400000, 1048576, 0, 1, 0x800000, 4194304, 0, 4, 0x1000000,
                                  20971520, 0}));
}

// The stages share one log, so each checks its last line. A stage that swaps an image path puts
// the real file back for the stages after it.
TEST_F(RunSystem, FailuresStopAtTheirStage)
{
    {
        SCOPED_TRACE("missing trust file");
        trust = dir.file("none.img");
        FakeBoard board;
        // Starts at a value no count can have, so the 0 below proves that the sizes are looked up
        // before the transport is opened.
        int opens = -1;
        const Outcome r = run(board, loader_device(), true, &opens);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, "Failed to get size of trust!\r\n");
        EXPECT_EQ(opens, 0);
        EXPECT_EQ(log.lines().back(), "get_file_size failed,err=2,can't open file: " + trust + "\r\n");
        trust = sized("trust.img", 4194304);
    }
    {
        SCOPED_TRACE("mass storage");
        STRUCT_ZQDEVICE_DESC msc = loader_device();
        msc.emUsbType = ZQUSB_MSC;
        uboot = dir.file("none.img");  // never sized: the mode check comes first
        FakeBoard board;
        const Outcome r = run(board, msc);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, "The  Device did not support this operation!\r\n");
        uboot = sized("uboot.img", 1048576);
    }
    {
        SCOPED_TRACE("not opened");
        FakeBoard board;
        const Outcome r = run(board, loader_device(), false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, "Run System quit, creating comm object failed!\r\n");
    }
    {
        SCOPED_TRACE("block refused");
        FakeBoard board;
        board.failOp = "sdram";
        const Outcome r = run(board, loader_device());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, "start to run system...\r\nFailed to send param!\r\n");
        // Without its parameter block the board must not be told to run.
        EXPECT_EQ(board.count("run"), 0);
        EXPECT_EQ(log.lines().back(), "Error: ZQU_WriteSDRam failed, err=-8");
    }
    {
        SCOPED_TRACE("start refused");
        FakeBoard board;
        board.failOp = "run";
        board.failCode = ERR_CMD_NOTMATCH;
        const Outcome r = run(board, loader_device());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.console, "start to run system...\r\nFailed to run system!\r\n");
        EXPECT_EQ(log.lines().back(), "Error: ZQU_RunSDRam failed, err=-5");
    }
}
