// The dispatcher without boards: informational commands, the selector, the SPI commands' argument
// errors and number words, and USB command words that need a board. Whole output and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// Compared byte for byte, including tabs, trailing blanks and the \r\n line ends, so an edit to
// the tool's help has to be repeated here.
const std::string kUsage =
    "\r\n---------------------Tool Usage ---------------------\r\n"
    "Help:             H\r\n"
    "Version:          V\r\n"
    "------------------SPI Upgrade Command ------------------\r\n"
    "SPI DownloadBoot:\t\tSDB <Loader>\r\n"
    "SPI DownloadImage:\t\tSDI <-b|-t|-u> <Image> [Offset] [speed]\r\n"
    "SPI RunSystem:\t\tSRS \r\n"
    "SPI AutoTest:\t\tSAT [transfer_size_k] [transfer_count] [speed]\r\n"
    "------------------USB Upgrade Command ------------------\r\n"
    "ListDevice:\t\t    LD\r\n"
    "DownloadBoot:\t\tDB <Loader>\r\n"
    "TestDevice:\t\tTD\r\n"
    "WriteLBA:\t\tWL  <BeginSec> <File>\r\n"
    "RunSystem:\t\tRS <uboot_addr> <trust_addr> <boot_addr> <uboot> <trust> <boot>\r\n"
    "-------------------------------------------------------\r\n\r\n";
const std::string kVersion = "Zqflasher v1.1\r\n";
const std::string kNoDevice = "No found any zqusb device,please plug device in!\r\n";
const std::string kBadSelector = "Parameter is invalid!\r\n";
// LD without boards prints an empty list and still exits with 255.
const std::string kNoBoardList = "List of zqusb connected(0)\r\n";

// cmd is the upper-case name, since the message uses that form even when the word was typed as
// "sdb".
std::string bad_params(const char* cmd)
{
    return std::string("Parameter of [") + cmd + "] command is invalid,please check help!\r\n";
}

// One command line with its expected result. words leaves out the program name, and an empty list
// means a call without arguments.
struct Case {
    std::vector<std::string> words;
    std::string out;  // after the start-up lines
    int exitCode;
};

// Puts quotes around each word, so that an empty argument shows up as '' in a failure message.
std::string label(const std::vector<std::string>& words)
{
    std::string s = "zqflasher";
    for (const auto& w : words)
        s += " '" + w + "'";
    return s;
}

// Runs the cases one after another on a single bench. No config.ini may be written to it, because
// the expected prefix begins with the line that reports it missing. EXPECT is used so that one
// failing case does not hide the rest.
void run_cases(const std::vector<Case>& cases)
{
    zq::Bench b;
    const std::string prefix = "Not found config.ini\r\nProgram Data in " + b.exeDir() + "\r\n";
    for (const auto& c : cases) {
        const auto r = b.runNoBoards(c.words);
        EXPECT_EQ(r.out, prefix + c.out) << label(c.words);
        EXPECT_EQ(r.exitCode, c.exitCode) << label(c.words);
    }
}

}  // namespace

// These words are matched without regard to case, and words after them are ignored. A near miss
// such as "-help" or "--vers" is treated like an unknown command and ends at the search for a
// board.
TEST(Dispatch, InformationalCommands)
{
    run_cases({
        {{}, kUsage, 0},
        {{"-h"}, kUsage, 0},
        {{"-H", "extra", "words"}, kUsage, 0},
        {{"-v"}, kVersion, 0},
        {{"-V", "extra"}, kVersion, 0},
        {{"--help"}, kUsage, 0},
        {{"--HELP", "extra", "words"}, kUsage, 0},
        {{"--Help"}, kUsage, 0},
        {{"--version"}, kVersion, 0},
        {{"--VERSION", "extra"}, kVersion, 0},
        {{"--help="}, kNoDevice, 255},  // only the exact words
        {{"-help"}, kNoDevice, 255},
        {{"--vers"}, kNoDevice, 255},
        {{"LD"}, kNoBoardList, 255},
        {{"ld", "extra"}, kNoBoardList, 255},
    });
}

