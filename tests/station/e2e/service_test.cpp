// zqstation as a service, end to end against emulated boards: a configuration file refused before
// any board is touched, the journal's priority prefixes, and /metrics after a shift.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "page/http.h"
#include "service_support.h"
#include "station_support.h"

using namespace stationtest;
using namespace servicetest;
using zq::Bench;
using zq::RunResult;

namespace {

// The station's command line with a configuration file and no recipe of its own.
std::string ConfiguredStation(const std::string& options)
{
    // The double quotes leave $ZQ and $WORK to the shell that runs the script; logs is relative,
    // so the script has to cd to "$WORK" first.
    return "'" + StationPath() + "' --tool \"$ZQ\" --log-dir logs --config \"$WORK/station.conf\" " + options;
}

}  // namespace

TEST(Service, AConfigurationWithAFaultIsRefusedBeforeAnyBoardIsTouched)
{
    Bench b;
    b.addUsb("board", kLoader + "ports=1\nserial=SN1\n");
    b.writeFile("recipe.txt", "TD\n");
    b.writeFile("station.conf", "recipe = recipe.txt\n\n# two at once\njobs = 2\nsettle = a while\n");
    RunResult r = b.runScript("cd \"$WORK\"\n" + ConfiguredStation("--count 1") + "\necho rc=$?\n", 60);
    // The whole of stdout is compared, so this also shows that the station printed nothing there.
    // The rc line carries its status, because the script's own is that of the final echo.
    EXPECT_EQ("rc=2\n", r.out) << r.err;
    EXPECT_TRUE(Contains(r.err, b.workDir() + "/station.conf:5: settle takes seconds from 0 to 86400, not \"a while\"\n"))
        << r.err;
    EXPECT_TRUE(r.events("control", "board").empty()) << "the board was opened";
    EXPECT_TRUE(r.events("claim", "board").empty());
}

TEST(Service, LinesCarryTheJournalsPrioritiesOnlyWhenTheOutputIsTheJournalsStream)
{
    Bench b;
    b.addUsb("good", kLoader + "ports=1\nserial=SN1\n");
    b.addUsb("bad", kLoader + "ports=2\nserial=SN2\nfault=status opcode=0x00\n");
    // The station finds its stream by device and inode. stat looks at descriptor 2, because inside
    // $(...) descriptor 1 is the substitution's own pipe; -L follows the /proc link to the pipe
    // itself.
    const std::string station = StationCommand(b, "TD\n", "--count 2");
    // The station's stdout and stderr are one pipe; JOURNAL_STREAM names that pipe (as systemd names
    // its journal socket), then a pipe it does not name.
    RunResult r = b.runScript("cd \"$WORK\"\n"
                              "{ export JOURNAL_STREAM=$(stat -L -c '%d:%i' /proc/self/fd/2); exec " + station +
                                  "; } 2>&1 | cat >journal.txt\n"
                                  "{ export JOURNAL_STREAM=1:1; exec " + station + "; } 2>&1 | cat >pipe.txt\n",
                              120);
    // A pipeline ends with the status of its last command, here cat, so 0 is right although one
    // board failed.
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::vector<std::string> journal = Lines(zq::readFile(b.workDir() + "/journal.txt"));
    ASSERT_FALSE(journal.empty());
    bool ok = false, failed = false, stepFailed = false, summary = false;
    for (const std::string& line : journal) {
        // regex_match has to cover the whole line, and [^<] after the prefix rules out a second
        // prefix or an empty message. In syslog's numbers 3 is an error, 4 a warning and 6
        // information.
        EXPECT_TRUE(std::regex_match(line, std::regex("<[3-6]>[^<].*"))) << line;
        ok = ok || std::regex_match(line, std::regex("<6>1-1 SN1 ok, .*"));
        failed = failed || std::regex_match(line, std::regex("<3>1-2 SN2 failed at line 1 \\(TD\\) status .*"));
        stepFailed = stepFailed || std::regex_match(line, std::regex("<4>1-2 SN2 step 1/1 failed: TD.*"));
        summary = summary || line == "<6>zqstation: 1 ok, 1 failed, 0 interrupted, 0 not started";
    }
    EXPECT_TRUE(ok && failed && stepFailed && summary) << zq::readFile(b.workDir() + "/journal.txt");

    // Into a pipe that is not the journal's, the lines are as they always were.
    const std::string plain = zq::readFile(b.workDir() + "/pipe.txt");
    EXPECT_EQ(journal.size(), Lines(plain).size()) << plain;
    EXPECT_TRUE(Contains(plain, "\nzqstation: 1 ok, 1 failed, 0 interrupted, 0 not started\n")) << plain;
    for (const std::string& line : Lines(plain))
        EXPECT_NE('<', line.empty() ? ' ' : line[0]) << line;
}

