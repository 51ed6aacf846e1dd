// CZQScan::Wait against emulated boards (through scan_wait): which device it accepts, what it copies
// into the descriptor, and a board coming back in loader mode after a port reset.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using zq::words;

struct WaitArgs {
    std::string mode = "2";
    std::string location = "102";
    std::string vid = "0";
    std::string pid = "0";
    std::string seconds = "0";
    std::string mscSeconds = "0";
    std::string serial = "OLD";
    std::string others {};  // --other: other boards' ports
    std::string wallClockStep {};  // --wall-clock-step: seconds the wall clock jumps once read
};

std::map<std::string, std::string> wait(zq::Bench& b, const WaitArgs& a, bool reset = false)
{
    std::vector<std::string> args;
    if (!a.wallClockStep.empty())
        args.insert(args.end(), {"--wall-clock-step", a.wallClockStep});
    if (reset)
        args.push_back("--reset");
    if (!a.others.empty())
        args.insert(args.end(), {"--other", a.others});
    for (const auto* s : {&a.mode, &a.location, &a.vid, &a.pid, &a.seconds, &a.mscSeconds, &a.serial})
        args.push_back(*s);
    const auto r = b.runProgram(ZQ_SCAN_WAIT_PATH, args, 60);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto w = words(r.out);
    EXPECT_TRUE(w.count("found")) << r.out << r.err;
    return w;
}

std::string loader_at(int bus, const char* ports, const char* extra = "")
{
    return std::string("vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=") + std::to_string(bus) + "\nports=" + ports +
           "\n" + extra;
}

}  // namespace

TEST(ScanWait, LocationRule)
{
    // The descriptor sits at 0x102: a device at 0x101 (same second-lowest byte, smaller) is passed
    // over; 0x102 itself, 0x105 and 0x201 are taken.
    struct Case {
        std::vector<std::pair<int, const char*>> boards;  // bus, port path
        std::string found;                                // location found, or "" for none
    };
    const Case cases[] = {
        {{{1, "1"}}, ""},
        {{{1, "1"}, {1, "2"}}, "102"},
        {{{1, "1"}, {1, "5"}}, "105"},
        {{{1, "1"}, {2, "1"}}, "201"},
    };
    for (const auto& c : cases) {
        zq::Bench b;
        int n = 0;
        for (const auto& [bus, ports] : c.boards)
            b.addUsb("b" + std::to_string(n++), loader_at(bus, ports));
        const auto w = wait(b, {});
        const std::string what = "boards ending at " + std::string(c.boards.back().second);
        if (c.found.empty()) {
            EXPECT_EQ(w.at("found"), "0") << what;
            EXPECT_EQ(w.at("location"), "102") << what;
        } else {
            EXPECT_EQ(w.at("found"), "1") << what;
            EXPECT_EQ(w.at("location"), c.found) << what;
        }
    }
}

TEST(ScanWait, OtherBoardsPortsAreNeverTaken)
{
    // The descriptor sits at 0x102. A port listed as another board's is passed over although the
    // location rule accepts it; the same ports on another bus still go; unlisted ports are
    // unaffected. Ports are compared by bus and full path: deep paths on two buses share a location id.
    struct Case {
        std::vector<std::pair<int, const char*>> boards;  // bus, port path
        std::string others;
        std::string found;  // location found, or "" for none
    };
    const Case cases[] = {
        {{{1, "3"}}, "1-3", ""},
        {{{1, "3"}, {1, "5"}}, "1-3", "105"},
        {{{1, "3"}, {2, "1"}}, "1-3,1-5", "201"},
        {{{1, "3"}}, "1-4,1-5", "103"},
        {{{1, "3"}}, "2-3", "103"},
        {{{2, "1.2.3.4"}}, "1-1.2.3.4", "1020304"},
        {{{2, "1.2.3.4"}}, "2-1.2.3.4", ""},
    };
    for (const auto& c : cases) {
        zq::Bench b;
        int n = 0;
        for (const auto& [bus, ports] : c.boards)
            b.addUsb("b" + std::to_string(n++), loader_at(bus, ports));
        const auto w = wait(b, {.others = c.others});
        const std::string what = "others " + c.others + ", last board at " + c.boards.back().second;
        EXPECT_EQ(w.at("found"), c.found.empty() ? "0" : "1") << what;
        EXPECT_EQ(w.at("location"), c.found.empty() ? "102" : c.found) << what;
    }
}

