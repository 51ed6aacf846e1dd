// CZQUsbComm and CZQScan::Wait against emulated boards through the real libusb.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace {

using zq::Bench;
using zq::RunResult;

using zq::word;

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Inserts the log directory right after the subcommand, so {"reset-wait", "5"} runs as "reset-wait
// <logDir> 5". args must hold at least the subcommand, because args[0] and begin() + 1 are used
// unchecked.
RunResult conn(Bench& b, const std::vector<std::string>& args)
{
    std::filesystem::create_directories(b.logDir());
    std::vector<std::string> full = {args[0], b.logDir()};
    full.insert(full.end(), args.begin() + 1, args.end());
    return b.runProgram(ZQ_CONN_PATH, full);
}

// One row of the table below. keys is the board description handed to addUsb, and open is the text
// the program has to print after the word "open".
struct OpenCase {
    const char* name;
    const char* keys;
    const char* open;
    long long claimed;  // interface claimed, -1 for none
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the struct's raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenTest, ChoosesTheInterfaceByModeAndNeedsBothPipes)
{
    const OpenCase& c = GetParam();
    Bench b;
    b.addUsb("board", c.keys);
    RunResult r = conn(b, {"open"});
    // The board has to be found even in the rows that end with open 0, so that those rows test the
    // opening and not the scan.
    ASSERT_EQ(word(r.out, "found"), "1") << r.out << r.err;
    EXPECT_EQ(word(r.out, "open"), c.open) << r.out;
    auto claims = r.events("claim", "board");
    // A refused board must show no claim at all; a claim that was released again would still fail
    // here.
    if (c.claimed < 0) {
        EXPECT_TRUE(claims.empty());
    } else {
        ASSERT_EQ(claims.size(), 1u);
        EXPECT_EQ(claims[0].num("interface"), c.claimed);
    }
}

// Interfaces are numbered from 0 in the order listed: "msc,vendor" puts the vendor one at 1, and
// "vendor,msc" puts the mass-storage one at 1. The two rows that expect 1 therefore also show that
// the first interface is not simply taken.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, OpenTest,
    ::testing::Values(
        OpenCase{"no_interface", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\ninterface=none\n", "0", -1},
        OpenCase{"out_pipe_only", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\ninterface=vendor-out-only\n", "0", -1},
        OpenCase{"wrong_class_only", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\ninterface=ff/06/50\n", "0", -1},
        OpenCase{"vendor_after_msc", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\ninterface=msc,vendor\n", "1", 1},
        OpenCase{"interrupt_pipes", "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\ninterface=vendor-interrupt\n", "1", 0},
        OpenCase{"msc_board_takes_msc", "vid=0x5a52\npid=0x0020\nbcdusb=0x0201\ninterface=vendor,msc\n", "1", 1},
        OpenCase{"msc_board_without_msc", "vid=0x5a52\npid=0x0020\nbcdusb=0x0201\ninterface=vendor\n", "0", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connection, SecondClaimOfTheSameInterfaceFails)
{
    Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n");
    RunResult r = conn(b, {"open-twice"});
    EXPECT_EQ(word(r.out, "open"), "1") << r.out << r.err;
    EXPECT_EQ(word(r.out, "second"), "0");
    // libusb's -6 is LIBUSB_ERROR_BUSY: the first open still holds the interface when the second
    // one tries.
    EXPECT_TRUE(hasLine(b.logLines(), "Error:libusb_claim_interface failed,err=-6")) << r.out;
}

TEST(Connection, StatusCountersAndAShortStatusRead)
{
    Bench b;
    b.addUsb("ready", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\ntur_residue=00100004\n");
    RunResult r = conn(b, {"tur"});
    EXPECT_EQ(word(r.out, "ret"), "0") << r.out << r.err;
    // The residue 00100004 carries both counters: the upper half 0x0010 is the total of 16, the
    // lower half 0x0004 the current 4.
    EXPECT_EQ(word(r.out, "total"), "16");
    EXPECT_EQ(word(r.out, "current"), "4");

    // A separate bench gives the second board a log of its own, so the line checked below cannot
    // come from the first run.
    Bench s;
    s.addUsb("short", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nfault=short_csw opcode=0 len=12\n");
    r = conn(s, {"tur"});
    EXPECT_EQ(word(r.out, "ret"), "-4") << r.out << r.err;
    // A bulk-only status block is 13 bytes long; the fault cuts it to 12, and a partial read
    // counts as a failure.
    EXPECT_TRUE(hasLine(s.logLines(), "Error:ZQU_Read failed,size=13,read=12"));
}

TEST(Connection, WaitCatchesTheBoardComingBackAsLoaderAndReopensOnIt)
{
    Bench b;
    b.addUsb("rom", "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\nbus=2\nports=3.1\nserial=R1\nreenum_delay_ms=200\n");
    RunResult r = conn(b, {"reset-wait", "5"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(word(r.out, "request"), "0") << r.out;
    EXPECT_EQ(word(r.out, "reset"), "1");
    EXPECT_EQ(word(r.out, "wait"), "1");
    // The board is away for 200 ms, so this bound leaves ample slack yet fails if the return is
    // noticed late.
    EXPECT_LT(std::stol(word(r.out, "elapsed_ms")), 2000);
    // Bus 2 with ports 3.1 reads as 2, 03, 01: two digits for each port after the bus.
    EXPECT_EQ(word(r.out, "location"), "20301");
    // The board went away with 0x0200 and is back with bit 0 set, which marks loader mode.
    EXPECT_EQ(word(r.out, "bcd"), "0201");
    EXPECT_EQ(word(r.out, "mode"), "2");
    EXPECT_EQ(word(r.out, "serial"), "R1");
    EXPECT_EQ(word(r.out, "reconfig"), "1");
    EXPECT_EQ(word(r.out, "tur"), "0");
    // The test unit ready went to the re-enumerated board.
    auto add = r.events("add", "rom");
    ASSERT_EQ(add.size(), 1u);
    auto cbw = r.events("cbw", "rom");
    // Exactly one command block in the whole run, so cbw[0] below must be the test unit ready.
    ASSERT_EQ(cbw.size(), 1u);
    EXPECT_GT(cbw[0].real("t"), add[0].real("t"));
}

}  // namespace
