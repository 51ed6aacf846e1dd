// SSS: report the node's clock or set it and verify the setting; SAT: the random-data self-test.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "spi_support.h"

using namespace spie2e;

// Each row runs the tool once against a fresh bench and compares the whole console output, the
// exit code and the rates requested from the node, so an extra line or an extra set request fails
// the row too.
TEST(SpiSetSpeed, ReportAndSet)
{
    struct Case {
        std::string keys;
        std::vector<std::string> args;
        std::string tail;
        int exitCode;
        std::vector<long long> setHz;  // rates the node was asked to take
        // Exact line that must appear in the tool's log; an empty string leaves the log unchecked
        // for that row.
        std::string log;
    };
    // The rate is printed in whole megahertz, cut off and not rounded: 12999999 Hz shows as 12M.
    // An argument of 0 only reports, like no argument. With a 20 MHz limit the request for
    // 24000000 still goes out and the check afterwards fails. When reading fails, a run with 24
    // requests no rate at all, so the tool reads the clock before it sets it.
    const Case cases[] = {
        {"speed_hz=12000000\n", {"SSS"}, "device speed 12M\r\n", 0, {}, ""},
        {"speed_hz=12999999\n", {"SSS", "0"}, "device speed 12M\r\n", 0, {}, ""},
        {"", {"SSS", "24"}, "new device speed 24M\r\n", 0, {24000000}, ""},
        {"speed_max_hz=20000000\n", {"SSS", "24"}, "Check spi speed failed!\r\n", 255, {24000000}, ""},
        {"fail_speed_read=true\n", {"SSS"}, "Read spi speed failed!\r\n", 255, {},
         "ERROR:spi_ioctl_read_speed-->read speed failed,err=5"},
        {"fail_speed_read=true\n", {"SSS", "24"}, "Read spi speed failed!\r\n", 255, {}, ""},
        {"fail_speed_write=true\n", {"SSS", "24"}, "Write spi speed failed!\r\n", 255, {24000000},
         "ERROR:spi_ioctl_write_speed-->write speed failed,err=22"},
    };
    for (const Case& c : cases) {
        // The keys alone would not tell the two fail_speed_read rows apart; the last argument
        // ("SSS" or "24") does.
        SCOPED_TRACE(c.keys + c.args.back());
        zq::Bench b;
        b.addSpi("spi0", c.keys);
        const auto lr = runListed(b, c.args);
        EXPECT_EQ(lr.run.out, opening(b, lr) + c.tail);
        EXPECT_EQ(lr.run.exitCode, c.exitCode);
        // Collected in event order, so the comparison covers the number of requests as well as
        // their values; an empty expectation means the node was never asked to change its rate.
        std::vector<long long> setHz;
        for (const auto& e : lr.run.events("spi_speed_set"))
            setHz.push_back(e.num("hz"));
        EXPECT_EQ(setHz, c.setHz);
        if (!c.log.empty()) {
            const auto log = b.logLines();
            EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end());
        }
    }
}

TEST(SpiSetSpeed, NewRateGovernsLaterCommands)
{
    zq::Bench b;
    b.addSpi("spi0", "speed_hz=12000000\n");
    // The first run's output must be discarded: its "new device speed 24M" contains the text
    // searched for below and would satisfy the check without the second run. The && lets the exit
    // code stand for both runs.
    const auto r = b.runScript("\"$ZQ\" SSS 24 >/dev/null && exec \"$ZQ\" SSS");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("device speed 24M\r\n"), std::string::npos) << r.out;
}

namespace {

// Progress lines of a complete run, with the counter running down to 1: passLines(4, 3) gives the
// 4k lines ending in 3, 2 and 1. The first n of them therefore belong to the first n passes.
std::string passLines(unsigned k, unsigned count)
{
    std::string s;
    for (unsigned n = count; n > 0; --n)
        s += "start to write " + std::to_string(k) + "k random data..." + std::to_string(n) + "\r\n";
    return s;
}

// The first n lines of text.
std::string firstLines(const std::string& text, size_t n)
{
    // pos stands just behind the last line end found, so n = 0 gives an empty string. The text
    // must hold at least n line ends: a failed find returns npos, and adding 2 would wrap pos
    // round to 1.
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i)
        pos = text.find("\r\n", pos) + 2;
    return text.substr(0, pos);
}

