// Picking the board of a USB command (first board, -s by location id or serial), the order of checks,
// and the USB commands' argument errors, which come only after the pick. Against emulated boards.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

std::string label(const std::vector<std::string>& words)
{
    std::string s = "zqflasher";
    for (const auto& w : words)
        s += " '" + w + "'";
    return s;
}

// Names of the boards that received command blocks, in order.
std::vector<std::string> cbw_boards(const zq::RunResult& r)
{
    std::vector<std::string> names;
    for (const auto& e : r.events("cbw"))
        names.push_back(e.dev());
    return names;
}

// Two loader boards: X at location 0x102 with serial "104", Y at 0x104 with serial "SN-Y".
class TwoBoards : public ::testing::Test {
protected:
    void SetUp() override
    {
        b.addUsb("X", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nserial=104\nbus=1\nports=2\n");
        b.addUsb("Y", "vid=0x5a52\npid=0x0180\nbcdusb=0x0201\nserial=SN-Y\nbus=1\nports=4\n");
    }
    // The board libusb enumerates first, as a bare libusb client (zqprobe) sees the bus.
    std::string first_enumerated()
    {
        const auto r = b.runProgram(zq::Bench::probePath(), {"list"});
        const auto x = r.out.find("bus=1 ports=2 ");
        const auto y = r.out.find("bus=1 ports=4 ");
        EXPECT_TRUE(x != std::string::npos && y != std::string::npos) << r.out;
        return x < y ? "X" : "Y";
    }
    zq::Bench b;
};

}  // namespace

TEST_F(TwoBoards, SelectorPicksByLocationIdOrSerial)
{
    const std::string first = first_enumerated();
    struct Case {
        std::vector<std::string> words;
        std::string board;
    };
    const std::vector<Case> cases = {
        {{"TD"}, first},
        {{"-s", "102", "TD"}, "X"},
        {{"-S", "0x102", "td"}, "X"},
        {{"-s", "sn-y", "TD"}, "Y"},  // serials match ignoring case
        {{"-s", "SN-Y", "TD"}, "Y"},
        {{"-s", "1-2", "TD"}, "X"},  // the port path
        {{"-s", "1-4", "TD"}, "Y"},
    };
    for (const auto& c : cases) {
        const auto r = b.run(c.words);
        EXPECT_EQ(r.out, b.startupPrefix() + "Test Device OK.\r\n") << label(c.words);
        EXPECT_EQ(r.exitCode, 0) << label(c.words);
        EXPECT_EQ(cbw_boards(r), std::vector<std::string>{c.board}) << label(c.words);
    }
}

// Serials as long as the 60-byte field holds (59 characters) and as USB allows (126): a board is
// picked by the 59 characters that are kept, not by fewer nor by the full 126.
TEST(LongSerials, SelectorMatchesTheKeptCharacters)
{
    auto serial = [](char first, std::size_t length) {
        std::string s;
        for (std::size_t i = 0; s.size() < length; ++i)
            s += static_cast<char>(first + i % 26);
        return s;
    };
    const std::string s59 = serial('A', 59);
    const std::string s126 = "X" + serial('a', 125);  // differs from s59 also ignoring case
    zq::Bench b;
    b.addUsb("S59", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=2\nserial=" + s59 + "\n");
    b.addUsb("S126", "vid=0x5a52\npid=0x0180\nbcdusb=0x0201\nbus=1\nports=4\nserial=" + s126 + "\n");
    struct Case {
        std::string selector;
        std::string board;  // empty: no board matches
    };
    const std::vector<Case> cases = {
        {s59, "S59"},
        {s126.substr(0, 59), "S126"},
        {s59.substr(0, 58), ""},
        {s126, ""},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> words = {"-s", c.selector, "TD"};
        const auto r = b.run(words);
        const std::string expected = c.board.empty() ? "No found specific zqusb device!\r\n" : "Test Device OK.\r\n";
        EXPECT_EQ(r.out, b.startupPrefix() + expected) << label(words);
        EXPECT_EQ(r.exitCode, c.board.empty() ? 255 : 0) << label(words);
        EXPECT_EQ(cbw_boards(r), c.board.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.board})
            << label(words);
    }
}