// A selector takes two words and needs a command behind them. That is checked first: "-s" with an
// empty word and no command gives the general message, while the same pair followed by TD gives
// the one about the empty selector. In "-s 102 -s" the second "-s" stands where the command
// belongs and is an unknown word.
TEST(Dispatch, Selector)
{
    run_cases({
        {{"-s"}, kBadSelector, 255},
        {{"-S"}, kBadSelector, 255},
        {{"-s", "102"}, kBadSelector, 255},
        {{"-s", ""}, kBadSelector, 255},
        {{"-s", "102", "-v"}, kVersion, 0},   // the selector pair is dropped before the command word
        {{"-S", "SN1", "-h"}, kUsage, 0},
        {{"-s", "102", "--help", "extra"}, kUsage, 0},
        {{"-S", "SN1", "--VERSION"}, kVersion, 0},
        {{"-s", "102", "--version", "extra", "words"}, kVersion, 0},
        {{"-s", "102", "LD"}, kNoBoardList, 255},
        // An empty selector (an unset variable) is refused whatever the command.
        {{"-s", "", "TD"}, "the selector is empty\r\n", 255},
        {{"-s", "", "SRS"}, "the selector is empty\r\n", 255},
        {{"-S", "", "-v"}, "the selector is empty\r\n", 255},
        {{"-s", "102", "-s"}, kNoDevice, 255},  // only the first word is a selector
        {{"-s", "102", "SRS", "x"}, bad_params("SRS"), 255},
    });
}

// With no board attached, wrong arguments and unknown words give the same answer as a correct TD,
// so the search for a board comes before both checks. A change that validates arguments first
// would alter the messages for "WL 16x file" and "RS 1".
TEST(Dispatch, UsbCommandsNeedABoardBeforeTheirArguments)
{
    run_cases({
        {{"TD"}, kNoDevice, 255},
        {{"rd", "9"}, kNoDevice, 255},
        {{"RD", "1", "2"}, kNoDevice, 255},
        {{"DB"}, kNoDevice, 255},
        {{"WL"}, kNoDevice, 255},
        {{"WL", "16x", "file"}, kNoDevice, 255},
        {{"RL", "x", "1", "file"}, kNoDevice, 255},
        {{"RS", "1"}, kNoDevice, 255},
        {{"H"}, kNoDevice, 255},  // H and V alone are not commands
        {{"V"}, kNoDevice, 255},
        {{"bogus"}, kNoDevice, 255},
        {{""}, kNoDevice, 255},
    });
}

