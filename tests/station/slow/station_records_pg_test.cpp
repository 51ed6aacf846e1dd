// Stations of one floor recording into a real PostgreSQL server: two stations at once, and a
// server that goes away in the middle of the work and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pg_server.h"
#include "station_support.h"

using namespace stationtest;
using zq::Bench;
using zq::RunResult;

namespace {

void AddBoards(Bench& b, const std::string& prefix, int count, const std::vector<std::string>& arrivals = {})
{
    for (int i = 1; i <= count; ++i)
        b.addUsb(prefix + std::to_string(i),
                 kLoader + "ports=" + std::to_string(i) + "\nserial=" + prefix + "-" + std::to_string(i) + "\n" +
                     (static_cast<std::size_t>(i - 1) < arrivals.size() ? arrivals[i - 1] : std::string()));
    b.writeFile("image.bin", zq::noise(128 * 1024, 4));
}

std::size_t LinesIn(const std::string& path)
{
    std::size_t n = 0;
    for (char c : zq::readFile(path))
        n += c == '\n' ? 1 : 0;
    return n;
}

}  // namespace

TEST(StationRecordsServer, TwoStationsAtOnceEachRecordOnce)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    Bench a, b;
    AddBoards(a, "A", 3);
    AddBoards(b, "B", 3);
    RunResult ra, rb;
    const std::string recipe = "TD\nWL 0x800 image.bin\nTD\n";
    std::thread other([&] { rb = RunStation(b, recipe, {"--count", "3", "--json", "--db", server.uri(), "--station", "B"}, 180); });
    ra = RunStation(a, recipe, {"--count", "3", "--json", "--db", server.uri(), "--station", "A"}, 180);
    other.join();
    EXPECT_EQ(0, ra.exitCode) << ra.err;
    EXPECT_EQ(0, rb.exitCode) << rb.err;
    EXPECT_EQ(3u, JsonResults(ra.out).size());
    EXPECT_EQ(3u, JsonResults(rb.out).size());
    EXPECT_EQ("A|3|3|ok\nB|3|3|ok",
              server.query("SELECT station, count(*), count(DISTINCT serial), min(result) FROM runs"
                           " GROUP BY station ORDER BY station"));
    EXPECT_EQ("18|6", server.query("SELECT count(*), count(DISTINCT (station_id, run_id)) FROM steps"));
    EXPECT_EQ("6", server.query("SELECT count(*) FROM inputs"));
    EXPECT_EQ("2", server.query("SELECT count(DISTINCT station_id) FROM runs"));

    // The shared server's report holds both stations' runs.
    RunResult report = a.runProgram(StationPath(), {"--report", "--format", "json", "--db", server.uri()}, 60);
    ASSERT_EQ(0, report.exitCode) << report.err;
    EXPECT_EQ(6u, JsonResults(report.out).size());
}

