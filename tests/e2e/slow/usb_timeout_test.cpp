// Boards that stop answering: every command ends within the transfer time limit (20 s per
// transfer, 5 s per resynchronisation read) and reports failure; a slow board is not cut off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

double run_time_ms(const zq::RunResult& r)
{
    return r.transcript.empty() ? 0 : r.transcript.back().real("t");
}

}  // namespace

TEST(SilentBoard, TestDeviceGivesUpAfterTheTransferLimit)
{
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) + "fault=no_csw\n");
    const zq::RunResult r = b.run({"TD"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + "Test Device Fail!\r\n");
    const auto log = b.logLines();
    EXPECT_TRUE(contains(log, "Error:ZQU_Read failed,err=-7"));
    EXPECT_TRUE(contains(log, "Error:ZQU_TestDeviceReady failed,err=-4"));
    EXPECT_GE(run_time_ms(r), 20000);
    EXPECT_LT(run_time_ms(r), 23000);
}

TEST(SilentBoard, WriteStopsAtTheFirstUnansweredPiece)
{
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) + "fault=no_csw opcode=0x15 nth=2\n");
    const std::string file = b.writeFile("raw.bin", std::string(300000, 'x'));
    const zq::RunResult r = b.run({"WL", "0", file});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + "Write LBA from file (21%)\r\nWrite LBA failed!\r\n");
    EXPECT_TRUE(contains(b.logLines(), "Error: ZQU_WriteLBA failed, err=-4"));
    EXPECT_EQ(r.events("cbw", "board").size(), 2u);
    EXPECT_LT(run_time_ms(r), 23000);
}

TEST(SilentBoard, ResynchronisationEndsAfterThreeFailedReads)
{
    // A stale status, then only a broken one: one short read and two 5-second time-outs, each
    // followed by a 3-second pause.
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) + "fault=stale_csw opcode=0xff\nfault1=short_csw opcode=0xff len=4\n");
    const zq::RunResult r = b.run({"RD"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + "Reset Device Fail!\r\n");
    const auto log = b.logLines();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Error:ZQU_Read_EX failed,err=-7"), 2);
    EXPECT_TRUE(contains(log, "Error:ZQU_ResetDevice failed,err=-5"));
    EXPECT_GE(run_time_ms(r), 19000);
    EXPECT_LT(run_time_ms(r), 22000);
}

TEST(SilentBoard, ResynchronisationWaitsForAWholeStatus)
{
    // A stale status (status byte 0), then the first 8 bytes of the right one, then the whole right
    // one with status 1: the 8-byte head costs a try and a 3-second pause, and the reset fails.
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) +
                          "fault=stale_csw opcode=0xff\nfault1=partial_csw opcode=0xff len=8\n"
                          "fault2=status opcode=0xff\n");
    const zq::RunResult r = b.run({"RD"});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + "Reset Device Fail!\r\n");
    EXPECT_TRUE(contains(b.logLines(), "Error:ZQU_ResetDevice failed,err=-8"));
    const auto csws = r.events("csw", "board");
    ASSERT_EQ(csws.size(), 3u);
    EXPECT_EQ(csws[1].num("len"), 8);
    EXPECT_GE(run_time_ms(r), 3000);
    EXPECT_LT(run_time_ms(r), 9000);
}

TEST(SlowBoard, AnswerAfterFiveSecondsIsStillAccepted)
{
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) + "fault=delay ms=5000 opcode=0x25\n");
    const std::string image = b.workDir() + "/image.simg";
    b.writeFile("content.raw", std::string(8192, 'z') + std::string(8192, '\0'));
    ASSERT_EQ(std::system(("img2simg " + b.workDir() + "/content.raw " + image + " 4096").c_str()), 0);
    const zq::RunResult r = b.run({"WL", "0", image});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, b.startupPrefix() + "Write LBA from file (50%)\r\nWrite LBA from file (100%)\r\n");
    EXPECT_GE(run_time_ms(r), 5000);
}
