// TD, RD and RS end to end against an emulated loader board: what the board receives, the exact
// console and log lines, exit status, and the status resynchronisation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Plays each scenario against a fresh zq::Bench: a text description of a board goes in through
// addUsb, the tool runs, and its exit status, console text, log lines and the command blocks the
// board recorded are compared with the expected ones. The list of opcodes shows how far a command
// got: an empty list is a refusal before anything was sent, and a single entry after a disturbed
// status means the command was not repeated. TD and RD rows share run_cases, while RS has a loop
// of its own because its rows also need three image files. Faults are further lines appended to
// the board description, so they must be in place before the run.
constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";
// Differs from kLoaderBoard in bcdusb alone, 0x0200 against 0x0201, so a row can change the mode
// while vid and pid stay the same.
constexpr const char* kMaskRomBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0200\n";
constexpr const char* kMscBoard = "vid=0x5a52\npid=0x0020\ninterface=msc\n";
// The two blanks after "The" are part of the expected text. The TD and RD rows expect one more
// line end after it, the RS row does not.
const std::string kRefused = "The  Device did not support this operation!\r\n";

// Compares whole lines, so an expected entry has to give the complete text; a prefix or fragment
// does not match.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One row for run_cases. `out` and `opcodes` are compared in full, whereas `log` lists lines that
// must be present among possible others.
struct CommandCase {
    const char* name;
    std::string board;
    std::vector<std::string> words;
    int exitCode;
    std::string out;  // after the start-up lines
    std::vector<std::string> log;
    std::vector<long long> opcodes;  // command blocks the board saw
};

void run_cases(const std::vector<CommandCase>& cases)
{
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new bench for each row keeps the log apart: with a shared one, a line written for an
        // earlier row could satisfy the check of a later one.
        zq::Bench b;
        b.addUsb("board", tc.board);
        const zq::RunResult r = b.run(tc.words);
        EXPECT_EQ(r.exitCode, tc.exitCode);
        EXPECT_EQ(r.out, b.startupPrefix() + tc.out);
        const auto log = b.logLines();
        for (const auto& line : tc.log)
            EXPECT_TRUE(contains(log, line)) << line;
        // Collected in the order the board recorded them, so the comparison catches a repeated,
        // missing or reordered command as well as a wrong one.
        std::vector<long long> opcodes;
        for (const auto& cbw : r.events("cbw", "board"))
            opcodes.push_back(cbw.num("opcode"));
        EXPECT_EQ(opcodes, tc.opcodes);
    }
}

}  // namespace

// Covers both the verdict of the board and the failures on the way to it. The last row has three
// stale statuses ahead of the right one and still expects a single 0x00 block: the tool gets back
// in step by reading on, not by asking again.
TEST(TestDevice, VerdictsAndFailureRows)
{
    // A std::string, because the rows append fault lines with +, which two character pointers do
    // not support.
    const std::string board = kLoaderBoard;
    run_cases({
        {"ready", board, {"TD"}, 0, "Test Device OK.\r\n", {}, {0x00}},
        {"ready in mask-ROM mode", kMaskRomBoard, {"TD"}, 0, "Test Device OK.\r\n", {}, {0x00}},
        {"not ready", board + "tur_status=1\n", {"TD"}, 255, "Test Device Fail!\r\n",
         {"Error:ZQU_TestDeviceReady failed,err=-6"}, {0x00}},
        {"short status", board + "fault=short_csw\n", {"TD"}, 255, "Test Device Fail!\r\n",
         {"Error:ZQU_Read failed,size=13,read=12", "Error:ZQU_TestDeviceReady failed,err=-4"}, {0x00}},
        {"mass storage", kMscBoard, {"TD"}, 255, kRefused + "\r\n", {}, {}},
        {"not claimed", board + "interface=vendor-out-only\n", {"TD"}, 255,
         "Test Device quit,Creating comm object failed!\r\n", {}, {}},
        {"stale status, then the right one", board + "fault=stale_csw count=3\n", {"TD"}, 0, "Test Device OK.\r\n", {},
         {0x00}},
    });
}

