// RL end to end: what WL wrote to the emulated board comes back byte for byte; argument checks;
// failures of the board leave the target file as it was and nothing beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Uses the emulated board's storage as the link between two commands: WL fills it, RL reads it
// into a new file, and the two files are compared. reads_of turns the recorded command blocks into
// (sector, count) pairs, which show how a range was cut into pieces of at most 128 sectors. The
// remaining tests stop RL at different points, from its arguments to a fault in the middle of the
// transfer, and check both what reached the board and what became of the target file.
constexpr const char* kLoaderBoard = "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n";

// Prepares test data through the shell. A failed ASSERT leaves only this function, so the calling
// test carries on after it. For a pipeline the status is that of its last command.
void host(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Sorted because directory iteration has no defined order. A directory that does not exist throws
// here instead of giving an empty list, so a wrong path cannot pass for "nothing left behind".
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The read command blocks of a run: (sector, count), checking their fixed fields.
std::vector<std::pair<long long, long long>> reads_of(const zq::RunResult& r)
{
    // Suits runs of RL alone: a block with another opcode fails the check, yet its pair is still
    // added to the result.
    std::vector<std::pair<long long, long long>> reads;
    for (const auto& cbw : r.events("cbw", "board")) {
        EXPECT_EQ(cbw.num("opcode"), 0x14);
        EXPECT_EQ(cbw.num("flags"), 0x80);
        EXPECT_EQ(cbw.num("cb_length"), 10);
        EXPECT_EQ(cbw.num("transfer_length"), cbw.num("length") * 512);
        reads.emplace_back(cbw.num("address"), cbw.num("length"));
    }
    return reads;
}

}  // namespace