// The number of words is checked before their values, so "SAT x y z w" reports its parameters and
// not its size. After that the values are checked from left to right and the first bad one is
// named: "SAT x y z" blames transfer_size. SDI is looser, as a fifth word does not count as an
// error and the offset is reported instead.
TEST(Dispatch, SpiArgumentErrors)
{
    // Speeds are in MHz: 4295 x 1000000 is 4295000000, just above the 32-bit limit of 4294967295,
    // while 4294 still fits and is accepted in the next test. "08" fails because a leading 0 means
    // octal, which has no digit 8. An empty word depends on its place: it is refused as an offset,
    // size or count but accepted as a speed.
    run_cases({
        {{"SDB"}, bad_params("SDB"), 255},
        {{"sdb"}, bad_params("SDB"), 255},
        {{"SRS", "x"}, bad_params("SRS"), 255},
        {{"SRS", ""}, bad_params("SRS"), 255},
        {{"SAT", "1", "2", "3", "4"}, bad_params("SAT"), 255},
        {{"SAT", "x", "y", "z", "w"}, bad_params("SAT"), 255},
        {{"SAT", "16x"}, "transfer_size is invalid,please check!\r\n", 255},
        {{"SAT", "1", "-"}, "transfer_count is invalid,please check!\r\n", 255},
        {{"SAT", "1", "2", "0x"}, "speed is invalid,please check!\r\n", 255},
        {{"SAT", "x", "y", "z"}, "transfer_size is invalid,please check!\r\n", 255},
        {{"SAT", "-1"}, "transfer_size is invalid,please check!\r\n", 255},
        {{"SAT", "65"}, "transfer_size is invalid,please check!\r\n", 255},  // past the 64 KiB window
        {{"SAT", "1", "1", "4295"}, "speed is invalid,please check!\r\n", 255},
        // An empty size or count reads as 0, which moves no data.
        {{"SAT", ""}, "transfer_size is invalid,please check!\r\n", 255},
        {{"SAT", "", "", ""}, "transfer_size is invalid,please check!\r\n", 255},
        {{"SAT", "1", ""}, "transfer_count is invalid,please check!\r\n", 255},
        {{"SDI"}, bad_params("SDI"), 255},
        {{"SDI", "-b"}, bad_params("SDI"), 255},
        {{"SDI", "-b", "img", "16x"}, "offset is invalid,please check!\r\n", 255},
        {{"SDI", "-b", "img", ""}, "offset is invalid,please check!\r\n", 255},  // an unset variable, not 0
        {{"SDI", "-u", "img", "", "10"}, "offset is invalid,please check!\r\n", 255},
        {{"SDI", "-b", "img", "0x10", "1.5"}, "speed is invalid,please check!\r\n", 255},
        {{"SDI", "-b", "img", "x", "y", "extra"}, "offset is invalid,please check!\r\n", 255},
        {{"SDI", "-b", "img", "0x10", "4295"}, "speed is invalid,please check!\r\n", 255},
        {{"SSS", "1", "2"}, bad_params("SSS"), 255},
        {{"SSS", "x", "y"}, bad_params("SSS"), 255},
        {{"SSS", "16x"}, "speed is invalid,please check!\r\n", 255},
        {{"SSS", "08"}, "speed is invalid,please check!\r\n", 255},
        // speed x 1000000 Hz must fit 32 bits (SSS 5000 would set 705 MHz).
        {{"SSS", "4295"}, "speed is invalid,please check!\r\n", 255},
        {{"SSS", "5000"}, "speed is invalid,please check!\r\n", 255},
        {{"SSS", "-1"}, "speed is invalid,please check!\r\n", 255},
        // Values past 32 bits are refused, not cut to their low 32 bits (16, 0, 64, 10, 0, 16).
        {{"SSS", "4294967312"}, "speed is invalid,please check!\r\n", 255},
        {{"SAT", "4294967296"}, "transfer_size is invalid,please check!\r\n", 255},
        {{"SAT", "0x100000040", "1"}, "transfer_size is invalid,please check!\r\n", 255},
        {{"SAT", "1", "0x10000000a"}, "transfer_count is invalid,please check!\r\n", 255},
        {{"SDI", "-b", "img", "0x100000000"}, "offset is invalid,please check!\r\n", 255},
        {{"SDI", "-b", "img", "0x10", "4294967312"}, "speed is invalid,please check!\r\n", 255},
    });
}

// The counterpart of the refusals above, holding the values just inside the limits: 64 for the
// transfer size where 65 fails, and 4294 for the speed where 4295 fails.
TEST(Dispatch, NumberWordsThatParseReachTheCommand)
{
    // What the SPI commands print past the argument check depends on the machine's /dev;
    // here it only matters that no argument message appears.
    zq::Bench b;
    // 0x10, 020 and 16 are the same number in hexadecimal, octal and decimal. -1 passes as size
    // and count when given together with a speed, and as the speed of SDI, although "SAT -1" and
    // "SSS -1" are refused.
    const std::vector<std::vector<std::string>> accepted = {
        {"SSS", "0x10"}, {"SSS", "020"}, {"SSS", "16"}, {"SSS", "4294"}, {"SSS", ""},
        {"SAT", "-1", "-1", "5"}, {"SAT", "64", "1", "4294"}, {"SAT", "1", "1", ""},
        {"SDI", "-b", "/nonexistent.img", "020", "-1"}, {"SDI", "-b", "/nonexistent.img", "020", "4294"},
        {"SDI", "-b", "/nonexistent.img", "020", ""},  // an empty speed leaves the clock as it is
    };
    for (const auto& words : accepted) {
        const auto r = b.runNoBoards(words);
        // The argument messages in this file share the word "invalid", so one search covers them.
        // The exit status is left unchecked because it may differ between machines.
        EXPECT_EQ(r.out.find("invalid"), std::string::npos) << label(words) << "\n" << r.out;
    }
}