TEST(ResetDevice, SubCodesAndFailureRows)
{
    const std::string board = kLoaderBoard;
    // The err value in the log tells the rows apart where the console text is the same: -8 for a
    // status that reports failure, -4 for a status cut to 12 of its 13 bytes, -3 when the command
    // itself could not be written.
    run_cases({
        {"refused", board + "fault=status opcode=0xff\n", {"RD"}, 255, "Reset Device Fail!\r\n",
         {"Error:ZQU_ResetDevice failed,err=-8"}, {0xFF}},
        {"mass storage", kMscBoard, {"RD"}, 255, kRefused + "\r\n", {}, {}},
        {"not claimed", board + "interface=vendor-out-only\n", {"RD", "2"}, 255,
         "Reset Device quit,Creating comm object failed!\r\n", {}, {}},
        {"stale status, then the right one", board + "fault=stale_csw count=2\n", {"RD", "1"}, 0,
         "Reset Device OK.\r\n", {}, {0xFF}},
        // The board took the command and left (20 ms later) before its status, held 500 ms, was
        // read: it is resetting.
        {"gone after taking the command",
         board + "after_device_reset=gone\nfault=delay ms=500 opcode=0xff\n", {"RD"}, 0, "Reset Device OK.\r\n",
         {"Error:ZQU_Read failed,err=-4",
          "ZQU_ResetDevice: the device left the bus after taking the reset command, it is resetting"},
         {0xFF}},
        // Gone before the command was taken: a failure, as before.
        {"gone before taking the command", board + "fault=unplug opcode=0xff\n", {"RD"}, 255,
         "Reset Device Fail!\r\n", {"Error:ZQU_Write failed,err=-4", "Error:ZQU_ResetDevice failed,err=-3"}, {0xFF}},
        // A status that fails while the board stays is a failure, as before.
        {"short status", board + "fault=short_csw opcode=0xff\n", {"RD"}, 255, "Reset Device Fail!\r\n",
         {"Error:ZQU_Read failed,size=13,read=12", "Error:ZQU_ResetDevice failed,err=-4"}, {0xFF}},
    });
    // Pairs the word given after RD with the sub-code the board must see. No word at all gives 0,
    // and "0x5" gives 5, so hexadecimal is accepted beside decimal.
    for (const auto& [word, sub] : std::vector<std::pair<std::string, long long>>{{"", 0}, {"3", 3}, {"0x5", 5}}) {
        SCOPED_TRACE(word);
        zq::Bench b;
        b.addUsb("board", kLoaderBoard);
        std::vector<std::string> words = {"RD"};
        if (!word.empty())
            words.push_back(word);
        const zq::RunResult r = b.run(words);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, b.startupPrefix() + "Reset Device OK.\r\n");
        const auto cbws = r.events("cbw", "board");
        // Fatal on purpose: with no block recorded, cbws[0] below would index an empty vector.
        ASSERT_EQ(cbws.size(), 1u);
        EXPECT_EQ(cbws[0].num("opcode"), 0xFF);
        EXPECT_EQ(cbws[0].num("subcode"), sub);
        EXPECT_EQ(cbws[0].num("cb_length"), 6);
    }

    // A status left behind by an earlier run (here its own, queued again before the new answer)
    // must not pass for the new run's answer: every run draws its own tags.
    {
        SCOPED_TRACE("stale status from an earlier run");
        zq::Bench b;
        // Both faults wait for the second reset command. The old status, which reports success, is
        // queued first and the real one, which reports failure, follows; a run that accepted the
        // old one would print OK and exit with 0.
        b.addUsb("board", board + "fault1=stale_csw opcode=0xff nth=2\nfault2=status opcode=0xff nth=2\n");
        // Both runs share one script, so `r` holds the events of both and their tags can be
        // compared. Each exit status goes to a file, since the script has just one of its own.
        const zq::RunResult r = b.runScript(
            "\"$ZQ\" RD >\"$WORK/first.out\" 2>&1; echo $? >\"$WORK/first.rc\"\n"
            "\"$ZQ\" RD >\"$WORK/second.out\" 2>&1; echo $? >\"$WORK/second.rc\"\n");
        EXPECT_EQ(zq::readFile(b.workDir() + "/first.rc"), "0\n");
        EXPECT_EQ(zq::readFile(b.workDir() + "/second.out"), b.startupPrefix() + "Reset Device Fail!\r\n");
        EXPECT_EQ(zq::readFile(b.workDir() + "/second.rc"), "255\n");
        const auto cbws = r.events("cbw", "board");
        ASSERT_EQ(cbws.size(), 2u);
        EXPECT_NE(cbws[0].num("tag"), cbws[1].num("tag"));
        // Needed because fault2 alone would also make the second run fail; two fault events show
        // that the stale status really was sent.
        EXPECT_EQ(r.events("fault", "board").size(), 2u) << "the stale status was there to be taken";
    }
}

