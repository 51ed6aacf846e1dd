// zqstation end to end, cases that wait out fixed times: stopping with SIGINT, a finished board
// left alone, the settle time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station_support.h"

using namespace stationtest;
using zq::Bench;
using zq::RunResult;

namespace {

// Shell lines that print "left=PID" for every process still running the bench's tool copy.
const std::string kToolsLeft =
    "for p in /proc/[0-9]*; do [ \"$(readlink \"$p/exe\" 2>/dev/null)\" = \"$ZQ\" ] && echo \"left=$p\"; done\ntrue\n";

bool IsStringDescriptorRequest(const zq::Event& e)
{
    return e.num("bRequest") == 6 && (e.num("wValue") >> 8) == 3;
}

}  // namespace

TEST(StationSlow, SigintWhileTwoBoardsWriteInterruptsBothAndLeavesNoTool)
{
    Bench b;
    // Every WRITE_LBA answered 40 ms late: 64 writes of 64 KiB take some 2.5 s. Two jobs at once:
    // the third board still waits for one when the signal comes.
    for (const char* name : {"a", "b", "c"})
        b.addUsb(name, kLoader + "ports=" + std::to_string(name[0] - 'a' + 1) + "\nserial=" + name +
                           "1\nfault=delay ms=40 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(4 * 1024 * 1024, 9));
    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\nTD\n", "--json --jobs 2");
    RunResult r = b.runScript(
        "cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\npid=$!\n"
        // Until both boards are writing (each log shows the progress of its WL).
        "i=0; while [ \"$(grep -l 'Write LBA from file' logs/*.log 2>/dev/null | wc -l)\" -lt 2 ] && [ $i -lt 400 ]; do\n"
        "  sleep 0.02; i=$((i+1)); done\n"
        "t0=$(date +%s%N); kill -INT $pid; wait $pid; rc=$?; t1=$(date +%s%N)\n"
        "echo \"rc=$rc ms=$(( (t1 - t0) / 1000000 ))\"\n" + kToolsLeft,
        120);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto w = zq::words(r.out);
    EXPECT_EQ("1", w.count("rc") ? w.at("rc") : "") << r.out;
    ASSERT_TRUE(w.count("ms")) << r.out;
    EXPECT_LT(std::stol(w.at("ms")), 5000) << "the station ends soon after SIGINT";
    EXPECT_FALSE(Contains(r.out, "left=")) << r.out;

    const auto results = JsonResults(zq::readFile(b.workDir() + "/out.json"));
    ASSERT_EQ(3u, results.size());
    std::string waiting;
    for (const auto& result : results) {
        if (Str(result, "result") == "not_started") {
            waiting = Str(result, "serial");
            EXPECT_EQ(-1, Num(result, "started_at"));
            EXPECT_EQ("the station stopped before its run", Str(result, "reason"));
            continue;
        }
        EXPECT_EQ("interrupted", Str(result, "result"));
        EXPECT_EQ(2, Num(result, "failed_step"));
        EXPECT_EQ(128 + 2, Num(result, "status")) << "the WL child ended by SIGINT";
        const std::string log = zq::readFile(b.workDir() + "/" + Str(result, "log"));
        EXPECT_EQ(2u, StepLines(log).size()) << "no step after the interrupted one: " << log;
        const auto lines = Lines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("zqstation: result: ", lines.back().substr(0, 19)) << "the log ends whole: " << log;
    }
    const std::string err = zq::readFile(b.workDir() + "/err.txt");
    EXPECT_TRUE(Contains(err, "zqstation: 0 ok, 0 failed, 2 interrupted, 1 not started\n")) << err;
    ASSERT_FALSE(waiting.empty()) << "the board that waited for a job is in the results";
    EXPECT_TRUE(Contains(err, "1-" + std::to_string(waiting[0] - 'a' + 1) + " " + waiting +
                                  " not started: the station stopped before its run\n"))
        << err;
    EXPECT_TRUE(r.events("cbw", waiting.substr(0, 1)).empty());
    // No command block after the stop: the last one each board got is a WRITE_LBA (the third TD never ran).
    for (const char* dev : {"a", "b", "c"}) {
        if (waiting[0] == dev[0])
            continue;
        const auto cbws = r.events("cbw", dev);
        ASSERT_FALSE(cbws.empty());
        EXPECT_EQ(0x15, cbws.back().num("opcode")) << dev;
    }
}

// A station killed (SIGKILL) while two boards write: its children go with it within 2 s, so that
// no orphan goes on writing a board the next start may take.
TEST(StationSlow, AKilledStationLeavesNoChildWriting)
{
    Bench b;
    // Each WRITE_LBA answered 4 s late: a child waits on its board, writing nothing the station's
    // end could break, for seconds at a time.
    for (const char* name : {"a", "b"})
        b.addUsb(name, kLoader + "ports=" + std::to_string(name[0] - 'a' + 1) + "\nserial=" + name +
                           "1\nfault=delay ms=4000 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(256 * 1024, 9));
    const std::string station = StationCommand(b, "WL 0 image.bin\n", "--json");
    RunResult r = b.runScript(
        "cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\npid=$!\n"
        "i=0; while [ \"$(grep -l 'Write LBA from file' logs/*.log 2>/dev/null | wc -l)\" -lt 2 ] && [ $i -lt 400 ]; do\n"
        "  sleep 0.02; i=$((i+1)); done\n"
        "t0=$(date +%s%N); kill -KILL $pid; wait $pid; echo killed=$?\n"
        "tools() { for p in /proc/[0-9]*; do [ \"$(readlink \"$p/exe\" 2>/dev/null)\" = \"$ZQ\" ] && "
        "! grep -qs '^State:.*Z' \"$p/status\" && return 0; done; return 1; }\n"
        "while tools && [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 5000 ]; do sleep 0.01; done\n"
        "echo \"ms=$(( ($(date +%s%N) - t0) / 1000000 ))\"\n",
        120);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto w = zq::words(r.out);
    EXPECT_EQ("137", w.count("killed") ? w.at("killed") : "") << r.out;
    ASSERT_TRUE(w.count("ms")) << r.out;
    EXPECT_LT(std::stol(w.at("ms")), 2000) << "a child outlived the station: " << r.out;
    EXPECT_TRUE(zq::readFile(b.workDir() + "/out.json").empty()) << "the kill came during the writes";
}

TEST(StationSlow, AFinishedBoardGetsNoStringDescriptorRequest)
{
    Bench b;
    b.addUsb("done", kLoader + "ports=1\nserial=DONE1\n");
    const std::string station = StationCommand(b, "TD\n", "--json");
    RunResult r = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\npid=$!\nsleep 4\n"
                              "kill -INT $pid; wait $pid; echo rc=$?\n",
                              60);
    EXPECT_EQ("rc=0\n", r.out) << r.err;
    const auto results = JsonResults(zq::readFile(b.workDir() + "/out.json"));
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("ok", Str(results[0], "result"));

    const auto csws = r.events("csw", "done");
    ASSERT_EQ(1u, csws.size());
    const double finished = csws.back().real("t");
    std::size_t stringRequests = 0;
    for (const auto& e : r.events("control", "done")) {
        if (!IsStringDescriptorRequest(e))
            continue;
        ++stringRequests;
        EXPECT_LT(e.real("t"), finished) << e.raw;
    }
    EXPECT_GE(stringRequests, 2u) << "the station's one read and the TD child's start-up";
    const auto exits = r.events("exit");
    ASSERT_EQ(1u, exits.size());
    EXPECT_GE(exits[0].real("t") - finished, 3000.0) << "the board stayed finished for at least 3 s";
}

TEST(StationSlow, ABoardBackAfterTheSettleTimeRunsAgainOneBackSoonerDoesNot)
{
    Bench b;
    // Settle time 1 s. "late" is away 1.6 s after its run, "soon" only 0.4 s.
    b.addUsb("late", kLoader + "ports=1\nserial=LATE1\nunplug_at_ms=1000\nreplug_at_ms=2600\n");
    b.addUsb("soon", kLoader + "ports=2\nserial=SOON1\nunplug_at_ms=1000\nreplug_at_ms=1400\n");
    RunResult r = RunStation(b, "TD\n", {"--count", "3", "--settle", "1", "--json"}, 60);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(3u, results.size()) << r.out;
    std::size_t late = 0;
    for (const auto& result : results) {
        EXPECT_EQ("ok", Str(result, "result"));
        late += Str(result, "location") == "101" ? 1 : 0;
    }
    EXPECT_EQ(2u, late) << "a second result line for the board back after the settle time: " << r.out;
    EXPECT_EQ(2u, r.events("cbw", "late").size());
    EXPECT_EQ(1u, r.events("cbw", "soon").size()) << "the board back within the settle time is the same board";
    EXPECT_EQ(3u, LogFiles(b).size());
    // The second run of "late" started after its replug.
    const auto adds = r.events("add", "late");
    ASSERT_EQ(1u, adds.size());
    EXPECT_GT(r.events("cbw", "late").at(1).real("t"), adds[0].real("t"));
}