TEST(StationRecordsServer, RecordsMadeWhileTheServerIsAwayArriveOnceWhenItIsBack)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    Bench b;
    AddBoards(b, "S", 4, {"", "plug_at_ms=2500\n", "plug_at_ms=5000\n", "plug_at_ms=9000\n"});
    const std::string station =
        StationCommand(b, "TD\nWL 0x800 image.bin\n", "--json --count 4 --db '" + server.uri() + "'");
    RunResult r;
    std::thread run([&] { r = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt\necho rc=$?\n", 180); });
    const std::string out = b.workDir() + "/out.json";
    auto waitLines = [&](std::size_t n) {
        for (int i = 0; i < 1200 && LinesIn(out) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return LinesIn(out) >= n;
    };
    const bool first = waitLines(1);
    EXPECT_TRUE(first);
    EXPECT_TRUE(server.stop());
    // The station goes on flashing while the server is away.
    const bool third = first && waitLines(3);
    EXPECT_TRUE(third);
    EXPECT_TRUE(server.start());
    run.join();
    EXPECT_TRUE(Contains(r.out, "rc=0")) << r.out << r.err;
    const std::string err = zq::readFile(b.workDir() + "/err.txt");
    const auto results = JsonResults(zq::readFile(out));
    ASSERT_EQ(4u, results.size()) << err;
    for (const auto& result : results)
        EXPECT_EQ("ok", Str(result, "result"));
    EXPECT_TRUE(Contains(err, "can't deliver records to the database server")) << err;
    EXPECT_EQ("4|4|4", server.query("SELECT count(*), count(DISTINCT id), count(DISTINCT serial) FROM runs"));
    EXPECT_EQ("8", server.query("SELECT count(*) FROM steps"));
}

// Two stations with one station id (a computer cloned while a run was open): every run of both is
// kept on the server, and the run both copies hold, ended otherwise by each, is kept undelivered by
// the second and reported (exit status 4), never dropped unsaid.
TEST(StationRecordsServer, TwoStationsWithOneIdLoseNoRunAndSayWhatTheServerWouldNotTake)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    Bench b;
    b.addUsb("slow", kLoader + "ports=1\nserial=SLOW1\nfault=delay ms=40 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(4 * 1024 * 1024, 9));
    b.writeFile("quick.txt", "TD\n");
    const std::string db = " --db '" + server.uri() + "'";
    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\n", "--json" + db);
    auto again = [&](const std::string& logs) {
        return "'" + StationPath() + "' --tool \"$ZQ\" --log-dir " + logs + " --json --count 1" + db +
               " \"$WORK/quick.txt\"";
    };
    RunResult r = b.runScript(
        "cd \"$WORK\"\n" + station + " >out1.json 2>err1.txt &\npid=$!\n"
        "i=0; while ! grep -qs 'Write LBA from file' logs/*.log && [ $i -lt 400 ]; do sleep 0.02; i=$((i+1)); done\n"
        "kill -KILL $pid; wait $pid; echo killed=$?\n"
        "alive() { for c in /proc/[0-9]*/cmdline; do case \"$(tr '\\0' ' ' < \"$c\" 2>/dev/null)\" in\n"
        "  *\"$ZQ -s\"*) return 0;; esac; done; return 1; }\n"
        "i=0; while alive && [ $i -lt 1000 ]; do sleep 0.05; i=$((i+1)); done\n"
        // The clone: the same database, so the same station id and the same open run.
        "cp -a logs clone\n" +
            again("logs") + " >out2.json 2>err2.txt; echo first=$?\n" +
            again("clone") + " >out3.json 2>err3.txt; echo second=$?\n",
        240);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const std::string err3 = zq::readFile(b.workDir() + "/err3.txt");
    EXPECT_TRUE(Contains(r.out, "killed=137")) << r.out;
    EXPECT_TRUE(Contains(r.out, "first=0")) << r.out << zq::readFile(b.workDir() + "/err2.txt");
    EXPECT_TRUE(Contains(r.out, "second=4")) << r.out << err3;
    EXPECT_TRUE(Contains(err3, "RECORD NOT DELIVERED: the database server already holds run ")) << err3;
    EXPECT_TRUE(Contains(err3, "1 record is not delivered: the database server holds other runs under their uids"))
        << err3;
    // Every run is on the server: the interrupted one once, and the run of each copy after it,
    // though both copies gave it the same local id under the same station id.
    EXPECT_EQ("3|3|1", server.query("SELECT count(*), count(DISTINCT uid), count(DISTINCT station_id) FROM runs"));
    EXPECT_EQ("interrupted|1\nok|2", server.query("SELECT result, count(*) FROM runs GROUP BY result ORDER BY result"));
    const auto second = JsonResults(zq::readFile(b.workDir() + "/out3.json"));
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ("1", server.query("SELECT count(*) FROM runs WHERE uid = '" + Str(second[0], "uid") + "'"));
    // The clone keeps the run the server would not take.
    RunResult local = b.runProgram(StationPath(), {"--report", "--format", "json", "--log-dir", "clone"}, 60);
    ASSERT_EQ(0, local.exitCode) << local.err;
    EXPECT_EQ(2u, JsonResults(local.out).size());
}
