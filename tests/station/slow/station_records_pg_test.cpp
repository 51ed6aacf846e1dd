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
