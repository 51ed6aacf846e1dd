// Several boards on one machine: DB comes back to its own board when a neighbour is (or becomes) a
// loader, also when boards arrive during its wait, and one process per board, started together,
// each acts on its own board.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db_support.h"
#include "harness.h"

using dbtest::FindEvent;
using dbtest::Pack;
using dbtest::Pattern;
using zq::Bench;
using zq::RunResult;

namespace {

const std::string kSignedOkOut =
    "Download boot...\r\nWaiting for loader...\r\nWriting secure header to loader...\r\nDownload boot ok.\r\n";

const std::string kZq40 = "vid=0x5a52\npid=0x0140\nbus=1\n";
const std::string kZq40Anywhere = "vid=0x5a52\npid=0x0140\n";  // the bus given by the test

// A signed ZQ40 loader whose FlashData entry holds `flashData`.
std::string SignedLoader(Bench& b, const std::string& name, const std::string& flashData)
{
    b.writeFile(name + ".fd", flashData);
    return Pack(b, name,
                "loader\nchip 0x40\nsign S\nentry 471 DDR size=300 seed=1\nentry 472 USBPLUG size=600 seed=2\n"
                "entry loader FlashData file=" + name + ".fd\nentry loader FlashBoot size=1000 seed=3\n");
}

// Index of the first event of a type on one board; -1 when none.
long FindBoardEvent(const RunResult& r, const std::string& ev, const std::string& dev)
{
    for (std::size_t i = 0; i < r.transcript.size(); ++i)
        if (r.transcript[i].ev() == ev && r.transcript[i].dev() == dev)
            return static_cast<long>(i);
    return -1;
}

// Shell lines that run each "NAME|WORDS" with the tool in the background, all at once, keeping
// each run's output in $WORK/NAME.out, its exit status in $WORK/NAME.rc and its wall time in
// milliseconds in $WORK/NAME.ms. The runs start alike, so their uevent sockets get the same
// descriptor number: zqflasher-emu's shim gives each process a socket of its own all the same.
std::string ParallelRuns(const std::vector<std::pair<std::string, std::string>>& runs)
{
    std::string script;
    for (const auto& [name, words] : runs) {
        const std::string base = "\"$WORK/" + name;
        script += "( s=$(date +%s%N); \"$ZQ\" " + words + " >" + base + ".out\" 2>&1; echo $? >" + base +
                  ".rc\"; echo $(( ($(date +%s%N) - s) / 1000000 )) >" + base + ".ms\" ) &\n";
    }
    return script + "wait\n";
}

}  // namespace

TEST(SeveralBoards, DbWaitsForItsOwnBoardNotANeighbourAlreadyInLoaderMode)
{
    Bench b;
    // Own board at 0x102 comes back a second after its reset; the neighbour at 0x103 is a loader all along.
    b.addUsb("own", kZq40 + "bcdusb=0x0200\nports=2\nreenum_delay_ms=1000\n");
    b.addUsb("neighbour", kZq40 + "bcdusb=0x0201\nports=3\n");
    const std::string flashData = Pattern(4096, 21);
    RunResult r = b.run({"-s", "102", "DB", SignedLoader(b, "l.bin", flashData)});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(b.startupPrefix() + kSignedOkOut, r.out);

    EXPECT_TRUE(r.events("cbw", "neighbour").empty()) << "nothing goes to the neighbour";
    const long back = FindBoardEvent(r, "add", "own");
    const long header = FindBoardEvent(r, "cbw", "own");
    ASSERT_GE(back, 0);
    ASSERT_GE(header, 0);
    EXPECT_LT(back, header) << "the header goes to the board once it is back";
    EXPECT_EQ(0x18, r.transcript[static_cast<std::size_t>(header)].num("opcode"));
    const auto data = r.events("data", "own");
    ASSERT_EQ(1u, data.size());
    EXPECT_EQ(zq::toHex(flashData.substr(0, 2048)), data[0].str("hex"));
}