// Writes a plain file and a sparse image to separate areas, then reads both back. The first ends
// before sector 0x10 + 586 = 602, well below 0x800, where the second begins.
TEST(ReadBack, RawFileAndSparseImageComeBackAsWritten)
{
    zq::Bench b;
    b.addUsb("board", kLoaderBoard);
    const std::string w = b.workDir();
    // 300000 bytes: 586 sectors, the last one padded with zeros by WL.
    host("head -c 300000 /dev/urandom > " + w + "/raw.bin");
    // The pieces add up to 1721576 bytes; truncate cuts them to 1720320, which is 420 blocks of
    // the 4096 bytes given to img2simg.
    host("{ head -c 100000 /dev/urandom; head -c 300000 /dev/zero; yes abcd | head -c 200000;"
         " head -c 70000 /dev/urandom; head -c 1048576 /dev/zero; head -c 3000 /dev/urandom; } > " +
         w + "/content.raw && truncate -s 1720320 " + w + "/content.raw");
    // WL is given the sparse image but RL returns plain sectors, so the expansion made by simg2img
    // is what the read must match.
    host("img2simg " + w + "/content.raw " + w + "/image.simg 4096 && simg2img " + w + "/image.simg " + w +
         "/expanded.raw");

    ASSERT_EQ(b.run({"WL", "0x10", w + "/raw.bin"}).exitCode, 0);
    ASSERT_EQ(b.run({"WL", "0x800", w + "/image.simg"}).exitCode, 0);

    zq::RunResult r = b.run({"RL", "0x10", "586", w + "/raw.back"});
    EXPECT_EQ(r.exitCode, 0);
    // Percentages are rounded down: 128 of 586 sectors is 21.8 and prints 21, 512 of 586 is 87.4
    // and prints 87.
    EXPECT_EQ(r.out, b.startupPrefix() + "Read LBA to file (21%)\r\nRead LBA to file (43%)\r\n"
                                         "Read LBA to file (65%)\r\nRead LBA to file (87%)\r\n"
                                         "Read LBA to file (100%)\r\n");
    EXPECT_EQ(reads_of(r), (std::vector<std::pair<long long, long long>>{
                               {0x10, 128}, {0x90, 128}, {0x110, 128}, {0x190, 128}, {0x210, 74}}));
    std::string raw = zq::readFile(w + "/raw.bin");
    // 586 * 512 is 300032, so 32 zero bytes are added to match the padding of the last sector.
    raw.resize(586 * 512, '\0');
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both binary strings on a mismatch.
    EXPECT_TRUE(zq::readFile(w + "/raw.back") == raw);

    const std::string expanded = zq::readFile(w + "/expanded.raw");
    ASSERT_EQ(expanded.size(), 1720320u);
    r = b.run({"RL", "0x800", std::to_string(expanded.size() / 512), w + "/image.back"});
    EXPECT_EQ(r.exitCode, 0);
    // 26 full reads of 128 sectors and a last one of 32.
    EXPECT_EQ(reads_of(r).size(), 27u);  // 3360 sectors
    EXPECT_TRUE(zq::readFile(w + "/image.back") == expanded);

    // umask can be read only by setting it, so the old value is put back at once. The target must
    // have the mode of an ordinarily created file, for example 0644 under a mask of 022.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat((w + "/image.back").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST(ReadBack, PiecesSplitIntoSeveralUrbsArriveWhole)
{
    // Without scatter-gather libusb splits each 64 KiB read into 16 KiB URBs.
    zq::Bench b;
    b.addUsb("board", std::string(kLoaderBoard) + "caps=0x17\n");
    const std::string w = b.workDir();
    // 200704 bytes are exactly 392 sectors, so nothing is padded and the files can be compared
    // directly. They take three reads of 128 sectors and one of 8.
    host("head -c 200704 /dev/urandom > " + w + "/raw.bin");
    ASSERT_EQ(b.run({"WL", "3", w + "/raw.bin"}).exitCode, 0);
    const zq::RunResult r = b.run({"RL", "3", "392", w + "/raw.back"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(reads_of(r).size(), 4u);
    EXPECT_TRUE(zq::readFile(w + "/raw.back") == zq::readFile(w + "/raw.bin"));
}

// Wrong word counts are refused first, then the begin, then the length: the row with both words
// empty reports the begin.
TEST(ReadBack, ArgumentsAreCheckedAfterTheDevicePick)
{
    const std::string bad = "Parameter of [RL] command is invalid,please check help!\r\n";
    const std::string badBegin = "Begin is invalid,please check!\r\n";
    const std::string badLen = "Len is invalid,please check!\r\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"RL"}, bad},
        {{"RL", "0", "1"}, bad},
        {{"rl", "0", "1", "f", "extra"}, bad},
        {{"RL", "16x", "1", "f"}, badBegin},
        {{"RL", "0", "1x", "f"}, badLen},
        {{"RL", "0", "", "f"}, badLen},
        {{"RL", "", "1", "f"}, badBegin},  // an empty word names no sector, not sector 0
        {{"RL", "", "", "f"}, badBegin},
        {{"RL", "0", "0", "f"}, badLen},
        {{"RL", "0xFFFFFFFF", "2", "f"}, badLen},
        {{"RL", "2", "-1", "f"}, badLen},  // -1 is 0xFFFFFFFF sectors: from 2 they end past 0xFFFFFFFF
    };
    // One bench serves all rows, since a refused command sends the board nothing that could affect
    // the next.
    zq::Bench b;
    b.addUsb("board", kLoaderBoard);
    for (const auto& [words, out] : refused) {
        SCOPED_TRACE(words.size() > 1 ? words[1] + " " + (words.size() > 2 ? words[2] : "") : words[0]);
        const zq::RunResult r = b.run(words);
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + out);
        EXPECT_TRUE(r.events("cbw").empty());
    }

    // Ranges that end exactly at sector 0xFFFFFFFF pass the check and reach the board, whose
    // 64 MiB of storage ends far below: its failed status ends the command.
    const std::string file = b.workDir() + "/out.bin";
    // 0xFFFFFF80 + 128 is 0x100000000, so the last sector read is 0xFFFFFFFF. The word -1 stands
    // for that very sector, with a length of 1.
    for (const auto& [begin, len] : std::vector<std::pair<std::string, long long>>{{"0xFFFFFF80", 128}, {"-1", 1}}) {
        SCOPED_TRACE(begin);
        const zq::RunResult r = b.run({"RL", begin, std::to_string(len), file});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + "Read LBA failed!\r\n");
        // The expected begin is worked out from the end of the range, in 64 bits because
        // 0x100000000 does not fit in 32.
        EXPECT_EQ(reads_of(r), (std::vector<std::pair<long long, long long>>{{0x100000000LL - len, len}}));
    }
}