// Used with regex_match on everything behind the expected head, so only the number of milliseconds
// may vary and nothing may follow this line.
const std::regex kElapsed("spi autotest ok,time consume=[0-9]+ms\r\n");

}  // namespace

TEST(SpiAutotest, PassesWriteAndReadBackTheWindow)
{
    zq::Bench b;
    b.addSpi("spi0", "");
    const auto lr = runListed(b, {"SAT", "4", "3"});
    const auto& r = lr.run;
    EXPECT_EQ(r.exitCode, 0);
    const std::string head = opening(b, lr) + kLinkLines + passLines(4, 3);
    // This has to be an ASSERT: if the output were shorter than head, the substr(head.size())
    // below would throw instead of reporting a mismatch.
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(r.out.substr(head.size()), kElapsed)) << r.out;
    expectCleanWire(r);

    // After the link check each pass writes 4096 bytes to the window (3072 + 1024) and reads
    // them back (2048 + 2048).
    std::vector<std::pair<long long, long long>> writes, reads;
    // The range leaves out the link check's traffic: its test word goes to 0xFEC02000, below the
    // window, and the controller registers at 0xFF520000 lie above the upper limit.
    for (const auto& e : r.events("spi_write"))
        if (e.num("addr") >= kWindow && e.num("addr") < 0xFF000000)
            writes.emplace_back(e.num("addr"), e.num("len"));
    for (const auto& e : r.events("spi_read"))
        if (e.num("addr") >= kWindow && e.num("addr") < 0xFF000000)
            reads.emplace_back(e.num("addr"), e.num("len"));
    // The frames expected over three passes, in order. Writes and reads are compared as separate
    // lists, so a missing, surplus or reordered frame shows up, but not how writes and reads
    // interleave.
    std::vector<std::pair<long long, long long>> passWrites, passReads;
    for (int i = 0; i < 3; ++i) {
        passWrites.insert(passWrites.end(), {{kWindow, 3072}, {kWindow + 3072, 1024}});
        passReads.insert(passReads.end(), {{kWindow, 2048}, {kWindow + 2048, 2048}});
    }
    EXPECT_EQ(writes, passWrites);
    EXPECT_EQ(reads, passReads);
}

TEST(SpiAutotest, EdgeCountsAndSpeed)
{
    struct Case {
        std::vector<std::string> args;
        std::string passes;
        std::vector<long long> setHz;
        size_t passesWithData;
    };
    // Without arguments the run makes 10 passes of 1 KiB, and -1 selects the same default for
    // either value. The third argument is a rate in megahertz: 5 becomes a request for 5000000 Hz.
    const Case cases[] = {
        {{"SAT"}, passLines(1, 10), {}, 10},
        {{"SAT", "2", "1", "24"}, passLines(2, 1), {24000000}, 1},
        {{"SAT", "-1", "-1", "5"}, passLines(1, 10), {5000000}, 10},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        zq::Bench b;
        b.addSpi("spi0", "");
        const auto lr = runListed(b, c.args);
        EXPECT_EQ(lr.run.exitCode, 0);
        const std::string head = opening(b, lr) + kLinkLines + c.passes;
        ASSERT_EQ(lr.run.out.substr(0, head.size()), head);
        EXPECT_TRUE(std::regex_match(lr.run.out.substr(head.size()), kElapsed)) << lr.run.out;
        std::vector<long long> setHz;
        for (const auto& e : lr.run.events("spi_speed_set"))
            setHz.push_back(e.num("hz"));
        EXPECT_EQ(setHz, c.setHz);
        if (!c.setHz.empty()) {
            // The clock is set before the link check starts.
            EXPECT_LT(lr.run.events("spi_speed_set")[0].real("t"), lr.run.events("spi_status2")[0].real("t"));
        }
        // The blocks here are 1 or 2 KiB and fit one 3072-byte frame, so each pass makes one write
        // at the window's start and counting those counts the passes. The comparison adds 0 or 1.
        size_t windowWrites = 0;
        for (const auto& e : lr.run.events("spi_write"))
            windowWrites += e.num("addr") == kWindow;
        EXPECT_EQ(windowWrites, c.passesWithData);
    }
    // A run that would move no data is refused before the node is opened.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"SAT", "0"}, "transfer_size is invalid,please check!\r\n"},
        {{"SAT", "0", "2"}, "transfer_size is invalid,please check!\r\n"},
        {{"SAT", "1", "0"}, "transfer_count is invalid,please check!\r\n"},
    };
    // No listing is needed here: the size and count are checked before the node search, so the
    // start-up lines are followed directly by the refusal. Missing status reads show that the link
    // check never began.
    for (const auto& [args, line] : refused) {
        SCOPED_TRACE(args.back());
        zq::Bench b;
        b.addSpi("spi0", "");
        const auto r = b.run(args);
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + line);
        EXPECT_TRUE(r.events("spi_status2").empty());
        EXPECT_TRUE(r.events("spi_write").empty());
    }
}

