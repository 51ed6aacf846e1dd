// The station's record of every board, against emulated boards: runs, steps and input files in
// the database, --report, the result hook, and a station killed in the middle of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "station_support.h"

using namespace stationtest;
using zq::Bench;
using zq::RunResult;

namespace {

// Splits one CSV line (RFC 4180 quoting, no line breaks inside fields).
std::vector<std::string> CsvFields(const std::string& line)
{
    // Starts with one empty field, so back() is valid from the first character and an empty line
    // gives one empty field, not none.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Tested before the closing quote, because a doubled quote inside a quoted field
            // stands for one quote character. The line "a ""b"", c",d gives the two fields a "b",
            // c and d: each pair adds one quote and ++i skips its second half, the comma after it
            // is text while quoted is set, and the lone quote after c closes the field.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The report's CSV as one map per run, keyed by the header's names.
std::vector<std::map<std::string, std::string>> CsvRecords(const std::string& text)
{
    const auto lines = Lines(text);
    std::vector<std::map<std::string, std::string>> out;
    // lines[0] needs a header to be there. ADD_FAILURE is used because gtest's ASSERT macros
    // return without a value, which does not compile in a function that returns one.
    if (lines.empty()) {
        ADD_FAILURE() << "no header";
        return out;
    }
    const auto header = CsvFields(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        const auto fields = CsvFields(lines[i]);
        EXPECT_EQ(header.size(), fields.size()) << lines[i];
        std::map<std::string, std::string> record;
        // The second bound matters for a short row: the mismatch is already reported, the columns
        // it lacks are left out of the map, and a later at() throws for them.
        for (std::size_t k = 0; k < header.size() && k < fields.size(); ++k)
            record[header[k]] = fields[k];
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace

// Follows four runs through each place that names them: the result lines on stdout, the hook's
// environment, and the CSV and JSON reports. The record id links them, so the ids and uids are
// collected from the result lines first and the records are then checked against them.
TEST(StationRecords, FourBoardsAreRecordedWithTheirInputsAndEachRecordReachesTheHook)
{
    Bench b;
    // Two serials that differ only in a letter outside ASCII: two boards, each serial as it is.
    const std::vector<std::string> serialOf = {"SN-1", "SN-2", "Ünïcødé–SN", "Ünïcødè–SN"};
    for (int i = 1; i <= 4; ++i)
        b.addUsb("m" + std::to_string(i), kMaskRom + "ports=" + std::to_string(i) + "\nserial=" + serialOf[i - 1] + "\n");
    SignedLoader(b, "loader.bin", dbtest::Pattern(4096, 5));
    b.writeFile("image.bin", zq::noise(256 * 1024, 3));
    // The hook redirects into hooks/, and a shell redirection creates a file but not its
    // directory, so the directory has to be there before the station starts.
    b.writeFile("hooks/.keep", "");
    const std::string w = b.workDir();
    // In the hook the work directory stands in single quotes and $ZQ_RECORD_ID in double quotes,
    // so the hook's shell expands the id at each call and each record gets a file of its own, such
    // as hooks/1.env for record 1.
    RunResult r = RunStation(b, "DB loader.bin\nWL 0x800 image.bin\nTD\n",
                             {"--count", "4", "--json", "--station", "line-7", "--operator", "op 1", "--on-result",
                              "env | grep '^ZQ_' | sort > '" + w + "/hooks/'\"$ZQ_RECORD_ID\".env"},
                             180);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(4u, results.size()) << r.out;
    std::set<long long> ids;
    std::map<long long, std::string> uids;
    for (const auto& result : results) {
        EXPECT_EQ("ok", Str(result, "result")) << r.err << zq::readFile(w + "/" + Str(result, "log"));
        ids.insert(Num(result, "id"));
        uids[Num(result, "id")] = Str(result, "uid");
    }
    // A set drops duplicates, so four entries mean four distinct ids. The next check rules out -1,
    // which Num gives when a line has no such number.
    EXPECT_EQ(4u, ids.size()) << "each result line names its own record";
    EXPECT_EQ(0u, ids.count(-1));

    RunResult csv = b.runProgram(StationPath(), {"--report", "--format", "csv", "--log-dir", "logs"}, 60);
    ASSERT_EQ(0, csv.exitCode) << csv.err;
    const auto records = CsvRecords(csv.out);
    ASSERT_EQ(4u, records.size()) << csv.out;

    // The input files' SHA-256 as sha256sum computes them.
    RunResult sums = b.runScript("cd \"$WORK\" && sha256sum loader.bin image.bin && pwd -P\n", 60);
    ASSERT_EQ(0, sums.exitCode) << sums.err;
    const auto sumLines = Lines(sums.out);
    ASSERT_GE(sumLines.size(), 3u);
    // pwd -P prints the directory with symbolic links resolved, the form in which the records are
    // expected to hold input paths. Each sha256sum line starts with the 64 hex digits that substr
    // takes.
    const std::string dir = sumLines[2];
    const std::string loaderSum = sumLines[0].substr(0, 64), imageSum = sumLines[1].substr(0, 64);
    // Built in the recipe's order, the DB's file and then the WL's, each as digest, size and full
    // path, with "; " between them. The loader's size is read from the file, since SignedLoader
    // makes it; the image has 256 * 1024 = 262144 bytes.
    const std::string expectedInputs = loaderSum + " " + std::to_string(zq::readFile(w + "/loader.bin").size()) + " " +
                                       dir + "/loader.bin; " + imageSum + " " + std::to_string(256 * 1024) + " " + dir +
                                       "/image.bin";
    std::set<std::string> serials;
    for (const auto& rec : records) {
        SCOPED_TRACE(rec.at("id"));
        EXPECT_EQ(1u, ids.count(std::stoll(rec.at("id"))));
        EXPECT_EQ("ok", rec.at("result"));
        EXPECT_EQ("line-7", rec.at("station"));
        EXPECT_EQ("op 1", rec.at("operator"));
        EXPECT_EQ(32u, rec.at("station_id").size());
        EXPECT_EQ(32u, rec.at("uid").size());
        EXPECT_EQ(uids[std::stoll(rec.at("id"))], rec.at("uid")) << "the result line names the record's uid";
        EXPECT_EQ("3", rec.at("steps"));
        EXPECT_EQ(expectedInputs, rec.at("inputs"));
        // Compared as text, which puts ISO 8601 times of one form in time order.
        EXPECT_LT(rec.at("started_at"), rec.at("ended_at"));
        EXPECT_EQ(zq::readFile(w + "/recipe.txt").size() > 0, !rec.at("recipe_sha256").empty());
        EXPECT_NE("unknown", rec.at("tool_version"));
        EXPECT_TRUE(Contains(rec.at("log_path"), "logs/")) << rec.at("log_path");
        serials.insert(rec.at("serial"));

        // The hook saw this record.
        const std::string env = zq::readFile(w + "/hooks/" + rec.at("id") + ".env");
        EXPECT_TRUE(Contains(env, "ZQ_RESULT=ok\n")) << env;
        EXPECT_TRUE(Contains(env, "ZQ_SERIAL=" + rec.at("serial") + "\n")) << env;
        EXPECT_TRUE(Contains(env, "ZQ_OPERATOR=op 1\n")) << env;
        EXPECT_TRUE(Contains(env, "ZQ_RECORD={\"id\":" + rec.at("id") + ",")) << env;
    }
    // Were the two serials that differ in one accented letter folded into one, this set would hold
    // three entries.
    EXPECT_EQ(std::set<std::string>(serialOf.begin(), serialOf.end()), serials);

    // JSON: one object per run, its steps in order.
    RunResult json = b.runProgram(StationPath(), {"--report", "--format", "json", "--db", "logs/station.db"}, 60);
    ASSERT_EQ(0, json.exitCode) << json.err;
    const auto objects = JsonResults(json.out);
    ASSERT_EQ(4u, objects.size());
    for (const auto& o : objects) {
        const auto& steps = o.fields.at("steps");
        ASSERT_EQ(3u, steps.items.size());
        EXPECT_EQ("DB loader.bin", Str(steps.items[0], "words"));
        EXPECT_EQ(0, Num(steps.items[2], "status"));
    }

    // --since: nothing started after the last run ended; a run's own start finds that run; a bad
    // time is refused.
    RunResult later = b.runProgram(StationPath(), {"--report", "--log-dir", "logs", "--since", "2999-01-01T00:00:00Z"}, 60);
    EXPECT_EQ(0, later.exitCode);
    EXPECT_EQ(1u, Lines(later.out).size()) << later.out;  // the header only
    const auto& last = records.back();
    // The bound is inclusive: a run that started exactly then is listed. Only the last entry is
    // compared, because other runs with the same start time may be listed with it.
    RunResult since = b.runProgram(StationPath(), {"--report", "--log-dir", "logs", "--since", last.at("started_at")}, 60);
    EXPECT_EQ(0, since.exitCode) << since.err;
    const auto fromLast = CsvRecords(since.out);
    ASSERT_FALSE(fromLast.empty()) << since.out;
    EXPECT_EQ(last.at("id"), fromLast.back().at("id"));
    RunResult bad = b.runProgram(StationPath(), {"--report", "--log-dir", "logs", "--since", "yesterday"}, 60);
    EXPECT_EQ(2, bad.exitCode);
    EXPECT_TRUE(Contains(bad.err, "--since takes an ISO 8601 UTC time")) << bad.err;
}

// A hook that hangs or fails changes no result; one that prints a lot prints none of it to the
// terminal: its output is in the board's log and the station's, the terminal gets its end.
TEST(StationRecords, AHookThatHangsOrFailsChangesNoResultAndItsOutputStaysInTheLogs)
{
    Bench b;
    b.addUsb("a", kLoader + "ports=1\nserial=HANG\n");
    b.addUsb("b", kLoader + "ports=2\nserial=FAIL\n");
    // Both boards share one hook, which tells them apart by ZQ_SERIAL. For HANG it sleeps 60 s
    // against a limit of 1 s; for FAIL it prints 20000 lines, sends a clear-screen escape to
    // stderr and exits with 7.
    RunResult r = RunStation(b, "TD\n",
                             {"--count", "2", "--json", "--on-result-timeout", "1", "--on-result",
                              "if [ \"$ZQ_SERIAL\" = HANG ]; then sleep 60; else seq -f 'HOOKOUT %g' 20000; "
                              "printf '\\033[2J' >&2; exit 7; fi"},
                             120);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(2u, results.size());
    std::string failLog;
    for (const auto& result : results) {
        EXPECT_EQ("ok", Str(result, "result"));
        if (Str(result, "serial") == "FAIL")
            failLog = Str(result, "log");
    }
    ASSERT_FALSE(failLog.empty());
    EXPECT_TRUE(Contains(r.err, "zqstation: hook for 1-1 ran longer than its time limit (1 s) and was killed, output in ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "zqstation: hook for 1-2 failed with exit status 7, output in " + failLog + "\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "zqstation: 2 ok, 0 failed, 0 interrupted")) << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, "HOOKOUT")) << "the hook's output reached the terminal";
    EXPECT_FALSE(Contains(r.out + r.err, "\x1b")) << "the hook's output reached the terminal";
    const std::string boardLog = zq::readFile(b.workDir() + "/" + failLog);
    EXPECT_TRUE(Contains(boardLog, "\nhook: HOOKOUT 1\n")) << boardLog.substr(0, 2000);
    // The first and the last line are both looked for, so a log that stopped part way through the
    // output would fail.
    EXPECT_TRUE(Contains(boardLog, "\nhook: HOOKOUT 20000\n"));
    EXPECT_TRUE(Contains(boardLog, "zqstation: hook ended with exit status 7 after "));
    const std::string stationLog = zq::readFile(b.workDir() + "/logs/station.log");
    // The two boards can be recorded in either order, so the FAIL board's record may be 1 or 2;
    // its port, 1-2, is fixed.
    EXPECT_TRUE(Contains(stationLog, " 1-2 record 2 hook: HOOKOUT 20000\n") ||
                Contains(stationLog, " 1-2 record 1 hook: HOOKOUT 20000\n"))
        << stationLog.substr(0, 2000);
}

TEST(StationRecords, ARunOfAStationKilledMidRunIsMarkedInterruptedAtItsNextStart)
{
    Bench b;
    // The delay of 40 ms stretches the write, so that the kill lands inside it and not after it.
    b.addUsb("slow", kLoader + "ports=1\nserial=SLOW1\nfault=delay ms=40 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(4 * 1024 * 1024, 9));
    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\n", "--json");
    // The log line for the write signals that the second step has begun; the wait for it gives up
    // after 400 sleeps of 0.02 s, about 8 s. SIGKILL gives the station no chance to close its
    // record, which is the state the next start has to find. The alive function looks through
    // /proc for command lines holding "$ZQ -s", because a child still writing could hold the board
    // when the second station wants it.
    RunResult r = b.runScript(
        "cd \"$WORK\"\n" + station + " >out1.json 2>err1.txt &\npid=$!\n"
        "i=0; while ! grep -qs 'Write LBA from file' logs/*.log && [ $i -lt 400 ]; do sleep 0.02; i=$((i+1)); done\n"
        "kill -KILL $pid; wait $pid; echo killed=$?\n"
        // The killed station's WL child goes with it; the next start waits until none is left.
        "alive() { for c in /proc/[0-9]*/cmdline; do case \"$(tr '\\0' ' ' < \"$c\" 2>/dev/null)\" in\n"
        "  *\"$ZQ -s\"*) return 0;; esac; done; return 1; }\n"
        "i=0; while alive && [ $i -lt 1000 ]; do sleep 0.05; i=$((i+1)); done\n" +
            station + " --count 1 >out2.json 2>err2.txt; echo second=$?\n",
        180);
    EXPECT_EQ(0, r.exitCode) << r.err;
    // 137 is 128 + 9, a shell's status for a process ended by SIGKILL; a station that had ended by
    // itself before the kill would show another number.
    EXPECT_TRUE(Contains(r.out, "killed=137")) << r.out;
    EXPECT_TRUE(Contains(r.out, "second=0")) << r.out << zq::readFile(b.workDir() + "/err2.txt");
    EXPECT_TRUE(zq::readFile(b.workDir() + "/out1.json").empty()) << "no result line from the killed station";
    EXPECT_TRUE(Contains(zq::readFile(b.workDir() + "/err2.txt"),
                         "zqstation: 1 run left open by an earlier start of this station marked interrupted"))
        << zq::readFile(b.workDir() + "/err2.txt");

    RunResult json = b.runProgram(StationPath(), {"--report", "--format", "json", "--log-dir", "logs"}, 60);
    ASSERT_EQ(0, json.exitCode) << json.err;
    const auto runs = JsonResults(json.out);
    ASSERT_EQ(2u, runs.size()) << json.out;
    EXPECT_EQ("interrupted", Str(runs[0], "result"));
    EXPECT_EQ("the station ended during the run", Str(runs[0], "reason"));
    EXPECT_EQ(2, Num(runs[0], "failed_line"));
    EXPECT_EQ("SLOW1", Str(runs[0], "serial"));
    EXPECT_EQ(2u, runs[0].fields.at("steps").items.size()) << "the TD and the WL it was in";
    EXPECT_EQ("ok", Str(runs[1], "result"));
    EXPECT_EQ(Str(runs[0], "station_id"), Str(runs[1], "station_id"));
}

TEST(StationRecords, ABoardStillWaitingWhenTheStationStopsHasARecordToo)
{
    Bench b;
    b.addUsb("busy", kLoader + "ports=1\nserial=BUSY1\nfault=delay ms=40 opcode=0x15\n");
    // Plugged in at 1.5 s, while the first board's slow write holds the only job, so this board is
    // still queued when the signal comes.
    b.addUsb("queued", kLoader + "ports=2\nserial=WAIT1\nplug_at_ms=1500\n");
    b.writeFile("image.bin", zq::noise(8 * 1024 * 1024, 9));
    const std::string station = StationCommand(b, "WL 0 image.bin\n", "--json --jobs 1");
    // SIGINT, unlike the SIGKILL of the test above, lets the station finish its own bookkeeping:
    // both result lines are written and both records closed before it exits.
    RunResult r = b.runScript(
        "cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\npid=$!\n"
        "i=0; while ! grep -qs 'Write LBA from file' logs/*BUSY1*.log && [ $i -lt 400 ]; do sleep 0.02; i=$((i+1)); done\n"
        // The second board has arrived and waits for the one job (the write takes about 5 s).
        "sleep 1.5; kill -INT $pid; wait $pid; echo rc=$?\n",
        120);
    EXPECT_TRUE(Contains(r.out, "rc=1")) << r.out << zq::readFile(b.workDir() + "/err.txt");
    const auto results = JsonResults(zq::readFile(b.workDir() + "/out.json"));
    ASSERT_EQ(2u, results.size());
    RunResult json = b.runProgram(StationPath(), {"--report", "--format", "json", "--log-dir", "logs"}, 60);
    ASSERT_EQ(0, json.exitCode) << json.err;
    const auto runs = JsonResults(json.out);
    ASSERT_EQ(2u, runs.size()) << json.out;
    for (const auto& result : results) {
        SCOPED_TRACE(Str(result, "serial"));
        // Records are matched by id, because the order of the result lines need not be that of the
        // report. The pointer goes into runs, which does not change while it is used; it stays
        // null when no id matches, and the ASSERT then returns before it is dereferenced.
        const zq::JsonValue* record = nullptr;
        for (const auto& run : runs)
            if (Num(run, "id") == Num(result, "id"))
                record = &run;
        ASSERT_TRUE(record) << "no record with the result line's id";
        EXPECT_EQ(Str(result, "result"), Str(*record, "result"));
        EXPECT_EQ(Str(result, "serial"), Str(*record, "serial"));
        EXPECT_EQ(Str(result, "slot"), Str(*record, "slot"));
        // One time per event: the line's start and end are the record's, to the millisecond.
        EXPECT_EQ(Str(result, "started_at"), Str(*record, "started_at"));
        EXPECT_EQ(Str(result, "ended_at"), Str(*record, "ended_at"));
        EXPECT_EQ(Str(result, "uid"), Str(*record, "uid"));
    }
    EXPECT_EQ("interrupted", Str(runs[0], "result"));
    EXPECT_EQ("BUSY1", Str(runs[0], "serial"));
    EXPECT_EQ("not_started", Str(runs[1], "result"));
    EXPECT_EQ("the station stopped before its run", Str(runs[1], "reason"));
    EXPECT_TRUE(runs[1].fields.at("steps").items.empty());
    // Never started: no start on the line, none in the record.
    EXPECT_EQ(-1, Num(runs[1], "started_at"));
    for (const auto& result : results) {
        if (Str(result, "result") == "not_started") {
            EXPECT_EQ(-1, Num(result, "started_at"));
        }
    }
}

// A station killed while one board writes, after another's run ended ok: started again, it runs
// the interrupted board and leaves the ok one (still plugged) alone; after a clean end, a start
// runs every board, each log saying why.
TEST(StationRecords, ARestartAfterAKillDoesNotRunAgainABoardWithAnOkRecord)
{
    // Three starts share one log directory: the first is killed, the second follows that unclean
    // end with --count 1, the third follows a clean end with --count 2. The boards stay plugged
    // throughout, so what decides whether DONE1 runs is how the start before ended.
    Bench b;
    b.addUsb("done", kLoader + "ports=1\nserial=DONE1\n");
    b.addUsb("slow", kLoader + "ports=2\nserial=SLOW2\nfault=delay ms=40 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(4 * 1024 * 1024, 9));
    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\n", "--json");
    // The kill needs two things at once: DONE1's result line is out, so its run has ended, and
    // SLOW2's log shows the write under way. The wait gives up after 500 rounds of 0.02 s, about
    // 10 s; a kill at another moment shows in the check that out1.json has one line.
    RunResult r = b.runScript(
        "cd \"$WORK\"\n" + station + " >out1.json 2>err1.txt &\npid=$!\n"
        "i=0; while ! { grep -qs DONE1 out1.json && grep -qs 'Write LBA from file' logs/*SLOW2*.log; } && [ $i -lt 500 ]; do\n"
        "  sleep 0.02; i=$((i+1)); done\n"
        "kill -KILL $pid; wait $pid; echo killed=$?\n" +
            station + " --count 1 >out2.json 2>err2.txt; echo second=$?\n" + station +
            " --count 2 >out3.json 2>err3.txt; echo third=$?\n",
        240);
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.out, "killed=137")) << r.out;
    const std::string w = b.workDir();
    const auto first = JsonResults(zq::readFile(w + "/out1.json"));
    ASSERT_EQ(1u, first.size()) << "the kill came after DONE1's run and during SLOW2's";
    EXPECT_EQ("DONE1", Str(first[0], "serial"));
    EXPECT_EQ("ok", Str(first[0], "result"));

    // The restart: SLOW2 runs again, DONE1 is done.
    EXPECT_TRUE(Contains(r.out, "second=0")) << r.out;
    const std::string err2 = zq::readFile(w + "/err2.txt");
    EXPECT_TRUE(Contains(err2, "zqstation: the station's previous start did not end cleanly")) << err2;
    EXPECT_TRUE(Contains(err2, "1-1 DONE1 ok: pull the board (record " + std::to_string(Num(first[0], "id")) +
                                   ", before the restart)\n"))
        << err2;
    const auto second = JsonResults(zq::readFile(w + "/out2.json"));
    // SLOW2 alone meets --count 1: the skipped DONE1 gives no result line and does not use up the
    // count.
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("SLOW2", Str(second[0], "serial"));
    EXPECT_EQ("ok", Str(second[0], "result"));
    const std::string slowLog = zq::readFile(w + "/" + Str(second[0], "log"));
    EXPECT_TRUE(std::regex_search(slowLog, std::regex("\nzqstation: the board was here when the station started; it "
                                                      "runs because its latest record \\([0-9]+\\) is interrupted\n")))
        << slowLog;

    // After that clean end, both run.
    EXPECT_TRUE(Contains(r.out, "third=0")) << r.out;
    const auto third = JsonResults(zq::readFile(w + "/out3.json"));
    ASSERT_EQ(2u, third.size());
    for (const auto& result : third) {
        EXPECT_EQ("ok", Str(result, "result"));
        EXPECT_TRUE(Contains(zq::readFile(w + "/" + Str(result, "log")),
                             "it runs because the station's previous start ended cleanly\n"));
    }
    // DONE1 ran with the first station and the third, not with the restart.
    const auto logs = LogFiles(b);
    EXPECT_EQ(2, std::count_if(logs.begin(), logs.end(), [](const std::string& f) { return Contains(f, "-DONE1"); }));
    // The killed run's log stays beside the later ones, so SLOW2 has three: the killed run, the
    // restart and the third start.
    EXPECT_EQ(3, std::count_if(logs.begin(), logs.end(), [](const std::string& f) { return Contains(f, "-SLOW2"); }));
}

// An image replaced while the station runs: the run going on ends as it is, no run starts after
// it (the board waiting is not started, with the file named on the terminal and in the records),
// and the record of the run carries the digest of the image the board was given.
TEST(StationRecords, AnImageReplacedMidShiftStopsNewRunsAndIsNamed)
{
    Bench b;
    b.addUsb("a", kLoader + "ports=1\nserial=A1\nfault=delay ms=40 opcode=0x15\n");
    b.addUsb("b", kLoader + "ports=2\nserial=B2\nfault=delay ms=40 opcode=0x15\n");
    b.writeFile("image.raw", zq::noise(2 * 1024 * 1024, 4));
    b.writeFile("other.raw", zq::noise(2 * 1024 * 1024, 5));
    const std::string station = StationCommand(b, "WI 0 image.zst\n", "--json --jobs 1 --count 2");
    // other.zst is made before the station starts, so the swap is a single rename in one
    // directory: the name leads to the new file at once, while a process that has the old one open
    // goes on reading the old content. Copying over image.zst would instead change the file under
    // the running write. before.sum keeps the old digest for the check at the end.
    RunResult r = b.runScript(
        "cd \"$WORK\"\nzstd -q image.raw -o image.zst && zstd -q other.raw -o other.zst && sha256sum image.zst > before.sum\n" +
            station + " >out.json 2>err.txt &\npid=$!\n"
            "i=0; while ! grep -qs 'Write image' logs/*.log && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n"
            "mv other.zst image.zst\nwait $pid; echo rc=$?\n",
        180);
    EXPECT_EQ(0, r.exitCode) << r.err;
    // The status is 1 although the one run that started ended ok: a board that was not started is
    // enough.
    EXPECT_TRUE(Contains(r.out, "rc=1")) << r.out;
    const std::string w = b.workDir();
    const std::string message = "image.zst changed since the station started: restart or reload the station to use it";
    const std::string err = zq::readFile(w + "/err.txt");
    EXPECT_TRUE(Contains(err, "zqstation: " + message + "\n")) << err;
    const auto results = JsonResults(zq::readFile(w + "/out.json"));
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("ok", Str(results[0], "result"));
    EXPECT_EQ("not_started", Str(results[1], "result"));
    EXPECT_EQ(message, Str(results[1], "reason"));
    // Either board may get the one job first, so the waiting one is found by its serial and mapped
    // to its name in the emulator, a for A1 and b for B2.
    const std::string waiting = Str(results[1], "serial") == "A1" ? "a" : "b";
    EXPECT_TRUE(r.events("cbw", waiting).empty()) << "the waiting board got no command";

    RunResult json = b.runProgram(StationPath(), {"--report", "--format", "json", "--log-dir", "logs"}, 60);
    ASSERT_EQ(0, json.exitCode) << json.err;
    const auto runs = JsonResults(json.out);
    ASSERT_EQ(2u, runs.size()) << json.out;
    const auto& inputs = runs[0].fields.at("inputs").items;
    ASSERT_EQ(1u, inputs.size()) << json.out;
    // This is the digest from before the swap; a station that hashed image.zst only after the run
    // would record that of the replacement.
    EXPECT_EQ(zq::readFile(w + "/before.sum").substr(0, 64), Str(inputs[0], "sha256"));
    EXPECT_EQ(message, Str(runs[1], "reason"));
}
