// zqstation end to end: the real station and the real zqflasher against emulated boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "station_support.h"

using namespace stationtest;
using zq::Bench;
using zq::RunResult;

namespace {

// Time of the first and last command block of one board (ms), {-1, -1} when it got none.
std::pair<double, double> CommandSpan(const RunResult& r, const std::string& dev)
{
    // The span is taken from the first and last entry, not from a minimum and maximum, so it
    // relies on `events` listing a board's commands in time order. The empty check must come
    // first: `front()` on an empty vector is undefined.
    const auto cbws = r.events("cbw", dev);
    if (cbws.empty())
        return {-1, -1};
    return {cbws.front().real("t"), cbws.back().real("t")};
}

// A failed `ASSERT` returns from this helper only and the calling test runs on, so a caller must
// check what the command was to produce.
void Host(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

}  // namespace

TEST(Station, FourStaggeredBoardsEachGetTheirOwnRunOnce)
{
    Bench b;
    // Two boards in mask-ROM mode at the start, one plugged in after 1 s, one after 3 s; each goes
    // back to mask-ROM mode after its RD and comes back on the bus, within the settle time.
    const std::vector<std::string> names = {"m1", "m2", "m3", "m4"};
    // Same index as `names`. An empty entry means the board is on the bus from the start.
    const std::vector<std::string> arrivals = {"", "", "plug_at_ms=1000\n", "plug_at_ms=3000\n"};
    // Board `i` sits at port `i + 1`, and the checks below build on that: m2 is at port 2, so its
    // slot is 1-2 and its location id 102.
    for (std::size_t i = 0; i < names.size(); ++i)
        b.addUsb(names[i], kMaskRom + "ports=" + std::to_string(i + 1) + "\nserial=SN-" + names[i] +
                               "\nafter_device_reset=maskrom\n" + arrivals[i]);
    // The first 2048 of these 4096 bytes are looked for again below, as the header that each board
    // must receive in one piece.
    const std::string flashData = dbtest::Pattern(4096, 77);
    SignedLoader(b, "loader.bin", flashData);
    // Data, a zero hole and a repeated word: img2simg makes raw and fill chunks of it.
    const std::string raw = zq::noise(300 * 1024, 1) + std::string(200 * 1024, '\0') +
                            std::string(12 * 1024, '\x5a') + zq::noise(512 * 1024, 2);
    // The paths are absolute and in single quotes because `Host` runs the command through a shell
    // in the test's own directory.
    const std::string w = b.workDir();
    b.writeFile("image.raw", raw);
    Host("img2simg '" + w + "/image.raw' '" + w + "/image.simg' && simg2img '" + w + "/image.simg' '" + w +
         "/expanded.raw'");
    // The boards are compared with what simg2img makes of the sparse image. The size check guards
    // the sums below: the raw image is 300 + 200 + 12 + 512 KiB = 1 MiB, whole 4096-byte blocks,
    // so the round trip adds no padding.
    const std::string expanded = zq::readFile(w + "/expanded.raw");
    ASSERT_EQ(raw.size(), expanded.size());
    // 1048576 / 512 = 2048 sectors, so RL reads back exactly the range that WL filled.
    const std::string sectors = std::to_string(expanded.size() / 512);

    // All boards share one recipe and one working directory; `{serial}` in the RL file name keeps
    // their copies from overwriting each other.
    RunResult r = RunStation(b, "DB loader.bin\nWL 0x800 image.simg\nRL 0x800 " + sectors + " copy-{serial}.img\nRD\n",
                             {"--count", "4", "--json"}, 180);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(4u, results.size()) << r.out;
    const std::string header = zq::toHex(flashData.substr(0, 2048));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // The location id holds the bus number followed by two hex digits for each port: bus 1,
        // port 1 gives 0x0101, printed as 101.
        const std::string location = "10" + std::to_string(i + 1);
        SCOPED_TRACE(name);
        const auto* result = ResultOf(results, location);
        // Has to be fatal, as the pointer is dereferenced from the next line on.
        ASSERT_TRUE(result);
        EXPECT_EQ("ok", Str(*result, "result"));
        EXPECT_EQ("SN-" + name, Str(*result, "serial"));
        // Sector 0x800 is byte 2048 * 512 = 1048576 of the board's storage.
        EXPECT_EQ(expanded, b.storage(name).substr(0x800 * 512, expanded.size()));
        EXPECT_EQ(expanded, zq::readFile(w + "/copy-SN-" + name + ".img"));

        // One mask-ROM download, one secure header (its own, whole), one reset: run once.
        std::size_t headers = 0;
        std::size_t resets = 0;
        // Opcode 0x18 carries the secure header and 0xFF is the device reset. A second run of the
        // recipe on this board would raise both counts to 2.
        for (const auto& cbw : r.events("cbw", name)) {
            headers += cbw.num("opcode") == 0x18 ? 1 : 0;
            resets += cbw.num("opcode") == 0xFF ? 1 : 0;
        }
        EXPECT_EQ(1u, headers);
        EXPECT_EQ(1u, resets);
        std::size_t headerData = 0;
        // The whole 2048 bytes must match within one data event, so a header sent in pieces, or
        // one mixed with another board's data, isn't counted. Events without a hex dump are passed
        // over.
        for (const auto& data : r.events("data", name))
            headerData += data.has("hex") && data.str("hex") == header ? 1 : 0;
        EXPECT_EQ(1u, headerData);
        EXPECT_EQ(2u, r.events("entry", name).size()) << "the 471 and 472 entries, once";
        // It came back after its RD (in mask-ROM mode) while the station still ran, and was not run
        // again. The last board's run is the fourth: the station ends before that board is back.
        const auto adds = r.events("add", name);
        // The board's first appearance isn't among the "add" events, not even for m3, which is
        // plugged in late; the two expected are the returns after DB and after RD.
        if (name != "m4") {
            ASSERT_EQ(2u, adds.size()) << "back as a loader after DB, back in mask-ROM mode after RD";
            EXPECT_EQ("maskrom", adds[1].str("mode"));
        }

        // Its log holds its own four steps, each with its own location after -s.
        const std::string log = zq::readFile(w + "/" + Str(*result, "log"));
        // A slot is the bus number, a dash and the port path. It is what the station passes to the
        // tool after `-s`.
        const std::string slot = "1-" + std::to_string(i + 1);
        EXPECT_EQ(slot, Str(*result, "slot"));
        EXPECT_TRUE(Contains(Str(*result, "log"), "-" + slot + "-SN-" + name + ".log"));
        const auto steps = StepLines(log);
        ASSERT_EQ(4u, steps.size()) << log;
        // The space after the slot matters: without it 1-1 would also match a longer path such as
        // 1-1.2 or 1-10.
        for (const std::string& step : steps)
            EXPECT_TRUE(Contains(step, b.toolPath() + " -s " + slot + " ")) << step;
        EXPECT_TRUE(Contains(steps[2], "copy-SN-" + name + ".img")) << steps[2];
        // No serial here is a prefix of another, so finding one in this log would mean that
        // another board's output was mixed in.
        for (const std::string& other : names) {
            if (other != name) {
                EXPECT_FALSE(Contains(log, "SN-" + other)) << log;
            }
        }
    }
    // One log for each board: a second run of a board that came back would have left a fifth.
    EXPECT_EQ(4u, LogFiles(b).size());
    // The late boards arrived late: the fourth one's first command long after the first board's.
    EXPECT_GT(r.events("enumerate", "m4").at(0).real("t"), 2900.0);
}

