// /metrics of a station that records into a real PostgreSQL server: the records not yet delivered
// and the time of the last delivery, as the server goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "page/http.h"
#include "pg_server.h"
#include "service_support.h"
#include "station_support.h"

using namespace stationtest;
using namespace servicetest;
using zq::Bench;
using zq::RunResult;

namespace {

// The value of a sample without labels, -1 when /metrics has none.
double Sample(const std::string& metrics, const std::string& name)
{
    std::smatch m;
    if (!std::regex_search(metrics, m, std::regex("\n" + name + " ([0-9.e+-]+)\n")))
        return -1;
    return std::stod(m[1]);
}

}  // namespace

TEST(ServiceRecordsServer, MetricsCountTheRecordsTheServerDoesNotHaveAndItsLastDelivery)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    Bench b;
    b.addUsb("first", kLoader + "ports=1\nserial=FIRST\n");
    b.addUsb("second", kLoader + "ports=2\nserial=SECOND\nplug_at_ms=10000\n");
    const std::string station =
        StationCommand(b, "TD\n", "--json --http 127.0.0.1:0 --db '" + server.uri() + "'");
    RunResult run;
    std::thread stationThread([&] {
        run = b.runScript("cd \"$WORK\"\n" + station + " >out.json 2>err.txt &\necho $! >station.pid\n"
                          "while [ ! -e stop ]; do sleep 0.1; done\n"
                          "kill -TERM $(cat station.pid); wait $(cat station.pid); echo rc=$?\n",
                          180);
    });
    struct Stop {
        Bench& b;
        std::thread& t;
        ~Stop()
        {
            b.writeFile("stop", "");
            if (t.joinable())
                t.join();
        }
    } stop {b, stationThread};
    const auto err = [&b] { return zq::readFile(b.workDir() + "/err.txt"); };
    unsigned port = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::smatch m;
            const std::string text = err();
            if (std::regex_search(text, m, std::regex("page at http://127\\.0\\.0\\.1:([0-9]+)/")))
                port = static_cast<unsigned>(std::stoul(m[1]));
            return port != 0;
        },
        std::chrono::seconds(30)))
        << err();
    const auto metrics = [&port] { return pagetest::Get(port, "/metrics").body; };

    // The first board's record reaches the server (the server's tables are the station's to make:
    // the server is asked only once the station says it delivered).
    const double before = static_cast<double>(std::time(nullptr));
    std::string text;
    ASSERT_TRUE(WaitFor(
        [&] {
            text = metrics();
            return Sample(text, "zqstation_records_undelivered") == 0 &&
                   Sample(text, "zqstation_records_last_delivery_timestamp_seconds") > 0;
        },
        std::chrono::seconds(60)))
        << text << err();
    EXPECT_EQ("1", server.query("SELECT count(*) FROM runs"));
    const double delivered = Sample(text, "zqstation_records_last_delivery_timestamp_seconds");
    EXPECT_GE(delivered, before - 60) << text;
    EXPECT_LE(delivered, static_cast<double>(std::time(nullptr)) + 1) << text;

    // With the server away, the second board's record waits, and the last delivery stays.
    ASSERT_TRUE(server.stop());
    ASSERT_TRUE(WaitFor([&] { return Lines(zq::readFile(b.workDir() + "/out.json")).size() >= 2; },
                        std::chrono::seconds(60)))
        << err();
    ASSERT_TRUE(WaitFor(
        [&] {
            text = metrics();
            return Sample(text, "zqstation_records_undelivered") == 1;
        },
        std::chrono::seconds(10)))
        << text;
    EXPECT_EQ(delivered, Sample(text, "zqstation_records_last_delivery_timestamp_seconds")) << text;

    // Back: delivered, and a later last delivery.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(WaitFor(
        [&] {
            text = metrics();
            return Sample(text, "zqstation_records_undelivered") == 0;
        },
        std::chrono::seconds(30)))
        << text << err();
    EXPECT_GT(Sample(text, "zqstation_records_last_delivery_timestamp_seconds"), delivered) << text;
    EXPECT_EQ("2", server.query("SELECT count(*) FROM runs"));
}
