// DB on a board that never comes back while a neighbour is in loader mode: the wait runs out
// instead of taking the neighbour.
#include <gtest/gtest.h>

#include "../db_support.h"
#include "harness.h"

TEST(DbNeighbour, OwnBoardThatNeverReturnsFailsAfterTheLimitInsteadOfTakingTheNeighbour)
{
    zq::Bench b;
    b.addUsb("own", "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\nbus=1\nports=2\nafter_port_reset=gone\n");
    b.addUsb("neighbour", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=3\n");
    const std::string loader = dbtest::Pack(b, "l.bin", "loader\nentry 471 A size=300\nentry 472 B size=600\n");
    zq::RunResult r = b.run({"-s", "102", "DB", loader}, 90);
    EXPECT_EQ(255, r.exitCode);
    EXPECT_EQ(b.startupPrefix() + "Download boot...\r\nWaiting for loader...\r\nWaiting for loader failed\r\n", r.out);
    EXPECT_TRUE(r.events("claim", "neighbour").empty()) << "the neighbour is never opened";

    const double waited = dbtest::MsBetween(r, "reset", "exit");
    // 20 whole seconds must pass; the rest is the clock's granularity and a loaded machine.
    EXPECT_GE(waited, 20000.0);
    EXPECT_LE(waited, 26000.0);
}