TEST(SeveralBoards, ParallelDbsOnOneHubEachHandTheirOwnBoardItsHeader)
{
    Bench b;
    // Ports 2 and 3 of a hub on port 1 (0x10102, 0x10103); the higher port comes back well before the lower.
    b.addUsb("low", kZq40 + "bcdusb=0x0200\nports=1.2\nreenum_delay_ms=1500\n");
    b.addUsb("high", kZq40 + "bcdusb=0x0200\nports=1.3\nreenum_delay_ms=50\n");
    const std::string lowData = Pattern(4096, 31);
    const std::string highData = Pattern(4096, 32);
    SignedLoader(b, "low.bin", lowData);
    SignedLoader(b, "high.bin", highData);

    RunResult r = b.runScript(ParallelRuns({{"low", "-s 10102 DB \"$WORK/low.bin\""},
                                            {"high", "-s 10103 DB \"$WORK/high.bin\""}}));
    EXPECT_EQ(0, r.exitCode) << r.err;
    for (const auto& [board, flashData] : {std::pair{"low", lowData}, std::pair{"high", highData}}) {
        const std::string name = board;
        EXPECT_EQ("0\n", zq::readFile(b.workDir() + "/" + name + ".rc")) << name;
        EXPECT_EQ(b.startupPrefix() + kSignedOkOut, zq::readFile(b.workDir() + "/" + name + ".out")) << name;
        const auto data = r.events("data", name);
        ASSERT_EQ(1u, data.size()) << name;
        EXPECT_EQ(zq::toHex(flashData.substr(0, 2048)), data[0].str("hex")) << name;
    }
    // The case that matters did occur: the higher port was back while the lower one was still away.
    const auto lowBack = r.events("add", "low");
    const auto highBack = r.events("add", "high");
    ASSERT_EQ(1u, lowBack.size());
    ASSERT_EQ(1u, highBack.size());
    EXPECT_LT(highBack[0].real("t"), lowBack[0].real("t"));
    EXPECT_GE(FindBoardEvent(r, "reset", "low"), 0);
    EXPECT_LT(FindBoardEvent(r, "reset", "low"), FindBoardEvent(r, "add", "high"));
}

// Four DB runs started together, each on its own board: every run sees its own board leave and come
// back, so each succeeds in well under the 20-second loader wait it would otherwise run into.
TEST(SeveralBoards, FourDbsStartedTogetherAllSucceedFast)
{
    Bench b;
    std::vector<std::pair<std::string, std::string>> runs;
    std::vector<std::string> flashData;
    for (unsigned i = 1; i <= 4; ++i) {
        const std::string name = "b" + std::to_string(i);
        b.addUsb(name, kZq40 + "bcdusb=0x0200\nports=1." + std::to_string(i) + "\n");
        flashData.push_back(Pattern(4096, 50 + i));
        SignedLoader(b, name + ".bin", flashData.back());
        runs.push_back({name, "-s 1010" + std::to_string(i) + " DB \"$WORK/" + name + ".bin\""});
    }
    RunResult r = b.runScript(ParallelRuns(runs));
    EXPECT_EQ(0, r.exitCode) << r.err;
    for (unsigned i = 1; i <= 4; ++i) {
        const std::string name = "b" + std::to_string(i);
        EXPECT_EQ("0\n", zq::readFile(b.workDir() + "/" + name + ".rc")) << name;
        EXPECT_EQ(b.startupPrefix() + kSignedOkOut, zq::readFile(b.workDir() + "/" + name + ".out")) << name;
        EXPECT_LT(std::stol(zq::readFile(b.workDir() + "/" + name + ".ms")), 10000) << name;
        const auto data = r.events("data", name);
        ASSERT_EQ(1u, data.size()) << name;
        EXPECT_EQ(zq::toHex(flashData[i - 1].substr(0, 2048)), data[0].str("hex")) << name;
    }
}