TEST_F(TwoBoards, RefusedSelectorsAndCommandWordCheckedAfterThePick)
{
    struct Case {
        std::vector<std::string> words;
        std::string out;
        int exitCode;
    };
    const std::string noMatch = "No found specific zqusb device!\r\n";
    const std::string badWord = "command is invalid,please press zqflasher -h to check usage!\r\n";
    // "104" is X's serial and Y's location id: refused, naming both, in scan order.
    const std::string x = "1-2 (LocationID=102,SerialNo=104)";
    const std::string y = "1-4 (LocationID=104,SerialNo=SN-Y)";
    const std::string both = first_enumerated() == "X" ? x + ", " + y : y + ", " + x;
    const std::string ambiguous = "Selector 104 matches 2 zqusb devices: " + both + "; select one by its port path!\r\n";
    const std::vector<Case> cases = {
        {{"-s", "104", "TD"}, ambiguous, 255},
        {{"-s", "104", "RD", "9"}, ambiguous, 255},
        // An empty word (an unset variable) is no way to name a board.
        {{"-s", "", "TD"}, "the selector is empty\r\n", 255},
        {{"-s", "", "LD"}, "the selector is empty\r\n", 255},
        {{"-s", "102-Y", "TD"}, noMatch, 255},  // no location id 0x102 read from its prefix
        {{"-s", "1-3", "TD"}, noMatch, 255},
        {{"-s", "2-2", "TD"}, noMatch, 255},
        {{"-s", "999", "TD"}, noMatch, 255},
        {{"-s", "sn", "TD"}, noMatch, 255},
        {{"-s", "999", "bogus"}, noMatch, 255},  // the pick comes before the word check
        {{"-s", "999", "RD", "9"}, noMatch, 255},
        {{"bogus"}, badWord, 255},
        {{"H"}, badWord, 255},
        {{"V"}, badWord, 255},
        {{"-s", "102", "bogus"}, badWord, 255},
    };
    for (const auto& c : cases) {
        const auto r = b.run(c.words);
        EXPECT_EQ(r.out, b.startupPrefix() + c.out) << label(c.words);
        EXPECT_EQ(r.exitCode, c.exitCode) << label(c.words);
        EXPECT_TRUE(r.events("cbw").empty()) << label(c.words);
    }
}

// Selectors read whole, boards that one word names twice, and port paths that tell apart deep
// boards whose location ids coincide.
TEST(SelectorRules, WholeWordsAmbiguityAndPortPaths)
{
    struct Board {
        std::string name, bus, ports, serial;
    };
    struct Case {
        std::vector<Board> boards;
        std::string selector;
        std::string board;  // the board acted on; empty: refused with `out`
        std::string out;
    };
    const std::string ending = "; select one by its port path!\r\n";
    const std::vector<Case> cases = {
        // Read as a whole: the serial "102-Y", not location 0x102 (its hexadecimal prefix).
        {{{"X", "1", "2", "X1"}, {"Y", "1", "4", "102-Y"}}, "102-Y", "Y", ""},
        {{{"X", "1", "2", "X1"}, {"Y", "1", "4", "102-Y"}}, "0x102", "X", ""},
        {{{"X", "1", "2", "SAME"}, {"Y", "1", "4", "SAME"}}, "same", "",
         "Selector same matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=SAME), "
         "1-4 (LocationID=104,SerialNo=SAME)" + ending},
        {{{"X", "1", "2", "Dup"}, {"Y", "1", "4", "dUP"}}, "DUP", "",
         "Selector DUP matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=Dup), "
         "1-4 (LocationID=104,SerialNo=dUP)" + ending},
        // Location ids keep the last four ports only: both boards list as 1020304.
        {{{"P", "1", "1.2.3.4", ""}, {"Q", "2", "1.2.3.4", ""}}, "1020304", "",
         "Selector 1020304 matches 2 zqusb devices: 1-1.2.3.4 (LocationID=1020304), "
         "2-1.2.3.4 (LocationID=1020304)" + ending},
        {{{"P", "1", "1.2.3.4", ""}, {"Q", "2", "1.2.3.4", ""}}, "2-1.2.3.4", "Q", ""},
        {{{"P", "1", "1.2.3.4", ""}, {"Q", "2", "1.2.3.4", ""}}, "1-1.2.3.4", "P", ""},
        // Serials holding control characters are named with them as \xHH (the selector too).
        {{{"X", "1", "2", "E\x1b[2J\\tZ"}, {"Y", "1", "4", "E\x1b[2J\\tZ"}}, "E\x1b[2J\tZ", "",
         "Selector E\\x1B[2J\\x09Z matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=E\\x1B[2J\\x09Z), "
         "1-4 (LocationID=104,SerialNo=E\\x1B[2J\\x09Z)" + ending},
        // A port path that is another board's serial.
        {{{"X", "1", "2", "1-4"}, {"Y", "1", "4", ""}}, "1-4", "",
         "Selector 1-4 matches 2 zqusb devices: 1-2 (LocationID=102,SerialNo=1-4), 1-4 (LocationID=104)" + ending},
    };
    for (const auto& c : cases) {
        zq::Bench b;
        for (const auto& board : c.boards)
            b.addUsb(board.name, "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=" + board.bus + "\nports=" + board.ports +
                                     "\n" + (board.serial.empty() ? "" : "serial=" + board.serial + "\n"));
        const std::vector<std::string> words = {"-s", c.selector, "TD"};
        const auto r = b.run(words);
        if (c.board.empty()) {
            // The two boards are named in scan order: either order is the line.
            const std::size_t from = c.out.find(": ") + 2;
            const std::size_t comma = c.out.find(", ", from);
            const std::size_t to = c.out.find(ending);
            const std::string swapped = c.out.substr(0, from) + c.out.substr(comma + 2, to - comma - 2) + ", " +
                                        c.out.substr(from, comma - from) + ending;
            EXPECT_TRUE(r.out == b.startupPrefix() + c.out || r.out == b.startupPrefix() + swapped)
                << label(words) << "\n" << r.out;
            EXPECT_EQ(r.exitCode, 255) << label(words);
            EXPECT_TRUE(r.events("cbw").empty()) << label(words) << ": nothing may reach a board";
        } else {
            EXPECT_EQ(r.out, b.startupPrefix() + "Test Device OK.\r\n") << label(words);
            EXPECT_EQ(r.exitCode, 0) << label(words);
            EXPECT_EQ(cbw_boards(r), std::vector<std::string>{c.board}) << label(words);
        }
    }
}

