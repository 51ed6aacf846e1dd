// LD against emulated boards: which boards are listed, their lines, and the ids config.ini adds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Board {
    std::string name;
    std::string keys;
};

// One run of LD: the boards attached, the optional config.ini, and the exact output and exit
// status expected. The cases show 255 when no board is listed and 0 otherwise.
struct ListCase {
    const char* what;
    std::vector<Board> boards;
    std::string config;  // config.ini in the data directory; empty: none
    std::string lines;   // after the start-up lines
    int exitCode;
};

// Each case gets a new Bench, so no board or configuration carries over to the next. Output is
// compared whole, so an extra, missing or reordered line fails as well.
void run_listing(const ListCase& c)
{
    zq::Bench b;
    for (const auto& board : c.boards)
        b.addUsb(board.name, board.keys);
    // Without a file the tool also prints "Not found config.ini", which startupPrefix() accounts
    // for; writing an empty one would change that output.
    if (!c.config.empty())
        b.writeConfig(c.config);
    const auto r = b.run({"LD"});
    EXPECT_EQ(r.out, b.startupPrefix() + c.lines) << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_TRUE(r.events("cbw").empty()) << c.what << ": LD sends no command blocks";
}

// In the expected lines LocationID is the bus followed by two digits for each port: bus 1, port 2
// gives 102. The even bcdusb gives Mode=Maskrom, the odd ones below give Loader.
const Board kMaskrom{"maskrom", "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\nserial=SN-MASK\nbus=1\nports=2\n"};
const Board kLoader{"loader", "vid=0x5a51\npid=0x0110\nbcdusb=0x0201\nbus=2\nports=1.4\n"};
const Board kMsc{"msc", "vid=0x5a52\npid=0x0020\nbcdusb=0x0201\ninterface=msc\nserial=MSC1\nbus=1\nports=3\n"};
// This product id is in no known family, but the vendor id is enough for the board to be listed,
// unlike kBelowBoardRange, whose product id is too low.
const Board kUnknownFamily{"unknown", "vid=0x5a52\npid=0x0999\nbcdusb=0x0201\nserial=U1\nbus=3\nports=1.2.3\n"};
const Board kBelowBoardRange{"lowpid", "vid=0x5a52\npid=0x0099\nbcdusb=0x0201\nbus=1\nports=5\n"};
const Board kUnrelated{"mouse", "vid=0x1234\npid=0x5678\nbcdusb=0x0200\nserial=M1\nbus=1\nports=1\n"};
const Board kDeep{"deep", "vid=0x5a52\npid=0x0180\nbcdusb=0x0201\nbus=5\nports=1.2.3.4\n"};