// Staggered arrivals at a station: A's DB starts, B arrives half a second later in mask-ROM mode and
// its own DB starts; B comes back first. Each DB waits at its own board's port path, so each board
// gets its own header.
TEST(SeveralBoards, StaggeredDbsEachHandTheirOwnBoardItsHeader)
{
    Bench b;
    b.addUsb("a", kZq40 + "bcdusb=0x0200\nports=2\nreenum_delay_ms=1500\n");
    b.addUsb("b", kZq40 + "bcdusb=0x0200\nports=3\nreenum_delay_ms=50\nplug_at_ms=500\n");
    const std::string aData = Pattern(4096, 61);
    const std::string bData = Pattern(4096, 62);
    SignedLoader(b, "a.bin", aData);
    SignedLoader(b, "b.bin", bData);
    RunResult r = b.runScript(
        "( \"$ZQ\" -s 102 DB \"$WORK/a.bin\" >\"$WORK/a.out\" 2>&1; echo $? >\"$WORK/a.rc\" ) &\n"
        "sleep 0.7\n"
        "( \"$ZQ\" -s 103 DB \"$WORK/b.bin\" >\"$WORK/b.out\" 2>&1; echo $? >\"$WORK/b.rc\" ) &\n"
        "wait\n");
    EXPECT_EQ(0, r.exitCode) << r.err;
    for (const auto& [board, flashData] : {std::pair{"a", aData}, std::pair{"b", bData}}) {
        const std::string name = board;
        EXPECT_EQ("0\n", zq::readFile(b.workDir() + "/" + name + ".rc")) << name;
        EXPECT_EQ(b.startupPrefix() + kSignedOkOut, zq::readFile(b.workDir() + "/" + name + ".out")) << name;
        const auto data = r.events("data", name);
        ASSERT_EQ(1u, data.size()) << name;
        EXPECT_EQ(zq::toHex(flashData.substr(0, 2048)), data[0].str("hex")) << name;
    }
    // The case that matters did occur: B arrived after A's reset and was back in loader mode while
    // A was still away.
    const auto aBack = r.events("add", "a");
    const auto bBack = r.events("add", "b");
    ASSERT_EQ(1u, aBack.size());
    ASSERT_EQ(1u, bBack.size());
    EXPECT_LT(r.events("reset", "a").at(0).real("t"), r.events("enumerate", "b").at(0).real("t"));
    EXPECT_LT(bBack[0].real("t"), aBack[0].real("t"));
}

// A DB picked with -s: a board that arrives in loader mode elsewhere during the wait is not taken;
// its own board is, also when it comes back on another bus (a change of speed) at the same ports.
TEST(SeveralBoards, DbWithSelectorTakesOnlyItsOwnPortsBack)
{
    struct Case {
        const char* what;
        std::string own;
        const char* selector;
        unsigned backOnBus;
    };
    const Case cases[] = {
        {"same bus", kZq40 + "bcdusb=0x0200\nports=2\nreenum_delay_ms=1500\n", "102", 1},
        {"another bus", kZq40 + "bcdusb=0x0200\nports=2\nreenum_delay_ms=1500\nreenum_bus=2\n", "102", 2},
        {"serial", kZq40 + "bcdusb=0x0200\nports=2\nreenum_delay_ms=1500\nserial=OWN1\n", "OWN1", 1},
    };
    for (const Case& c : cases) {
        Bench b;
        b.addUsb("own", c.own);
        // The newcomer arrives in loader mode at 0x103 while the own board is away.
        b.addUsb("newcomer", kZq40 + "bcdusb=0x0201\nports=3\nplug_at_ms=500\n");
        const std::string flashData = Pattern(4096, 71);
        RunResult r = b.run({"-s", c.selector, "DB", SignedLoader(b, "l.bin", flashData)});
        EXPECT_EQ(0, r.exitCode) << c.what << r.err;
        EXPECT_EQ(b.startupPrefix() + kSignedOkOut, r.out) << c.what;
        EXPECT_TRUE(r.events("cbw", "newcomer").empty()) << c.what << ": nothing goes to the newcomer";
        ASSERT_EQ(1u, r.events("enumerate", "newcomer").size()) << c.what;
        const auto back = r.events("add", "own");
        ASSERT_EQ(1u, back.size()) << c.what;
        EXPECT_EQ(c.backOnBus, back[0].num("bus")) << c.what;
        EXPECT_LT(r.events("enumerate", "newcomer")[0].real("t"), back[0].real("t")) << c.what;
        const auto data = r.events("data", "own");
        ASSERT_EQ(1u, data.size()) << c.what;
        EXPECT_EQ(zq::toHex(flashData.substr(0, 2048)), data[0].str("hex")) << c.what;
    }
}