TEST(Service, MetricsAfterAShiftPassPromtoolWithTheShiftsCounts)
{
    Bench b;
    // Three boards flash; the fourth fails its write (line 2), whose image's name needs quotes and
    // holds a backslash (escaped in a label).
    for (const char* board : {"1", "2", "3"})
        b.addUsb(std::string("b") + board, kLoader + "ports=" + board + "\nserial=SN" + board + "\n");
    b.addUsb("b4", kLoader + "ports=4\nserial=SN4\nfault=status opcode=0x15\n");
    b.writeFile("my image\\1.bin", zq::noise(256 * 1024, 3));
    b.writeFile("slots.txt", "A1 1-1\nA2 1-2\nA3 1-3\nA4 1-4\nA5 1-5\n");
    const std::string recipe = "TD\nWL 0 \"my image\\1.bin\"\n";
    // Port 0 lets the system pick a free one, which the test learns from the station's stderr.
    // There is no --count, so the station runs on until SIGTERM and /metrics can be read after the
    // last board.
    const std::string station = StationCommand(b, recipe, "--slots \"$WORK/slots.txt\" --json --http 127.0.0.1:0");
    RunResult run;
    // runScript blocks until the script ends, so it gets its own thread. The two sides talk
    // through files: err.txt and out.json show how far the station is, and stop tells the script
    // to end it.
    std::thread stationThread([&] {
        run = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\necho $! >station.pid\n"
                          "while [ ! -e stop ]; do sleep 0.1; done\n"
                          "kill -TERM $(cat station.pid); wait $(cat station.pid); echo rc=$?\n",
                          180);
    });
    // Ends the station on every way out, a failed ASSERT's return included; a std::thread
    // destroyed while still joinable would terminate the program. Declared after b, run and the
    // thread, it is destroyed before them, while all it uses is still alive.
    struct Stop {
        Bench& b;
        std::thread& t;
        ~Stop()
        {
            // Must come before the join: the script waits for this file, and the join waits for
            // the script.
            b.writeFile("stop", "");
            if (t.joinable())
                t.join();
        }
    } stop {b, stationThread};

    unsigned port = 0;
    // The newline at the end keeps a line that is only partly written from giving a port with
    // digits cut off.
    const std::regex printed("zqstation: page at http://127\\.0\\.0\\.1:([0-9]+)/\n");
    ASSERT_TRUE(WaitFor(
        [&] {
            std::smatch m;
            // The match holds iterators into the searched string, so err has to be a named local
            // that outlives the reading of m[1].
            const std::string err = zq::readFile(b.workDir() + "/err.txt");
            if (std::regex_search(err, m, printed))
                port = static_cast<unsigned>(std::stoul(m[1]));
            return port != 0;
        },
        std::chrono::seconds(30)))
        << zq::readFile(b.workDir() + "/err.txt");
    ASSERT_TRUE(WaitFor([&] { return Lines(zq::readFile(b.workDir() + "/out.json")).size() >= 4; },
                        std::chrono::seconds(120)))
        << zq::readFile(b.workDir() + "/err.txt");

    const pagetest::Response metrics = pagetest::Get(port, "/metrics");
    ASSERT_EQ(200, metrics.status) << metrics.head;
    EXPECT_TRUE(Contains(metrics.head, "Content-Type: text/plain; version=0.0.4")) << metrics.head;
    const std::string& text = metrics.body;
    b.writeFile("metrics.txt", text);
    int status = -1;
    const std::string lint = Shell("promtool check metrics <'" + b.workDir() + "/metrics.txt' 2>&1", &status);
    EXPECT_EQ(0, status) << lint << text;
    EXPECT_EQ("", lint) << text;

    // Matches a whole line, so a value of 1 is not found in 10. The first line of the text cannot
    // match, having no newline before it.
    const auto has = [&text](const std::string& line) { return Contains(text, "\n" + line + "\n"); };
    for (const char* slot : {"A1", "A2", "A3"}) {
        EXPECT_TRUE(has(std::string("zqstation_runs_total{slot=\"") + slot + "\",result=\"ok\"} 1")) << text;
        EXPECT_TRUE(has(std::string("zqstation_runs_total{slot=\"") + slot + "\",result=\"failed\"} 0")) << text;
    }
    EXPECT_TRUE(has("zqstation_runs_total{slot=\"A4\",result=\"failed\"} 1")) << text;
    EXPECT_TRUE(has("zqstation_runs_total{slot=\"A4\",result=\"ok\"} 0")) << text;
    EXPECT_TRUE(has("zqstation_runs_total{slot=\"A5\",result=\"ok\"} 0")) << "a slot without a board has its series";
    EXPECT_TRUE(has("zqstation_failed_runs_total{slot=\"A4\",line=\"2\",step=\"WL 0 'my image\\\\1.bin'\"} 1")) << text;
    EXPECT_EQ(1u, Lines(Shell("grep '^zqstation_failed_runs_total{' '" + b.workDir() + "/metrics.txt'")).size());
    EXPECT_TRUE(has("zqstation_run_duration_seconds_count 4")) << text;
    // Histogram buckets are cumulative, so +Inf holds each observation and equals the count: three
    // ok runs and the failed one.
    EXPECT_TRUE(has("zqstation_run_duration_seconds_bucket{le=\"+Inf\"} 4")) << text;
    std::smatch sum;
    ASSERT_TRUE(std::regex_search(text, sum, std::regex("\nzqstation_run_duration_seconds_sum ([0-9.e+-]+)\n")));
    double seconds = 0;
    for (const auto& result : JsonResults(zq::readFile(b.workDir() + "/out.json")))
        seconds += result.fields.count("seconds") ? result.fields.at("seconds").d : 0;
    EXPECT_NEAR(seconds, std::stod(sum[1]), 0.05) << "the histogram's sum is the results' seconds";
    EXPECT_TRUE(has("zqstation_runs_running 0")) << text;
    EXPECT_TRUE(has("zqstation_boards_waiting 0")) << text;
    EXPECT_TRUE(has("zqstation_recipe_info{recipe=\"" + b.workDir() + "/recipe.txt\",sha256=\"" +
                    Sha256(b.workDir() + "/recipe.txt") + "\"} 1"))
        << text;
    EXPECT_TRUE(has("zqstation_input_info{path=\"my image\\\\1.bin\",sha256=\"" + Sha256(b.workDir() + "/my image\\1.bin") +
                    "\"} 1"))
        << text;
    // The station's id as its records hold it.
    const auto records = JsonResults(Shell("'" + StationPath() + "' --report --format json --log-dir '" + b.workDir() +
                                           "/logs'"));
    // The report reads the database while the station is still running, since stop ends it only
    // when the test returns.
    ASSERT_EQ(4u, records.size());
    EXPECT_TRUE(std::regex_search(text, std::regex("\nzqstation_info\\{station_id=\"" + Str(records[0], "station_id") +
                                                   "\",station=\"[^\"]+\",version=\"[0-9][^\"]*\"\\} 1\n")))
        << text;
    EXPECT_FALSE(Contains(text, "zqstation_records_undelivered")) << "no shared server, no delivery metrics";
}
