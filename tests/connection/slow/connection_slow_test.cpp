// Connection cases that wait out fixed time limits.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace {

using zq::Bench;
using zq::RunResult;

using zq::word;

// Puts the log directory after the subcommand, as the conn of the faster tests does, but also
// passes 90 to runProgram.
RunResult conn(Bench& b, const std::vector<std::string>& args)
{
    std::filesystem::create_directories(b.logDir());
    std::vector<std::string> full = {args[0], b.logDir()};
    full.insert(full.end(), args.begin() + 1, args.end());
    return b.runProgram(ZQ_CONN_PATH, full, 90);
}

TEST(ConnectionSlow, BoardThatStopsAnsweringFailsTheReadAtTheTransferLimit)
{
    Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nfault=no_csw opcode=0\n");
    RunResult r = conn(b, {"tur"});
    EXPECT_EQ(word(r.out, "ret"), "-4") << r.out << r.err;
    long ms = std::stol(word(r.out, "elapsed_ms"));
    EXPECT_GE(ms, 20000);  // the 20 s limit of a command/data/status transfer
    // Leaves 1.5 s of slack; a second full wait of 20 s would go past it.
    EXPECT_LT(ms, 21500);
    auto log = b.logLines();
    // -7 is LIBUSB_ERROR_TIMEOUT, so the read ended by its time limit and not by a stall or a lost
    // board.
    EXPECT_NE(std::find(log.begin(), log.end(), "Error:ZQU_Read failed,err=-7"), log.end());
    // The read that timed out is cancelled once.
    EXPECT_EQ(r.events("discard", "board").size(), 1u);
}

}  // namespace
