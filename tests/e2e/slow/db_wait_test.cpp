// DB when the loader does not show up after the port reset: the 20-second wait runs out.
#include <gtest/gtest.h>

#include "../db_support.h"
#include "harness.h"

TEST(DbWait, BoardThatDoesNotReturnAsLoaderFailsAfterTwentySeconds)
{
    for (const char* afterReset : {"gone", "maskrom"}) {
        zq::Bench b;
        b.addUsb("board", dbtest::kMaskRomBoard + "after_port_reset=" + afterReset + "\n");
        const std::string loader =
            dbtest::Pack(b, "l.bin", "loader\nsign S\nentry 471 A size=300\nentry 472 B size=600\n"
                                     "entry loader FlashData size=4096\nentry loader FlashBoot size=1000\n");
        zq::RunResult r = b.run({"DB", loader}, 90);
        EXPECT_EQ(255, r.exitCode) << afterReset;
        EXPECT_EQ(b.startupPrefix() + "Download boot...\r\nWaiting for loader...\r\nWaiting for loader failed\r\n", r.out)
            << afterReset;
        const double waited = dbtest::MsBetween(r, "reset", "exit");
        // Wait counts whole seconds: it gives up once more than 20 have passed, which is up to
        // 21 s after the reset, and then needs a poll and the exit (margin for a loaded or
        // sanitizer run, as for the wait beside a neighbour).
        EXPECT_GE(waited, 20000.0) << afterReset;
        EXPECT_LE(waited, 26000.0) << afterReset;
        EXPECT_EQ(-1, dbtest::FindEvent(r, "cbw", "opcode", 0x18)) << afterReset;
    }
}