namespace {

// Files in dir whose names end in suffix.
std::vector<std::string> filesEndingIn(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same result as one without
    // matching files.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // The size test comes first because n.size() - suffix.size() is unsigned and would
            // wrap for a shorter name. A name equal to the suffix, with no stamp before it, is not
            // counted.
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

}  // namespace

TEST(SpiAutotest, MismatchLeavesBothBlocksInTheLogDirectory)
{
    zq::Bench b;
    b.addSpi("spi0", "corrupt_read=0xFEC04000@2\n");  // the read-back of the second pass
    const auto lr = runListed(b, {"SAT", "1", "3"});
    EXPECT_EQ(lr.run.exitCode, 255);
    // Three passes are requested but only two progress lines are expected: the run ends at the
    // mismatch and does not start the third.
    EXPECT_EQ(lr.run.out, opening(b, lr) + kLinkLines + firstLines(passLines(1, 3), 2) + "Check data failed!\r\n");

    const auto written = filesEndingIn(b.logDir(), "file.bin");
    const auto read = filesEndingIn(b.logDir(), "device.bin");
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(read.size(), 1u);
    // Named by the local time of day: HH-MM-SS, the same stamp for both.
    EXPECT_TRUE(std::regex_match(written[0], std::regex("[0-2][0-9]-[0-5][0-9]-[0-5][0-9]file\\.bin"))) << written[0];
    // The stamp HH-MM-SS is 8 characters long, so the first 8 characters of one name must also
    // begin the other.
    EXPECT_EQ(written[0].substr(0, 8) + "device.bin", read[0]);

    const std::string block = zq::readFile(b.logDir() + "/" + written[0]);
    const std::string back = zq::readFile(b.logDir() + "/" + read[0]);
    ASSERT_EQ(block.size(), 1024u);
    ASSERT_EQ(back.size(), 1024u);
    // The dump holds what the second pass wrote; the device copy differs where the board corrupted it.
    const auto writes = lr.run.events("spi_write");
    std::vector<zq::Event> passWrites;
    for (const auto& e : writes)
        if (e.num("addr") == kWindow)
            passWrites.push_back(e);
    // Exactly two writes: the passes before and at the mismatch. A 1 KiB block travels in a single
    // frame, so the event's checksum covers the whole dumped block and can be compared with it
    // directly.
    ASSERT_EQ(passWrites.size(), 2u);
    EXPECT_EQ(passWrites[1].num("crc32"), crc32Loader(block));
    // The board flips the lowest bit of the first byte; the XOR is computed as int, hence the cast
    // back to char.
    EXPECT_EQ(back[0], static_cast<char>(block[0] ^ 1));
    EXPECT_EQ(back.substr(1), block.substr(1));
}

TEST(SpiAutotest, FailuresAndTheirMessages)
{
    struct Case {
        std::string keys;
        std::vector<std::string> args;
        std::string tail;  // after the node search
    };
    // kLinkLines is a plain char pointer; a std::string is needed to join it with the literals
    // below.
    const std::string link = kLinkLines;
    const std::string mismatch = "0x1234!=0x0FF0AA55!\r\n";
    // The number after @ picks which access fails, and the rows follow the order of the link
    // check: test word written and read back, ENR cleared, ctrl0 read, written and read again, ENR
    // set. A step's progress line is printed before the step, so a failed test write shows two
    // link lines and a failed read three. A refused clock shows none, since the clock is set
    // first.
    const Case cases[] = {
        // Status register 2 is read three times at most; no message beyond the mismatch lines.
        {"ready_after_reads=3\nnot_ready_value=0x1234\n", {"SAT"}, "start to check 0x0FF0AA55.\r\n" + mismatch + mismatch + mismatch},
        {"fail_status2_from=1\n", {"SAT"}, "start to check 0x0FF0AA55.\r\nRead spi ready flag failed!\r\n"},
        {"corrupt_read=0xFEC02000@1\n", {"SAT"}, firstLines(link, 3) + "Check to read|write iram failed!\r\n"},
        {"fail_write=0xFEC02000\n", {"SAT"}, firstLines(link, 2) + "Test to write iram failed!\r\n"},
        {"fail_read=0xFEC02000@1\n", {"SAT"}, firstLines(link, 3) + "Test to read iram failed!\r\n"},
        {"fail_write=0xFF520008@1\n", {"SAT"}, link + "Write enr to disable failed!\r\n"},
        {"fail_read=0xFF520000@1\n", {"SAT"}, link + "Read ctrl0 failed!\r\n"},
        {"fail_write=0xFF520000@1\n", {"SAT"}, link + "Write ctrl0 failed!\r\n"},
        {"fail_read=0xFF520000@2\n", {"SAT"}, link + "Read ctrl0 failed!\r\n"},
        {"ctrl0_stuck_mask=0x400000\n", {"SAT"}, link + "Check to read|write ctrl0 failed!\r\n"},
        {"fail_write=0xFF520008@2\n", {"SAT"}, link + "Write enr to enable failed!\r\n"},
        {"fail_speed_write=true\n", {"SAT", "1", "1", "24"}, "Set device speed failed!\r\n"},
        {"fail_write=0xFEC04000@1\n", {"SAT", "1", "2"}, link + firstLines(passLines(1, 2), 1) + "Write data into device failed!\r\n"},
        {"fail_read=0xFEC04000@2\n", {"SAT", "1", "2"}, link + passLines(1, 2) + "Read data into device failed!\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        zq::Bench b;
        b.addSpi("spi0", c.keys);
        const auto lr = runListed(b, c.args);
        EXPECT_EQ(lr.run.exitCode, 255);
        EXPECT_EQ(lr.run.out, opening(b, lr) + c.tail);
        // Block dumps belong to a data mismatch in the window; none of these failures may leave
        // one, not even the corrupted test word.
        EXPECT_TRUE(filesEndingIn(b.logDir(), ".bin").empty());
    }
}

TEST(SpiAutotest, ReadyOnTheThirdReadIsInTime)
{
    zq::Bench b;
    b.addSpi("spi0", "ready_after_reads=2\nnot_ready_value=0x1234\n");
    const auto lr = runListed(b, {"SAT", "1", "1"});
    EXPECT_EQ(lr.run.exitCode, 0);
    // Two reads return 0x1234 and the third is good, one short of the failing case with
    // ready_after_reads=3. substr(28) drops the first link line, 26 characters plus the line end,
    // because the mismatch lines come between it and the rest.
    const std::string head = opening(b, lr) + "start to check 0x0FF0AA55.\r\n" + "0x1234!=0x0FF0AA55!\r\n" +
                             "0x1234!=0x0FF0AA55!\r\n" + std::string(kLinkLines).substr(28) + passLines(1, 1);
    EXPECT_EQ(lr.run.out.substr(0, head.size()), head);
    EXPECT_EQ(lr.run.events("spi_status2").size(), 3u);
}

TEST(SpiAutotest, BlocksFitTheDataWindow)
{
    // The window at 0xFEC04000 holds 64 KiB; a larger block would run over the SPI controller's
    // registers (and, from 20464 KiB, wrap to address 0). It is refused before the node is sought.
    for (const char* kib : {"65", "0x41", "9216", "131072", "1048576"}) {
        // 0x41 is 65 again, so the limit must hold for hexadecimal input as well.
        SCOPED_TRACE(kib);
        zq::Bench b;
        b.addSpi("spi0", "");
        const auto r = b.run({"SAT", kib, "1"});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, b.startupPrefix() + "transfer_size is invalid,please check!\r\n");
        EXPECT_TRUE(r.events("spi_write").empty());
        EXPECT_TRUE(r.events("spi_status2").empty());
    }

    // 64 KiB fills the window exactly: 21 frames of 3072 bytes and one of 1024, read back in 32.
    zq::Bench b;
    b.addSpi("spi0", "");
    const auto lr = runListed(b, {"SAT", "64", "2"});
    EXPECT_EQ(lr.run.exitCode, 0);
    const std::string head = opening(b, lr) + kLinkLines + passLines(64, 2);
    ASSERT_EQ(lr.run.out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(lr.run.out.substr(head.size()), kElapsed)) << lr.run.out;
    expectCleanWire(lr.run);
    long long written = 0;
    long long read = 0;
    for (const auto& e : lr.run.events("spi_write")) {
        // The filter reaches far past the window's end on purpose: a frame that overran it would
        // still get here and fail the limit check below instead of being skipped.
        if (e.num("addr") < kWindow || e.num("addr") >= 0xFF000000)
            continue;
        // The end may equal the limit: 21 * 3072 = 64512, and the last 1024 bytes finish at
        // exactly 65536.
        EXPECT_LE(e.num("addr") + e.num("len"), kWindow + 0x10000) << e.raw;
        written += e.num("len");
    }
    for (const auto& e : lr.run.events("spi_read")) {
        if (e.num("addr") < kWindow || e.num("addr") >= 0xFF000000)
            continue;
        EXPECT_LE(e.num("addr") + e.num("len"), kWindow + 0x10000) << e.raw;
        read += e.num("len");
    }
    EXPECT_EQ(written, 2 * 65536);
    EXPECT_EQ(read, 2 * 65536);
}

TEST(SpiAutotest, EveryPassWritesFreshData)
{
    // A link that drops every write of one pass leaves the previous pass's bytes in the window:
    // only data that differs from pass to pass shows the loss. Passes run within one second.
    struct Case {
        std::string keys;
        bool ok;
    };
    const Case cases[] = {{"", true}, {"drop_window_pass=2\n", false}, {"drop_window_pass=3\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        zq::Bench b;
        b.addSpi("spi0", c.keys);
        const auto lr = runListed(b, {"SAT", "4", "3"});
        const auto& r = lr.run;
        expectCleanWire(r);
        std::vector<long long> passCrcs;  // of each pass's first frame
        for (const auto& e : r.events("spi_write"))
            if (e.num("addr") == kWindow)
                passCrcs.push_back(e.num("crc32"));
        if (c.ok) {
            EXPECT_EQ(r.exitCode, 0);
            const std::string head = opening(b, lr) + kLinkLines + passLines(4, 3);
            EXPECT_EQ(r.out.substr(0, head.size()), head);
            ASSERT_EQ(passCrcs.size(), 3u);
            // Comparing neighbouring passes is enough, because a dropped pass leaves the bytes of
            // the pass just before it in the window.
            EXPECT_NE(passCrcs[0], passCrcs[1]);
            EXPECT_NE(passCrcs[1], passCrcs[2]);
            continue;
        }
        // The pass number is also the number of progress lines printed, since the line of the
        // failing pass appears before its data is checked.
        const int failing = c.keys == "drop_window_pass=2\n" ? 2 : 3;
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(r.out, opening(b, lr) + kLinkLines + firstLines(passLines(4, 3), static_cast<size_t>(failing)) +
                             "Check data failed!\r\n");
        // A 4 KiB block takes two frames, 3072 + 1024 bytes, and each dropped frame is recorded as
        // one fault.
        EXPECT_EQ(r.events("spi_fault").size(), 2u) << "both frames of the pass were dropped";
        EXPECT_EQ(filesEndingIn(b.logDir(), "file.bin").size(), 1u);
    }
}

TEST(SpiAutotest, TwoRunsWriteDifferentData)
{
    // Each run seeds its generator: runs started one after the other (within one second, with
    // neighbouring process ids) must not repeat the same block.
    zq::Bench b;
    b.addSpi("spi0", "");
    // Both runs happen in one script, so their events end up in the same result; the second starts
    // only if the first succeeded.
    const auto r = b.runScript("\"$ZQ\" SAT 1 1 >/dev/null && exec \"$ZQ\" SAT 1 1 >/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<long long> crcs;
    for (const auto& e : r.events("spi_write"))
        if (e.num("addr") == kWindow)
            crcs.push_back(e.num("crc32"));
    // One pass of 1 KiB is one frame at the window's start, so two runs must yield two checksums;
    // the ASSERT guards the indexing below.
    ASSERT_EQ(crcs.size(), 2u);
    EXPECT_NE(crcs[0], crcs[1]);
}