// Follows the three addresses and file sizes into the block sent with 0x18, then expects 0x19 to
// start the system.
TEST(RunSystem, SendsTheParameterBlockByteForByteThenStartsIt)
{
    zq::Bench b;
    b.addUsb("board", kLoaderBoard);
    std::vector<std::string> files;
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, off_t>>{{"uboot.img", 1048576}, {"trust.img", 4194304}, {"boot.img", 20971520}}) {
        files.push_back(b.writeFile(name, ""));
        // Only the size of each image matters here, so the empty file is stretched with truncate
        // and no content has to be written.
        ASSERT_EQ(truncate(files.back().c_str(), size), 0);
    }
    // Addresses are given in sectors and sent in bytes: 0x2000 * 512 = 0x400000, which appears
    // little-endian as 00004000. The sizes are sent likewise: 20971520 is 0x1400000, so 00004001.
    const zq::RunResult r = b.run({"RS", "0x2000", "0x4000", "0x8000", files[0], files[1], files[2]});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, b.startupPrefix() + "start to run system...\r\nrun system ok.\r\n");
    const auto cbws = r.events("cbw", "board");
    ASSERT_EQ(cbws.size(), 2u);
    EXPECT_EQ(cbws[0].num("opcode"), 0x18);
    EXPECT_EQ(cbws[0].num("subcode"), 0xAA);
    // An 8-byte head and three entries of 16 bytes: 8 + 3 * 16 = 56.
    EXPECT_EQ(cbws[0].num("length"), 56);
    EXPECT_EQ(cbws[0].num("transfer_length"), 56);
    EXPECT_EQ(cbws[1].num("opcode"), 0x19);
    EXPECT_EQ(cbws[1].num("subcode"), 0xAA);
    // "RSPM", 3, then (type, address in bytes, size, 0) for uboot, trust and boot.
    EXPECT_EQ(r.hexData("board"), std::string("5253504d") + "03000000" +          //
                                      "02000000" + "00004000" + "00001000" + "00000000" +  //
                                      "01000000" + "00008000" + "00004000" + "00000000" +  //
                                      "04000000" + "00000001" + "00004001" + "00000000");
}

