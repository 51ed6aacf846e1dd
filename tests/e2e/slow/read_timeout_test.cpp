// RL against a board that stops answering: the read ends within the transfer time limit and the
// target file stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "harness.h"

TEST(SilentBoard, ReadStopsAtTheFirstUnansweredPieceAndKeepsTheTarget)
{
    zq::Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nfault=no_csw opcode=0x14 nth=2\n");
    const std::string dir = b.workDir() + "/out";
    std::filesystem::create_directory(dir);
    const std::string target = b.writeFile("out/target.bin", "before");
    const zq::RunResult r = b.run({"RL", "0", "300", target});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + "Read LBA to file (42%)\r\nRead LBA failed!\r\n");
    const auto log = b.logLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "ERROR:read_lba-->ZQU_ReadLBA failed,Read(65536),RetCode(-4)"),
              log.end());
    EXPECT_EQ(zq::readFile(target), "before");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    ASSERT_FALSE(r.transcript.empty());
    const double ms = r.transcript.back().real("t");
    EXPECT_GE(ms, 20000);
    EXPECT_LT(ms, 30000);
}