TEST_F(TwoBoards, SelectorDoesNotNarrowTheListing)
{
    const auto all = b.run({"LD"});
    const auto selected = b.run({"-s", "102", "LD"});
    EXPECT_EQ(selected.out, all.out);
    EXPECT_EQ(selected.exitCode, 0);
    EXPECT_NE(all.out.find("List of zqusb connected(2)\r\n"), std::string::npos) << all.out;
}

TEST(UsbArguments, ErrorsAfterThePick)
{
    zq::Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nserial=B1\nbus=1\nports=2\n");
    const std::string dir = b.workDir();
    b.writeConfig("loader=" + dir + "\n");  // a directory is no loader
    const std::string f = b.writeFile("f.img", std::string(512, 'x'));
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const std::string subcode = "Subcode is invalid,please check!\r\n";
    const std::vector<Case> cases = {
        {{"RD", "6"}, subcode},
        {{"RD", "x"}, subcode},
        {{"RD", "-1"}, subcode},
        {{"RD", ""}, "Reset Device OK.\r\n"},  // the empty word reads as 0, a valid sub-code
        {{"RD", "1", "2"}, "Parameter of [RD] command is invalid,please check help!\r\n"},
        {{"RD", "x", "y"}, "Parameter of [RD] command is invalid,please check help!\r\n"},
        {{"WL", "16x", f}, "Begin is invalid,please check!\r\n"},
        // An empty word (an unset variable) picks no place; it does not read as sector 0.
        {{"WL", "", f}, "Begin is invalid,please check!\r\n"},
        {{"RS", "", "2", "3", f, f, f}, "Address of uboot is invalid,please check!\r\n"},
        {{"RS", "1", "", "3", f, f, f}, "Address of trust is invalid,please check!\r\n"},
        {{"RS", "1", "2", "", f, f, f}, "Address of boot is invalid,please check!\r\n"},
        {{"WL"}, "Parameter of [WL] command is invalid,please check help!\r\n"},
        {{"WL", "16"}, "Parameter of [WL] command is invalid,please check help!\r\n"},
        {{"WL", "16", f, "extra"}, "Parameter of [WL] command is invalid,please check help!\r\n"},
        {{"RS", "1", "2", "3", "a", "b"}, "Parameter of [RS] command is invalid,please check help!\r\n"},
        {{"RS", "1", "2", "3", "a", "b", "c", "d"}, "Parameter of [RS] command is invalid,please check help!\r\n"},
        {{"RS", "x", "y", "z", f, f, f}, "Address of uboot is invalid,please check!\r\n"},
        {{"RS", "1", "y", "z", f, f, f}, "Address of trust is invalid,please check!\r\n"},
        {{"RS", "1", "2", "0x1g", f, f, f}, "Address of boot is invalid,please check!\r\n"},
        // Sector numbers from 0x800000 on have no 32-bit byte address.
        {{"RS", "0x800000", "2", "3", f, f, f}, "Address of uboot is invalid,please check!\r\n"},
        {{"RS", "1", "8388608", "3", f, f, f}, "Address of trust is invalid,please check!\r\n"},
        {{"RS", "1", "2", "-1", f, f, f}, "Address of boot is invalid,please check!\r\n"},
        // Values past 32 bits are refused, not cut to their low 32 bits (16, 0x800, 5, 1).
        {{"WL", "0x100000010", f}, "Begin is invalid,please check!\r\n"},
        {{"WL", "18446744073709551616", f}, "Begin is invalid,please check!\r\n"},
        {{"RS", "0x100000800", "2", "3", f, f, f}, "Address of uboot is invalid,please check!\r\n"},
        {{"RD", "0x100000005"}, subcode},
        {{"RL", "0x100000000", "1", f}, "Begin is invalid,please check!\r\n"},
        {{"RL", "0", "0x100000001", f}, "Len is invalid,please check!\r\n"},
        {{"VL", "0x100000010", f}, "Begin is invalid,please check!\r\n"},
        {{"DB"}, "No found loader item from config!\r\n"},
        {{"unknown"}, "command is invalid,please press zqflasher -h to check usage!\r\n"},
    };
    for (const auto& c : cases) {
        const auto r = b.run(c.words);
        EXPECT_EQ(r.out, b.startupPrefix() + c.out) << label(c.words);
        const bool ok = c.out == "Reset Device OK.\r\n";
        EXPECT_EQ(r.exitCode, ok ? 0 : 255) << label(c.words);
        if (!ok) {
            EXPECT_TRUE(r.events("cbw").empty()) << label(c.words) << ": nothing may reach the board";
        }
    }
}