TEST(ScanWait, IdsModeAndWhatIsCopied)
{
    zq::Bench b;
    b.addUsb("rom", "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\nbus=1\nports=3\nserial=ROM1\n");
    b.addUsb("zq80", "vid=0x5a52\npid=0x0180\nbcdusb=0x0201\nbus=1\nports=4\n");
    b.addUsb("stick", "vid=0x5a52\npid=0x0020\nbcdusb=0x0200\ninterface=msc\nbus=1\nports=6\nserial=MSC9\n");

    // Loader mode, any ids: only the ZQ80 board is in loader mode; it has no serial, so the old one stays.
    auto w = wait(b, {});
    EXPECT_EQ(w.at("found"), "1");
    EXPECT_EQ(w.at("location"), "104");
    EXPECT_EQ(w.at("vid"), "5a52");
    EXPECT_EQ(w.at("pid"), "180");
    EXPECT_EQ(w.at("bcd"), "0201");
    EXPECT_EQ(w.at("mode"), "2");
    EXPECT_EQ(w.at("family"), "80");
    EXPECT_EQ(w.at("serial"), "OLD");

    // Ids that no loader-mode board has: nothing, even though the mask-ROM board has them.
    w = wait(b, {.vid = "5a52", .pid = "140"});
    EXPECT_EQ(w.at("found"), "0");

    // Mask-ROM mode with those ids: found, and its serial replaces the old one.
    w = wait(b, {.mode = "1", .vid = "5a52", .pid = "140"});
    EXPECT_EQ(w.at("found"), "1");
    EXPECT_EQ(w.at("location"), "103");
    EXPECT_EQ(w.at("mode"), "1");
    EXPECT_EQ(w.at("family"), "40");
    EXPECT_EQ(w.at("serial"), "ROM1");

    // Mass storage: the family is none.
    w = wait(b, {.mode = "4"});
    EXPECT_EQ(w.at("found"), "1");
    EXPECT_EQ(w.at("location"), "106");
    EXPECT_EQ(w.at("mode"), "4");
    EXPECT_EQ(w.at("family"), "0");
    EXPECT_EQ(w.at("serial"), "MSC9");
}

TEST(ScanWait, MassStorageWaitUsesItsOwnLimit)
{
    zq::Bench b;
    // Limits: 0 s for mask-ROM/loader devices (ends within the first second), 2 s for mass storage.
    auto w = wait(b, {.mode = "2", .seconds = "0", .mscSeconds = "2"});
    EXPECT_EQ(w.at("found"), "0");
    EXPECT_LT(std::stol(w.at("elapsed_ms")), 1900);
    w = wait(b, {.mode = "4", .seconds = "0", .mscSeconds = "2"});
    EXPECT_EQ(w.at("found"), "0");
    EXPECT_GE(std::stol(w.at("elapsed_ms")), 2000);
}

TEST(ScanWait, LimitRunsOnAMonotonicClock)
{
    // A wall clock set an hour forward or back while the wait runs changes nothing: the 1 s limit
    // still ends it after 1 to 2 s.
    for (const char* step : {"3600", "-3600"}) {
        zq::Bench b;
        const auto w = wait(b, {.mode = "4", .seconds = "0", .mscSeconds = "1", .wallClockStep = step});
        EXPECT_EQ(w.at("found"), "0") << step;
        EXPECT_GE(std::stol(w.at("elapsed_ms")), 1000) << step;
        EXPECT_LT(std::stol(w.at("elapsed_ms")), 4000) << step;
    }
}

TEST(ScanWait, BoardComingBackAsLoaderAfterPortReset)
{
    zq::Bench b;
    // After the reset the board stays on the bus in mask-ROM mode for 600 ms (same ids), then comes back
    // as a loader; the wait must not take the mask-ROM board.
    b.addUsb("rom", "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\nbus=2\nports=3.1\nserial=R7\n"
                    "after_port_reset=loader\ngone_delay_ms=600\nreenum_delay_ms=200\n");
    const std::vector<std::string> args = {"--reset", "2", "0", "0", "0", "20", "30"};
    const auto r = b.runProgram(ZQ_SCAN_WAIT_PATH, args, 60);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto w = words(r.out);
    EXPECT_EQ(w.at("found"), "1") << r.out;
    EXPECT_GE(std::stol(w.at("elapsed_ms")), 700) << "took the board before it left";
    EXPECT_LT(std::stol(w.at("elapsed_ms")), 5000);
    EXPECT_EQ(w.at("location"), "20301");
    EXPECT_EQ(w.at("bcd"), "0201");
    EXPECT_EQ(w.at("mode"), "2");
    EXPECT_EQ(w.at("family"), "40");
    EXPECT_EQ(w.at("serial"), "R7");
    EXPECT_EQ(r.events("reset", "rom").size(), 1u);
    EXPECT_EQ(r.events("add", "rom").size(), 1u);
}