// Each row stops RS at a different stage. The opcodes tell which: none for a bad file or device,
// 0x18 alone when the block is refused, both when the start is refused.
TEST(RunSystem, FailureRows)
{
    const std::string board = kLoaderBoard;
    struct Case {
        const char* name;
        std::string board;
        int missing;  // index of the file that does not exist (or is a FIFO), -1 for none
        std::string out;
        std::string log;  // "@" stands for the missing file's path; the log reader drops line ends
        std::vector<long long> opcodes;
        // Takes effect only together with `missing`, because the FIFO is made at that file's path.
        bool fifo = false;  // the `missing` file is a FIFO without a writer
        int huge = -1;      // index of the file made 4 GiB long (sparse), -1 for none
    };
    // 4294967296 is 2^32, one more than the 4-byte size field of the parameter block can hold.
    const std::string tooBig = "ERROR:get_file_size-->size of @ does not fit,size=4294967296";
    const std::vector<Case> cases = {
        {"mass storage", kMscBoard, -1, kRefused, "", {}},
        {"trust is a FIFO", board, 1, "Failed to get size of trust!\r\n",
         "get_file_size failed,err=22,can't open file: @", {}, true},
        {"uboot of 4 GiB", board, -1, "Failed to get size of uboot!\r\n", tooBig, {}, false, 0},
        {"trust of 4 GiB", board, -1, "Failed to get size of trust!\r\n", tooBig, {}, false, 1},
        {"boot of 4 GiB", board, -1, "Failed to get size of boot!\r\n", tooBig, {}, false, 2},
        {"uboot missing", board, 0, "Failed to get size of uboot!\r\n", "get_file_size failed,err=2,can't open file: @", {}},
        {"trust missing", board, 1, "Failed to get size of trust!\r\n", "get_file_size failed,err=2,can't open file: @", {}},
        {"boot missing", board, 2, "Failed to get size of boot!\r\n", "get_file_size failed,err=2,can't open file: @", {}},
        {"not claimed", board + "interface=vendor-out-only\n", -1, "Run System quit, creating comm object failed!\r\n",
         "", {}},
        {"block refused", board + "fault=status opcode=0x18\n", -1, "start to run system...\r\nFailed to send param!\r\n",
         "Error: ZQU_WriteSDRam failed, err=-8", {0x18}},
        {"start refused", board + "fault=status opcode=0x19\n", -1, "start to run system...\r\nFailed to run system!\r\n",
         "Error: ZQU_RunSDRam failed, err=-8", {0x18, 0x19}},
        {"stale status on the block", board + "fault=stale_csw opcode=0x18\n", -1,
         "start to run system...\r\nFailed to send param!\r\n", "Error: ZQU_WriteSDRam failed, err=-5", {0x18}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        zq::Bench b;
        b.addUsb("board", tc.board);
        std::vector<std::string> words = {"RS", "1", "2", "3"};
        for (int i = 0; i < 3; ++i) {
            const std::string name = "f" + std::to_string(i) + ".img";
            // The missing file gets a path that is never written, while the others get four bytes,
            // enough to pass the size check.
            words.push_back(i == tc.missing ? b.workDir() + "/none" + name : b.writeFile(name, "1234"));
            // An ordinary open of a FIFO for reading waits until a writer appears, so this row
            // also shows that the tool does not hang on one.
            if (i == tc.missing && tc.fifo) {
                ASSERT_EQ(mkfifo(words.back().c_str(), 0600), 0);
            }
            if (i == tc.huge) {
                // The shift is done in off_t, as 1 << 32 does not fit an int. The file stays
                // sparse and takes next to no disk space.
                ASSERT_EQ(truncate(words.back().c_str(), off_t{1} << 32), 0);
            }
        }
        const zq::RunResult r = b.run(words, 20);
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + tc.out);
        if (!tc.log.empty()) {
            std::string line = tc.log;
            // A row names its file through `missing` or, failing that, `huge`. With neither, the
            // log text is used as it stands.
            const int named = tc.missing >= 0 ? tc.missing : tc.huge;
            // The files follow "RS" and three addresses, so file 1 is words[5]. A row that names a
            // file and has a log text must contain "@", otherwise replace would throw.
            if (named >= 0)
                line.replace(line.find('@'), 1, words[4 + static_cast<std::size_t>(named)]);
            EXPECT_TRUE(contains(b.logLines(), line)) << line;
        }
        std::vector<long long> opcodes;
        for (const auto& cbw : r.events("cbw", "board"))
            opcodes.push_back(cbw.num("opcode"));
        EXPECT_EQ(opcodes, tc.opcodes);
    }
}