// 300 sectors make reads of 128, 128 and 44, and the fault hits the second. By then data has
// arrived, so a tool writing straight into the target would already have damaged it.
TEST(ReadBack, BoardFailuresLeaveTheTargetAsItWasAndNothingBesideIt)
{
    struct Case {
        const char* name;
        const char* fault;  // on the second read of three
        bool targetExists;
        int retCode;
        const char* transportLine;  // logged by the transport, "" for none
    };
    const std::vector<Case> cases = {
        {"failed status", "status", true, -8, ""},
        {"stalled data phase", "stall_data", true, -4, "Error:ZQU_Read failed,err=-9"},
        {"short data phase", "short_data len=1000", true, -4, "Error:ZQU_Read failed,size=65536,read=1000"},
        {"short status", "short_csw", true, -4, "Error:ZQU_Read failed,size=13,read=12"},
        {"unplugged", "unplug", true, -3, "Error:ZQU_Write failed,err=-4"},
        {"failed status, no target", "status", false, -8, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        zq::Bench b;
        b.addUsb("board", std::string(kLoaderBoard) + "fault=" + tc.fault + " opcode=0x14 nth=2\n");
        const std::string dir = b.workDir() + "/out";
        std::filesystem::create_directory(dir);
        const std::string target = dir + "/target.bin";
        const std::string old = "what the file held before\n";
        if (tc.targetExists)
            b.writeFile("out/target.bin", old);
        const zq::RunResult r = b.run({"RL", "0", "300", target}, 30);
        EXPECT_EQ(r.exitCode, 255);
        // One progress line, 128 of 300 sectors rounded down to 42, comes from the read that
        // succeeded.
        EXPECT_EQ(r.out, b.startupPrefix() + "Read LBA to file (42%)\r\nRead LBA failed!\r\n");
        // The failed read is recorded too; two blocks in all mean that it was neither repeated nor
        // followed by the third.
        EXPECT_EQ(r.events("cbw", "board").size(), 2u);
        const auto log = b.logLines();
        EXPECT_TRUE(contains(log, "ERROR:read_lba-->ZQU_ReadLBA failed,Read(65536),RetCode(" +
                                      std::to_string(tc.retCode) + ")"));
        if (*tc.transportLine) {
            EXPECT_TRUE(contains(log, tc.transportLine));
        }
        if (tc.targetExists) {
            EXPECT_EQ(zq::readFile(target), old);
            // Checks the directory as well as the content, so a leftover temporary file would be
            // noticed.
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"target.bin"});
        } else {
            EXPECT_TRUE(names_in(dir).empty());
        }
    }
}

// Two refusals that must come before any traffic: a target that is not a regular file, and a
// device of the wrong kind. In the second case the existing target must also keep its content.
TEST(ReadBack, RefusedBeforeAnyCommandBlock)
{
    zq::Bench b;
    b.addUsb("board", kLoaderBoard);
    const std::string fifo = b.workDir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    zq::RunResult r = b.run({"RL", "0", "1", fifo}, 30);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, b.startupPrefix() + "read_lba failed, err=22, can't create file: " + fifo + "\r\n");
    EXPECT_TRUE(r.events("cbw").empty());

    zq::Bench msc;
    msc.addUsb("board", "vid=0x5a52\npid=0x0020\ninterface=msc\n");
    const std::string target = msc.writeFile("target.bin", "kept");
    r = msc.run({"RL", "0", "1", target});
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, msc.startupPrefix() + "The  Device did not support this operation!\r\n\r\n");
    EXPECT_TRUE(r.events("cbw").empty());
    EXPECT_EQ(zq::readFile(target), "kept");
}