// Serials of 59 characters (what the 60-byte field holds) and of 126 (the most USB allows).
std::string serial_of(std::size_t length)
{
    // The letters run A to Z and start again, so a shorter serial is always a prefix of a longer
    // one. That lets serial_of(59) stand for the truncated form of serial_of(126).
    std::string s;
    for (std::size_t i = 0; s.size() < length; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}
Board serial_board(std::size_t length)
{
    return {"long", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=2\nserial=" + serial_of(length) + "\n"};
}

}  // namespace

TEST(Listing, NoToolBoards)
{
    run_listing({"nothing attached", {}, "", "List of zqusb connected(0)\r\n", 255});
    // Three reasons to be left out: a foreign vendor id, a mass-storage interface, and a product
    // id below the board range.
    run_listing({"only unrelated and mass-storage devices", {kUnrelated, kMsc, kBelowBoardRange}, "",
                 "List of zqusb connected(0)\r\n", 255});
}

TEST(Listing, OneBoardInEachMode)
{
    run_listing({"mask ROM with serial", {kMaskrom}, "",
                 "List of zqusb connected(1)\r\n"
                 "DevNo=1\tVid=0x5a52,Pid=0x140,LocationID=102\tMode=Maskrom\tSerialNo=SN-MASK\r\n",
                 0});
    // Bus 2 with ports 1.4 becomes 2, 01, 04, printed as 20104. A board without a serial has no
    // SerialNo field at all, nor the tab before it.
    run_listing({"loader without serial behind a hub", {kLoader}, "",
                 "List of zqusb connected(1)\r\n"
                 "DevNo=1\tVid=0x5a51,Pid=0x110,LocationID=20104\tMode=Loader\r\n",
                 0});
    run_listing({"unknown family under the main vendor id", {kUnknownFamily}, "",
                 "List of zqusb connected(1)\r\n"
                 "DevNo=1\tVid=0x5a52,Pid=0x999,LocationID=3010203\tMode=Loader\tSerialNo=U1\r\n",
                 0});
    run_listing({"four ports deep: the bus number is shifted out", {kDeep}, "",
                 "List of zqusb connected(1)\r\n"
                 "DevNo=1\tVid=0x5a52,Pid=0x180,LocationID=1020304\tMode=Loader\r\n",
                 0});
    // Control characters in a serial would split the line or its fields: shown as \xHH. (The
    // emulation's device records cannot hold a CR or LF; a tab shows the rule.)
    run_listing({"serial with a tab",
                 {{"ctl", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=2\nserial=A\\tB\n"}}, "",
                 "List of zqusb connected(1)\r\n"
                 "DevNo=1\tVid=0x5a52,Pid=0x140,LocationID=102\tMode=Loader\tSerialNo=A\\x09B\r\n",
                 0});
    // Both lengths expect the same line: 59 characters just fit, and 126 are cut to those same
    // first 59, ending in G.
    for (const std::size_t length : {std::size_t{59}, std::size_t{126}})
        run_listing({length == 59 ? "59-character serial kept whole" : "126-character serial cut to 59",
                     {serial_board(length)}, "",
                     "List of zqusb connected(1)\r\n"
                     "DevNo=1\tVid=0x5a52,Pid=0x140,LocationID=102\tMode=Loader\tSerialNo=" + serial_of(59) + "\r\n",
                     0});
}

TEST(Listing, SeveralBoardsInEnumerationOrder)
{
    // The boards are added with bus 1 first but listed from bus 3 down to bus 1, so the order does
    // not follow the scenario. Devices left out take no DevNo: the numbers run 1 to 3 without
    // gaps.
    run_listing({"mixed bus",
                 {kMaskrom, kLoader, kMsc, kUnknownFamily, kBelowBoardRange, kUnrelated},
                 "",
                 "List of zqusb connected(3)\r\n"
                 "DevNo=1\tVid=0x5a52,Pid=0x999,LocationID=3010203\tMode=Loader\tSerialNo=U1\r\n"
                 "DevNo=2\tVid=0x5a51,Pid=0x110,LocationID=20104\tMode=Loader\r\n"
                 "DevNo=3\tVid=0x5a52,Pid=0x140,LocationID=102\tMode=Maskrom\tSerialNo=SN-MASK\r\n",
                 0});
}

TEST(Listing, ConfiguredIds)
{
    const Board aliasA{"a", "vid=0x1111\npid=0x0001\nbcdusb=0x0200\nbus=1\nports=1\n"};
    const Board aliasB{"b", "vid=0x2222\npid=0x0002\nbcdusb=0x0201\nbus=1\nports=2\n"};
    // The baseline: neither vendor id is known by itself, so a listing in the next case can come
    // only from the configuration.
    run_listing({"no alias", {aliasA, aliasB}, "", "List of zqusb connected(0)\r\n", 255});
    // The second line replaces the first, and its upper-case key shows that case does not matter.
    // The third has three ids instead of four, so it is ignored rather than clearing the setting.
    // Only board b is listed, with its own ids 0x2222 and 0x2, not those it is an alias of.
    run_listing({"the last valid zqusb_id wins",
                 {aliasA, aliasB},
                 "zqusb_id=1111#0001#5a52#0140\nZQUSB_ID=2222#0002#5a52#0180\nzqusb_id=1111#0001#5a52\n",
                 "List of zqusb connected(1)\r\n"
                 "DevNo=1\tVid=0x2222,Pid=0x2,LocationID=102\tMode=Loader\r\n",
                 0});
    // 5a52#0999 is listed when a board really carries those ids, as kUnknownFamily shows, but it
    // cannot serve as the target of an alias.
    run_listing({"an alias of an unknown pair adds nothing", {aliasA}, "zqusb_id=1111#0001#5a52#0999\n",
                 "List of zqusb connected(0)\r\n", 255});
    // msc_id turns a listed board into a mass-storage device, which LD leaves out.
    run_listing({"msc_id", {kMaskrom, kLoader}, "msc_id=5a52#0140\n",
                 "List of zqusb connected(1)\r\n"
                 "DevNo=1\tVid=0x5a51,Pid=0x110,LocationID=20104\tMode=Loader\r\n",
                 0});
}