TEST(UsbArguments, NumberWordsReachTheBoard)
{
    zq::Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nbus=1\nports=2\n");
    const std::string f = b.writeFile("f.img", std::string(512, 'x'));

    // -N stands for 2^32 - N: -4294967295 is 1.
    for (const auto& [word, subcode] : {std::pair{"0x5", 5}, std::pair{"-4294967295", 1}}) {
        const auto reset = b.run({"RD", word});
        EXPECT_EQ(reset.exitCode, 0) << word;
        const auto resets = reset.events("cbw", "board");
        ASSERT_EQ(resets.size(), 1u) << word;
        EXPECT_EQ(resets[0].num("opcode"), 0xFF);
        EXPECT_EQ(resets[0].num("subcode"), subcode) << word;
    }

    for (const std::string begin : {"0x10", "020", "16"}) {
        const auto r = b.run({"WL", begin, f});
        EXPECT_EQ(r.exitCode, 0) << begin << "\n" << r.out;
        std::vector<long long> writeAddresses;
        for (const auto& e : r.events("cbw", "board"))
            if (e.num("opcode") == 0x15)
                writeAddresses.push_back(e.num("address"));
        EXPECT_EQ(writeAddresses, std::vector<long long>{16}) << begin;
    }

    // The last sector whose byte address fits 32 bits: 0x7FFFFF x 512 = 0xFFFFFE00.
    const auto run = b.run({"RS", "0x7FFFFF", "0", "0x7FFFFF", f, f, f});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.hexData("board").substr(0, 48), std::string("5253504d") + "03000000" +  //
                                                       "02000000" + "00feffff" + "00020000" + "00000000");
    EXPECT_EQ(run.hexData("board").substr(80, 32), std::string("04000000") + "00feffff" + "00020000" + "00000000");
}

TEST(UsbArguments, MassStorageBoardIsPickedButRefused)
{
    // msc_id makes an otherwise unknown pair a mass-storage device: USB commands now find it.
    zq::Bench b;
    b.addUsb("stick", "vid=0x4321\npid=0x0001\nbcdusb=0x0200\ninterface=msc\nbus=1\nports=1\n");
    const auto unknown = b.run({"TD"});
    EXPECT_EQ(unknown.out, b.startupPrefix() + "No found any zqusb device,please plug device in!\r\n");
    b.writeConfig("msc_id=4321#0001\n");
    const auto refused = b.run({"TD"});
    EXPECT_EQ(refused.out, b.startupPrefix() + "The  Device did not support this operation!\r\n\r\n");
    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_TRUE(refused.events("cbw").empty());
}