// `--count 2` is used up by the boards at ports 1 and 3. The mass-storage board at port 2 yields
// no result and isn't counted as "not started" either. One failed board is enough to turn the exit
// code to 1.
TEST(Station, LoaderArrivalSkipsDbMassStorageIsLeftAndSerialPlaceholderNeedsASerial)
{
    Bench b;
    b.addUsb("loader", kLoader + "ports=1\nserial=SN-L1\n");
    b.addUsb("msc", "vid=0x5a52\npid=0x0020\nbcdusb=0x0200\ninterface=msc\nports=2\nserial=MSC1\n");
    b.addUsb("noserial", kLoader + "ports=3\n");
    // 192 KiB is 384 sectors of 512 bytes, the length given to RL in the recipe, so the copy can
    // be compared with the image as a whole.
    const std::string image = zq::noise(192 * 1024, 7);
    b.writeFile("image.bin", image);
    b.writeFile("loader.bin", "never read: the recipe's DB is skipped");
    RunResult r = RunStation(b, "DB loader.bin\nWL 0x800 image.bin\nRL 0x800 384 copy-{serial}.bin\n",
                             {"--count", "2", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;

    const auto results = JsonResults(r.out);
    ASSERT_EQ(2u, results.size()) << r.out;
    const auto* ok = ResultOf(results, "101");
    const auto* failed = ResultOf(results, "103");
    ASSERT_TRUE(ok && failed);
    EXPECT_EQ("ok", Str(*ok, "result"));
    EXPECT_EQ("SN-L1", Str(*ok, "serial"));
    // Steps count from 1, and -1 stands for none.
    EXPECT_EQ(-1, Num(*ok, "failed_step"));
    EXPECT_EQ("failed", Str(*failed, "result"));
    // Step 3 is the RL, yet WL before it must not run either: the placeholder is resolved for the
    // whole recipe before the first step. The empty command list of this board further down
    // confirms it.
    EXPECT_EQ(3, Num(*failed, "failed_step")) << "the step that needs the serial";
    EXPECT_EQ(-1, Num(*failed, "status")) << "no step ran";
    EXPECT_EQ("the board has no serial, which {serial} needs", Str(*failed, "reason"));
    // In the log's name, "noserial" takes the place where the other boards have their serial.
    EXPECT_TRUE(Contains(Str(*failed, "log"), "-1-3-noserial.log"));

    // The loader board ran from the step after DB: no mask-ROM download, its storage and the copy
    // hold the image.
    EXPECT_TRUE(r.events("entry", "loader").empty());
    EXPECT_EQ(image, b.storage("loader").substr(0x800 * 512, image.size()));
    EXPECT_EQ(image, zq::readFile(b.workDir() + "/copy-SN-L1.bin"));
    const std::string log = zq::readFile(b.workDir() + "/" + Str(*ok, "log"));
    EXPECT_TRUE(Contains(log, "runs a loader already: the recipe's leading DB step is skipped")) << log;
    const auto steps = StepLines(log);
    ASSERT_EQ(2u, steps.size()) << log;
    EXPECT_TRUE(Contains(steps[0], "(line 2): " + b.toolPath() + " -s 1-1 WL 0x800 image.bin")) << steps[0];
    EXPECT_TRUE(Contains(steps[1], "-s 1-1 RL 0x800 384 copy-SN-L1.bin")) << steps[1];

    // Nothing reached the mass-storage board or the board without a serial; the first is reported once.
    EXPECT_TRUE(r.events("cbw", "msc").empty());
    EXPECT_TRUE(r.events("cbw", "noserial").empty());
    // Counted rather than just searched for, since the board stays on the bus during the run and
    // could be reported again each time the bus is looked at.
    std::size_t reported = 0;
    for (const std::string& line : Lines(r.err))
        reported += Contains(line, "mass-storage board at port 1-2: not started") ? 1 : 0;
    EXPECT_EQ(1u, reported) << r.err;
    // The board left alone adds to none of the four totals.
    EXPECT_TRUE(Contains(r.err, "zqstation: 1 ok, 1 failed, 0 interrupted, 0 not started\n")) << r.err;
    // Into a pipe: a line when a step starts and one when it ends, never the children's lines.
    EXPECT_TRUE(Contains(r.err, "\n1-1 SN-L1 step 2/3 started: WL 0x800 image.bin\n")) << r.err;
    // The leading newline pins the text to the start of a line. The match stops after the status
    // because what follows isn't fixed.
    EXPECT_TRUE(Contains(r.err, "\n1-1 SN-L1 step 2/3 ok: WL 0x800 image.bin, status 0, ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "\n1-1 SN-L1 ok, ")) << r.err;
    EXPECT_FALSE(Contains(r.err, "Write LBA")) << r.err;
    EXPECT_FALSE(Contains(r.err, "Program Data")) << r.err;
}

// There is no `--count` here, so nothing ends the station but the SIGINT that the script sends.
TEST(Station, ALoaderBoardWithNothingAfterDbIsReportedOnceAndLeft)
{
    Bench b;
    b.addUsb("loader", kLoader + "ports=1\nserial=L1\n");
    b.writeFile("loader.bin", "loader");
    const std::string station = StationCommand(b, "DB loader.bin\n", "");
    // `wait` hands over the station's own exit status, which is printed as `rc=`; the script's
    // exit code is that of the final `echo` and says nothing about the station. A shell without
    // job control starts background commands with SIGINT ignored, so the station must install its
    // own handler for the signal to end it.
    RunResult r = b.runScript("cd \"$WORK\"\n" + station + " &\npid=$!\nsleep 1.5\nkill -INT $pid; wait $pid; echo rc=$?\n");
    EXPECT_EQ(0, r.exitCode) << r.err;
    std::size_t reported = 0;
    // Compares the whole line, so a longer or reworded message counts as not reported.
    for (const std::string& line : Lines(r.out))
        reported += line == "1-1 L1 arrived in loader mode and the recipe has no step after DB: not started" ? 1 : 0;
    EXPECT_EQ(1u, reported) << r.out;
    EXPECT_TRUE(Contains(r.out, "zqstation: 0 ok, 0 failed, 0 interrupted, 0 not started\nrc=0\n")) << r.out;
    // With no board named, this covers the commands of the whole bench.
    EXPECT_TRUE(r.events("cbw").empty());
    EXPECT_TRUE(LogFiles(b).empty());
}

// The wrapper script saves the tool's status before `printf`, which would reset `$?`, and exits
// with it. The station therefore still sees how the tool itself ended.
TEST(Station, AToolOutputEndingWithoutANewlineIsEndedOnceInTheBoardsLog)
{
    Bench b;
    b.addUsb("a", kLoader + "ports=1\nserial=A1\n");
    // The tool, then a last line without its newline, as a child cut short would leave it.
    const std::string tool = b.writeFile(
        "tool.sh", "#!/bin/sh\n'" + b.toolPath() + "' \"$@\"\nstatus=$?\nprintf 'last words'\nexit $status\n");
    // The station executes the script directly, which needs the execute bit; `add` leaves the
    // other permission bits as they are.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::vector<std::string> args = StationArgs(b, "TD\n", {"--count", "1"});
    // Swaps the real tool for the wrapper. This relies on `StationArgs` putting the tool's path
    // second, right after its option.
    args[1] = tool;
    RunResult r = b.runProgram(StationPath(), args);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto logs = LogFiles(b);
    ASSERT_EQ(1u, logs.size());
    const std::string log = zq::readFile(logs[0]);
    // The newline before the text comes from the tool's output, the one after it has to be added
    // by the station.
    EXPECT_TRUE(Contains(log, "\nlast words\n")) << log;
    // Equal first and last positions mean a single occurrence. Both would also be equal if the
    // text were missing, which the check above rules out.
    EXPECT_EQ(log.find("last words"), log.rfind("last words")) << log;
}

// Bad options must end the station with status 2 before it talks to the board.
TEST(Station, RefusedOptions)
{
    Bench b;
    b.addUsb("board", kLoader + "ports=1\n");
    // This recipe is valid, so a refusal can come from the options alone.
    const std::string recipe = b.writeFile("recipe.txt", "TD\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Both `--opt value` and `--opt=value` forms are covered, as is an option that ends the
    // command line without a value. "nan" needs a case of its own: comparisons with it are false,
    // so a plain test for below 0 or above 86400 would let it pass.
    const std::vector<Case> cases = {
        {{"--jobs", "0", recipe}, "zqstation: --jobs takes a whole number from 1, not \"0\"\n"},
        {{"--count=x", recipe}, "zqstation: --count takes a whole number from 1, not \"x\"\n"},
        {{"--retries", "-1", recipe}, "zqstation: --retries takes a whole number, not \"-1\"\n"},
        {{"--settle", "-0.5", recipe}, "zqstation: --settle takes seconds from 0 to 86400, not \"-0.5\"\n"},
        {{"--settle", "nan", recipe}, "zqstation: --settle takes seconds from 0 to 86400, not \"nan\"\n"},
        {{recipe, "--jobs"}, "zqstation: --jobs takes a whole number from 1, not nothing\n"},
        {{"--bogus", recipe}, "zqstation: unknown option --bogus (see --help)\n"},
        {{"--cache=", recipe}, "zqstation: --cache takes a path\n"},
        {{"--tool", b.workDir() + "/none", recipe},
         "zqstation: can't run the tool " + b.workDir() + "/none: No such file or directory\n"},
        {{}, "zqstation: no recipe given (see --help)\n"},
        {{recipe, recipe}, "zqstation: one recipe only (see --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--tool", b.toolPath()};
        // The case's words come after the working `--tool`, so in the case that names a missing
        // tool the later option has to win over the earlier one.
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = b.runProgram(StationPath(), args);
        EXPECT_EQ(2, r.exitCode) << c.message;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        // Reading a serial would already show up as a control transfer, so none at all means the
        // board wasn't touched.
        EXPECT_TRUE(r.events("control").empty()) << c.message;
    }
}

TEST(Station, WriteFaultFailsOneBoardOnlyAndARetryRecoversIt)
{
    struct Case {
        const char* name;
        // Appended to the settings of the board "bad". Without `nth` the fault hits each write
        // command; with `nth=1` the first one alone, so a second attempt can succeed.
        std::string fault;
        std::vector<std::string> options;
        bool recovers;
    };
    const std::vector<Case> cases = {
        {"fault on every write", "fault=status opcode=0x15\n", {}, false},
        {"fault on the first write, one retry", "fault=status opcode=0x15 nth=1\n", {"--retries", "1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.addUsb("a", kLoader + "ports=1\nserial=A1\n");
        b.addUsb("bad", kLoader + "ports=2\nserial=B2\n" + c.fault);
        b.addUsb("c", kLoader + "ports=3\nserial=C3\n");
        const std::string image = zq::noise(256 * 1024, 3);
        b.writeFile("image.bin", image);
        std::vector<std::string> options = {"--count", "3", "--json"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        RunResult r = RunStation(b, "TD\nWL 0x100 image.bin\nRD\n", options);
        // One failed board makes the station exit with 1, although the other two end well.
        EXPECT_EQ(c.recovers ? 0 : 1, r.exitCode) << r.err;

        const auto results = JsonResults(r.out);
        ASSERT_EQ(3u, results.size()) << r.out;
        // The neighbours on ports 1 and 3 must come through in both cases.
        for (const char* location : {"101", "103"}) {
            const auto* ok = ResultOf(results, location);
            ASSERT_TRUE(ok);
            EXPECT_EQ("ok", Str(*ok, "result")) << location;
        }
        const auto* bad = ResultOf(results, "102");
        ASSERT_TRUE(bad);
        const std::string log = zq::readFile(b.workDir() + "/" + Str(*bad, "log"));
        const auto steps = StepLines(log);
        if (c.recovers) {
            EXPECT_EQ("ok", Str(*bad, "result"));
            // TD, the failed WL, its second attempt and RD. A retry repeats the failed step, not
            // the recipe from its start.
            ASSERT_EQ(4u, steps.size()) << log;
            EXPECT_TRUE(Contains(steps[1], "step 2/3 (line 2): ")) << steps[1];
            EXPECT_TRUE(Contains(steps[2], "step 2/3 (line 2), attempt 2: ")) << steps[2];
            // The output of the failed attempt stays in the log next to that of the good one.
            EXPECT_TRUE(Contains(log, "Write LBA failed!")) << log;
            EXPECT_EQ(image, b.storage("bad").substr(0x100 * 512, image.size()));
        } else {
            EXPECT_EQ("failed", Str(*bad, "result"));
            EXPECT_EQ(2, Num(*bad, "failed_step"));
            // The status is the tool's own exit status, unlike the -1 reported when no step ran.
            EXPECT_EQ(255, Num(*bad, "status"));
            ASSERT_EQ(2u, steps.size()) << "no RD after the failed WL: " << log;
            // The tool's log lines come through a pipe of their own and may land between its
            // output and the step's end line: the output is compared without them.
            std::string output;
            // Walks the log line by line, newline included. If the last line has no newline,
            // `find` gives npos and the minimum picks the last byte: for "ab\ncd" (5 bytes) `end`
            // is 3, then min(npos, 4) + 1 = 5, which ends the loop.
            for (std::size_t at = 0; at < log.size();) {
                const std::size_t end = std::min(log.find('\n', at), log.size() - 1) + 1;
                // 15 is the length of the prefix including its final space; the two must change
                // together.
                if (log.compare(at, 15, "zqflasher log: ") != 0)
                    output.append(log, at, end - at);
                at = end;
            }
            EXPECT_TRUE(Contains(output, "Write LBA failed!\r\nzqstation: step 2/3 ended with exit status 255")) << log;
            EXPECT_TRUE(Contains(r.err, "1-2 B2 failed at line 2 (WL 0x100 image.bin) status 255")) << r.err;
            // The DEVICE_RESET of the recipe's last step reached the good boards only.
            auto resets = [&](const std::string& dev) {
                std::size_t n = 0;
                for (const auto& e : r.events("cbw", dev))
                    n += e.num("opcode") == 0xFF ? 1 : 0;
                return n;
            };
            // Also shows that a failure on one board doesn't stop the others before their last
            // step.
            EXPECT_EQ(1u, resets("a"));
            EXPECT_EQ(0u, resets("bad"));
            EXPECT_EQ(1u, resets("c"));
        }
        // Sector 0x100 is byte 131072. This holds in both cases, with or without the fault being
        // overcome.
        for (const char* dev : {"a", "c"})
            EXPECT_EQ(image, b.storage(dev).substr(0x100 * 512, image.size())) << dev;
    }
}

TEST(Station, OneJobAtATimeStartsTheSecondBoardWhenTheFirstEnds)
{
    Bench b;
    b.addUsb("first", kLoader + "ports=1\nserial=F1\n");
    b.addUsb("second", kLoader + "ports=2\nserial=S2\n");
    b.writeFile("image.bin", zq::noise(1024 * 1024, 5));
    // The recipe begins and ends with TD, so the board's command span reaches from before the
    // write to after it.
    RunResult r = RunStation(b, "TD\nWL 0 image.bin\nTD\n", {"--count", "2", "--jobs", "1", "--json"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(2u, JsonResults(r.out).size()) << r.out;
    const auto first = CommandSpan(r, "first");
    const auto second = CommandSpan(r, "second");
    // `CommandSpan` gives -1 for a board without commands. Left unchecked, that would count as the
    // earlier start and let the comparison below pass for a board that never ran.
    ASSERT_GE(first.first, 0);
    ASSERT_GE(second.first, 0);
    // Whichever started, the other's first command block comes after its last.
    if (first.first < second.first)
        EXPECT_GT(second.first, first.second);
    else
        EXPECT_GT(first.first, second.second);
}

TEST(Station, BoardsSharingALocationIdOrAPortPathOnTwoBusesAreEachFlashed)
{
    Bench b;
    // Bus 1, ports 1.2.3.4 and ports 2.3.4: both give location id 0x1020304 in 32 bits. Bus 2 has a
    // board at port 1.2.3.4 too (two hubs on two controllers): the same port path, another bus.
    b.addUsb("deep", kLoader + "bus=1\nports=1.2.3.4\nserial=D1\n");
    b.addUsb("short", kLoader + "bus=1\nports=2.3.4\nserial=S1\n");
    b.addUsb("other", kLoader + "bus=2\nports=1.2.3.4\nserial=O2\n");
    const std::string image = zq::noise(64 * 1024, 4);
    b.writeFile("image.bin", image);
    RunResult r = RunStation(b, "TD\nWL 0x20 image.bin\n", {"--count", "3", "--json"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(3u, results.size()) << r.out;
    // Results are matched by slot here, as the location id is the same for the three boards and
    // couldn't tell them apart.
    const std::map<std::string, std::string> slots = {{"1-1.2.3.4", "deep"}, {"1-2.3.4", "short"}, {"2-1.2.3.4", "other"}};
    for (const auto& result : results) {
        const std::string slot = Str(result, "slot");
        // Stops with the unknown slot in the message; `at()` below would throw instead.
        ASSERT_EQ(1u, slots.count(slot)) << slot;
        const std::string& dev = slots.at(slot);
        SCOPED_TRACE(dev);
        EXPECT_EQ("ok", Str(result, "result"));
        // A plain comparison in `EXPECT_TRUE` keeps 64 KiB of binary data out of the failure
        // message.
        EXPECT_TRUE(image == b.storage(dev).substr(0x20 * 512, image.size())) << "the image on its own board";
        const std::string log = zq::readFile(b.workDir() + "/" + Str(result, "log"));
        for (const std::string& step : StepLines(log))
            EXPECT_TRUE(Contains(step, " -s " + slot + " ")) << step;
    }
    // The boards get the same image, so a board written twice would look right in its storage. The
    // count of TD, opcode 0x00, is what shows one run each.
    for (const auto& [slot, dev] : slots) {
        std::size_t tds = 0;
        for (const auto& e : r.events("cbw", dev))
            tds += e.num("opcode") == 0x00 ? 1 : 0;
        EXPECT_EQ(1u, tds) << dev << ": one run each";
    }
}

TEST(Station, ABoardWhoseSerialIsAnotherBoardsPortPathStopsThatRun)
{
    // -s with the victim's port path would also name the trap, whose serial is that text. A serial
    // that equals the victim's location id no longer matters: the steps name boards by port path.
    struct Case {
        std::string trapSerial, victimPorts, trapLocation, victimLocation;
        bool refused;
    };
    // In the first case the trap's serial is the victim's port path. In the other two it is the
    // victim's location id: port 2 gives 102, and port 10 is 0x0a, giving 10a, which the serial
    // "10A" equals except for case.
    const Case cases[] = {
        {"1-2", "2", "101", "102", true},
        {"102", "2", "101", "102", false},
        {"10A", "10", "101", "10a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trapSerial);
        Bench b;
        b.addUsb("trap", kLoader + "ports=1\nserial=" + c.trapSerial + "\n");
        b.addUsb("victim", kLoader + "ports=" + c.victimPorts + "\nserial=V2\n");
        RunResult r = RunStation(b, "TD\n", {"--count", "2", "--json"});
        EXPECT_EQ(c.refused ? 1 : 0, r.exitCode) << r.err;
        const auto results = JsonResults(r.out);
        ASSERT_EQ(2u, results.size()) << r.out;
        const auto* trap = ResultOf(results, c.trapLocation);
        const auto* victim = ResultOf(results, c.victimLocation);
        ASSERT_TRUE(trap && victim) << r.out;
        // The trap's own run isn't affected: its slot 1-1 names no other board.
        EXPECT_EQ("ok", Str(*trap, "result"));
        // TD is a single command block, so a second one here would be the victim's step landing on
        // the wrong board.
        EXPECT_EQ(1u, r.events("cbw", "trap").size()) << "only its own TD";
        if (!c.refused) {
            EXPECT_EQ("ok", Str(*victim, "result"));
            EXPECT_EQ(1u, r.events("cbw", "victim").size());
            continue;
        }
        EXPECT_EQ("failed", Str(*victim, "result"));
        EXPECT_EQ(-1, Num(*victim, "status")) << "refused by the station, not run";
        const std::string reason = Str(*victim, "reason");
        // The reason must name the ambiguous selector and the board that matched through its
        // serial.
        EXPECT_TRUE(Contains(reason, "Selector 1-2 matches 2 zqusb devices: ")) << reason;
        EXPECT_TRUE(Contains(reason, "1-1 (LocationID=101,SerialNo=1-2)")) << reason;
        EXPECT_TRUE(r.events("cbw", "victim").empty());
    }
}

// The recipe is checked as a whole before any board is used. A bad line therefore stops the
// station with status 2, even when the lines before it are good.
TEST(Station, RefusedRecipesReachNoBoard)
{
    Bench b;
    b.addUsb("board", kLoader + "ports=1\nserial=SN1\n");
    b.writeFile("image.bin", "image");
    b.writeFile("loader.bin", "loader");
    // For the case where the image's name leads to a directory.
    std::filesystem::create_directories(b.workDir() + "/adir");
    struct Case {
        std::string recipe;
        std::string error;  // after "PATH:"
    };
    const std::vector<Case> cases = {
        {"TD\nFLASH image.bin\n", "2: \"FLASH\" is not a USB command of zqflasher"},
        {"# spi\nSDB loader.bin\n", "2: SDB is an SPI command; a recipe holds USB commands only"},
        {"LD\n", "1: LD lists boards; it is no step of a recipe"},
        {"TD\nWL 0x800\n", "2: WL takes 2 words (BeginSec File), found 1 word"},
        {"TD\nWI 0x800\n", "2: WI takes 2 or 3 words (BeginSec|NAME Image [Bmap]), found 1 word"},
        {"VI 0 image.bin - x\n", "1: VI takes 2 or 3 words (BeginSec|NAME Image [Bmap]), found 4 words"},
        {"RD 9\n", "1: RD: Subcode \"9\" is not a number from 0 to 5"},
        {"RL 0x800 0x1z out.bin\n", "1: RL: SectorLen \"0x1z\" is not a number"},
        {"WL \"\" image.bin\n", "1: WL: BeginSec is empty"},
        {"WL 0x800 missing.bin\n", "1: can't open image \"missing.bin\": No such file or directory"},
        {"TD\n\nWL 0x800 adir\n", "3: can't open image \"adir\": Is a directory"},
        {"DB loader.bin\nRS 0 0 0 image.bin image.bin /dev/null\n",
         "2: can't open boot \"/dev/null\": not a regular file or block device"},
        {"", "1: the recipe has no step"},
        {"# nothing but comments\n\n", "1: the recipe has no step"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipe);
        RunResult r = RunStation(b, c.recipe, {"--count", "1"});
        EXPECT_EQ(2, r.exitCode);
        EXPECT_TRUE(Contains(r.err, b.workDir() + "/recipe.txt:" + c.error + "\n")) << r.err;
        // Standard output stays empty; the error goes to standard error.
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(r.events("cbw").empty());
        EXPECT_TRUE(r.events("control").empty()) << "not even the serial was read";
    }
    // The cases share one working directory, so a single check after the loop covers them
    // together.
    EXPECT_FALSE(std::filesystem::exists(b.workDir() + "/logs")) << "no log directory for a refused recipe";
}

TEST(Station, OnATerminalEachActiveBoardHasOneRedrawnLine)
{
    Bench b;
    // script(1) gives the station a pseudo-terminal that reports no width: lines are cut to 79 columns.
    const std::string longSerial = "L" + std::string(58, 'x');
    // The delay on each write command stretches the WL, so that the status lines are redrawn with
    // a percentage while it runs.
    b.addUsb("short", kLoader + "ports=1\nserial=S1\nfault=delay ms=15 opcode=0x15\n");
    b.addUsb("long", kLoader + "ports=2\nserial=" + longSerial + "\nfault=delay ms=15 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(2 * 1024 * 1024, 11));
    const std::string station = StationCommand(b, "TD\nWL 0x10 image.bin\n", "--count 2");
    // `-e` makes script(1) return the station's exit status, which the check below needs. The
    // station's command stands inside double quotes and so must not contain any itself.
    RunResult r = b.runScript("cd \"$WORK\"\nscript -qec \"" + station + "\" /dev/null\n", 120);
    EXPECT_EQ(0, r.exitCode) << r.err;

    bool percentShown = false;
    bool longCut = false;
    std::vector<std::string> results;
    for (std::string line : Lines(r.out)) {
        // Each redraw moves up over the lines drawn before and clears them.
        while (line.rfind("\x1b[", 0) == 0) {
            // An escape sequence is dropped up to its final letter, F for moving up and J for
            // clearing. The loop takes several in a row; one left in the middle of a line is
            // caught by the check after it.
            const std::size_t end = line.find_first_of("FJ");
            ASSERT_NE(std::string::npos, end) << line;
            line.erase(0, end + 1);
        }
        EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
        if (Contains(line, " step ")) {
            EXPECT_LE(line.size(), 79u) << "a status line fits the width: " << line;
        }
        EXPECT_FALSE(Contains(line, "started:")) << "no step lines on a terminal: " << line;
        EXPECT_FALSE(Contains(line, "Write LBA")) << "no child output on the console: " << line;
        // `back()` needs a line that isn't empty, which the prefix match before it ensures.
        if (line.rfind("1-1 S1 step 2/2 WL 0x10 image.bin ", 0) == 0 && line.back() == '%')
            percentShown = true;
        // Exactly 79 characters shows that the line was cut at the width; a shorter one would
        // prove nothing.
        if (line.rfind("1-2 " + longSerial + " step ", 0) == 0 && line.size() == 79)
            longCut = true;
        // The closing summary also contains " ok, ", so it is left out by its prefix. What remains
        // is one result line for each board, which redrawing must not repeat.
        if (line.rfind("zqstation: ", 0) != 0 && Contains(line, " ok, "))
            results.push_back(line);
    }
    EXPECT_TRUE(percentShown) << r.out;
    EXPECT_TRUE(longCut) << r.out;
    EXPECT_EQ(2u, results.size()) << r.out;
    // The pseudo-terminal turns each newline into a carriage return and newline, hence the `\r\n`
    // that the tests through a pipe don't have.
    EXPECT_TRUE(Contains(r.out, "zqstation: 2 ok, 0 failed, 0 interrupted, 0 not started\r\n")) << r.out;
}

TEST(Station, AMissingPerBoardFileEndsTheRunBeforeAnyStep)
{
    // Files named with {serial} or {location} are opened for each board before its first step:
    // a missing one ends the run at its line with no step run, the board's DB never sent.
    Bench b;
    b.addUsb("mask", kMaskRom + "ports=1\nserial=SN-M\n");
    b.writeFile("loader.bin", "a loader file the run never gets to");
    // A file for some other serial exists, so the test passes only if the name is built from this
    // board's serial, giving img-SN-M.bin.
    b.writeFile("img-SN-X.bin", "another board's image");
    RunResult r = RunStation(b, "DB loader.bin\nWL 0x800 img-{serial}.bin\n", {"--count", "1", "--json"});
    // Status 1 and a result for the board, not the 2 of a refused recipe: which file is missing
    // can't be known until a board with its serial is there.
    EXPECT_EQ(1, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(1u, results.size()) << r.out;
    EXPECT_EQ("failed", Str(results[0], "result"));
    // The step at fault is the WL, although DB, step 1, hasn't run.
    EXPECT_EQ(2, Num(results[0], "failed_step"));
    EXPECT_EQ(-1, Num(results[0], "status")) << "no step ran";
    EXPECT_TRUE(Contains(Str(results[0], "reason"), "img-SN-M.bin")) << Str(results[0], "reason");
    // A DB on a board in mask-ROM mode would show up as "entry" events.
    EXPECT_TRUE(r.events("entry", "mask").empty()) << "DB sent nothing";
    EXPECT_TRUE(r.events("cbw", "mask").empty());
}