TEST(SeveralBoards, ParallelWritesEachReachTheirOwnBoard)
{
    Bench b;
    std::vector<std::pair<std::string, std::string>> runs;
    std::vector<std::string> images;
    for (unsigned i = 0; i < 3; ++i) {
        const std::string name = "b" + std::to_string(i + 1);
        b.addUsb(name, kZq40 + "bcdusb=0x0201\nports=1." + std::to_string(i + 1) + "\nstorage_size=4194304\n");
        // Sizes differ so a board written with another's image shows a different length too.
        images.push_back(Pattern(512 * 1024 + i * 64 * 1024, 40 + i));
        b.writeFile(name + ".raw", images.back());
        runs.push_back({name, "-s 1010" + std::to_string(i + 1) + " WL 0 \"$WORK/" + name + ".raw\""});
    }
    RunResult r = b.runScript(ParallelRuns(runs));
    EXPECT_EQ(0, r.exitCode) << r.err;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string name = "b" + std::to_string(i + 1);
        const std::string& image = images[i];
        EXPECT_EQ("0\n", zq::readFile(b.workDir() + "/" + name + ".rc")) << name;
        const std::string storage = b.storage(name);
        ASSERT_GE(storage.size(), image.size()) << name;
        EXPECT_TRUE(storage.compare(0, image.size(), image) == 0) << name << ": storage differs from its image";
        EXPECT_EQ(std::string(storage.size() - image.size(), '\0'), storage.substr(image.size()))
            << name << ": written past its image";
    }
}

// Boards seen when DB starts are known by bus and full port path. With -s, a board already at the
// picked board's ports on another bus is never taken for it; without -s, neither is a board whose
// deep path gives the same location id on another bus.
TEST(SeveralBoards, DbNeverTakesABoardSeenAtTheStartOnAnotherBus)
{
    struct Case {
        const char* what;
        const char* ports;
        bool selector;
    };
    const Case cases[] = {
        {"no -s, deep ports on another bus (same location id)", "1.2.3.4", false},
        {"-s, same ports on another bus", "1", true},
    };
    for (const Case& c : cases) {
        bool ran = false;
        // Without -s the first board listed is picked: place the own board on the bus listed first.
        for (const unsigned ownBus : {2u, 1u}) {
            const unsigned otherBus = 3 - ownBus;
            Bench b;
            b.addUsb("own", kZq40Anywhere + "bcdusb=0x0200\nbus=" + std::to_string(ownBus) + "\nports=" + c.ports +
                                "\nserial=OWN\nreenum_delay_ms=500\n");
            b.addUsb("neighbour", kZq40Anywhere + "bcdusb=0x0201\nbus=" + std::to_string(otherBus) + "\nports=" + c.ports +
                                      "\n");
            if (!c.selector) {
                const auto probe = b.runProgram(Bench::probePath(), {"list"});
                const auto own = probe.out.find("bus=" + std::to_string(ownBus) + " ports=" + c.ports + " ");
                const auto other = probe.out.find("bus=" + std::to_string(otherBus) + " ports=" + c.ports + " ");
                ASSERT_TRUE(own != std::string::npos && other != std::string::npos) << probe.out;
                if (other < own)
                    continue;
            }
            ran = true;
            const std::string flashData = Pattern(4096, 81);
            std::vector<std::string> words = {"DB", SignedLoader(b, "l.bin", flashData)};
            if (c.selector)
                words.insert(words.begin(), {"-s", "OWN"});
            RunResult r = b.run(words);
            EXPECT_EQ(0, r.exitCode) << c.what << r.err;
            EXPECT_EQ(b.startupPrefix() + kSignedOkOut, r.out) << c.what;
            EXPECT_TRUE(r.events("cbw", "neighbour").empty()) << c.what << ": nothing goes to the neighbour";
            const auto data = r.events("data", "own");
            ASSERT_EQ(1u, data.size()) << c.what;
            EXPECT_EQ(zq::toHex(flashData.substr(0, 2048)), data[0].str("hex")) << c.what;
            EXPECT_LT(FindBoardEvent(r, "add", "own"), FindBoardEvent(r, "cbw", "own")) << c.what;
            break;
        }
        EXPECT_TRUE(ran) << c.what;
    }
}

// Without -s, a lone board that comes back at its own ports on another bus (a change of speed) is
// taken, as with -s, also where the location rule alone would pass it over (0x10101 after 0x20101).
TEST(SeveralBoards, DbWithoutSelectorTakesItsBoardBackOnAnotherBus)
{
    Bench b;
    b.addUsb("own", kZq40Anywhere + "bcdusb=0x0200\nbus=2\nports=1.1\nreenum_bus=1\n");
    const std::string flashData = Pattern(4096, 91);
    RunResult r = b.run({"DB", SignedLoader(b, "l.bin", flashData)});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(b.startupPrefix() + kSignedOkOut, r.out);
    const auto back = r.events("add", "own");
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(1, back[0].num("bus"));
    const auto data = r.events("data", "own");
    ASSERT_EQ(1u, data.size());
    EXPECT_EQ(zq::toHex(flashData.substr(0, 2048)), data[0].str("hex"));
}
