// CZQScan::Wait with the 20-second loader limit of the download-boot command, against a board
// that never comes back after its port reset and one that comes back still in mask-ROM mode.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using zq::words;

void expect_gives_up_after_20_seconds(const std::string& afterReset)
{
    zq::Bench b;
    b.addUsb("rom", "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\nbus=1\nports=2\nafter_port_reset=" + afterReset + "\n");
    const std::vector<std::string> args = {"--reset", "2", "0", "0", "0", "20", "30"};
    const auto r = b.runProgram(ZQ_SCAN_WAIT_PATH, args, 60);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto w = words(r.out);
    EXPECT_EQ(w.at("found"), "0") << r.out;
    const long ms = std::stol(w.at("elapsed_ms"));
    EXPECT_GE(ms, 20000);  // more than 20 whole seconds have gone by...
    EXPECT_LT(ms, 22500);  // ...and it stops within the following second (plus a pass)
    EXPECT_EQ(r.events("reset", "rom").size(), 1u);
}

}  // namespace

TEST(ScanWaitSlow, BoardThatNeverComesBack) { expect_gives_up_after_20_seconds("gone"); }

TEST(ScanWaitSlow, BoardThatComesBackInMaskRomMode) { expect_gives_up_after_20_seconds("maskrom"); }
