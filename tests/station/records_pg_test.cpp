// Records delivered to a real PostgreSQL server: once each, whether the server is there, goes away
// or comes back, and whether a delivery is repeated.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg_server.h"
#include "station/records/Remote.h"
#include "station/records/Store.h"

using namespace records;

namespace {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/zqrecXXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::int64_t AddRun(Store& store, const std::string& stationId, int n)
{
    Identity who{stationId, "st", "host", "op", "/r.txt", std::string(64, 'a'), "1.0"};
    RunStart start;
    start.slot = "A" + std::to_string(n);
    start.portPath = "1-" + std::to_string(n);
    start.location = std::to_string(n);
    start.serial = "SN" + std::to_string(n);
    start.logPath = "log";
    start.startedAt = utc_now();
    const auto id = store.beginRun(who, start);
    store.endStep(store.beginStep(stationId, id, 1, "DB loader.bin", 1), 0);
    store.endStep(store.beginStep(stationId, id, 2, "WL 0x800 a.img", 1), 0);
    store.addInput(stationId, id, "/a.img", 99, std::string(64, 'e'));
    store.endRun(id, {"ok", std::nullopt, std::nullopt, "", 1, ""});
    return id;
}

using Delivery = Remote::Delivery;

bool WaitFor(const std::function<bool()>& done, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

}  // namespace

TEST(RecordServer, ARunDeliveredTwiceIsKeptOnceAndReadsBackWhole)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    TempDir dir;
    Store store(dir.path() + "/station.db");
    const auto id = AddRun(store, "S1", 1);
    const RunRecord local = store.run(id);

    Remote remote(server.uri());
    std::string error;
    ASSERT_TRUE(remote.connect(error)) << error;
    ASSERT_EQ(Delivery::Done, remote.deliver(local, error)) << error;
    ASSERT_EQ(Delivery::Done, remote.deliver(local, error)) << error;  // a repeat after a lost confirmation
    EXPECT_EQ("1|2|1", server.query("SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM steps),"
                                    " (SELECT count(*) FROM inputs)"));
    const auto back = remote.runs("");
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(local.id, back[0].id);
    EXPECT_EQ(local.uid, back[0].uid);
    EXPECT_EQ(local.stationId, back[0].stationId);
    EXPECT_EQ(local.serial, back[0].serial);
    EXPECT_EQ(local.startedAt, back[0].startedAt);
    EXPECT_EQ(local.endedAt, back[0].endedAt);
    EXPECT_EQ("ok", back[0].result);
    EXPECT_FALSE(back[0].failedLine.has_value());
    ASSERT_EQ(2u, back[0].steps.size());
    EXPECT_EQ("WL 0x800 a.img", back[0].steps[1].words);
    ASSERT_EQ(1u, back[0].inputs.size());
    EXPECT_EQ(99, back[0].inputs[0].size);
    EXPECT_EQ(1u, remote.runs(local.startedAt).size()) << "--since a run's own start finds it";
    // The same local id from another station is another run, and so it is from a second station
    // under the same station id (a cloned computer).
    Store other(dir.path() + "/other.db");
    ASSERT_EQ(Delivery::Done, remote.deliver(other.run(AddRun(other, "S2", 1)), error)) << error;
    Store clone(dir.path() + "/clone.db");
    ASSERT_EQ(Delivery::Done, remote.deliver(clone.run(AddRun(clone, "S1", 1)), error)) << error;
    EXPECT_EQ("3|3|6|3", server.query("SELECT count(*), count(DISTINCT uid), (SELECT count(*) FROM steps),"
                                      " (SELECT count(*) FROM inputs) FROM runs"));
    // The server holds another run under a uid: nothing is written, the delivery says so.
    RunRecord changed = local;
    changed.endedAt = "2099-01-01T00:00:00.000Z";
    EXPECT_EQ(Delivery::Conflict, remote.deliver(changed, error));
    changed = local;
    changed.steps[1].status = 255;
    EXPECT_EQ(Delivery::Conflict, remote.deliver(changed, error));
    EXPECT_EQ(local.endedAt, remote.runs(local.startedAt).at(0).endedAt);
    EXPECT_EQ("6", server.query("SELECT count(*) FROM steps"));
}

// A run the server holds other content for stays undelivered and is reported once; the runs after
// it go on being delivered.
TEST(RecordServer, ARunInConflictIsKeptUndeliveredAndReportedAndTheOthersGo)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    TempDir dir;
    const std::string db = dir.path() + "/station.db";
    Store store(db);
    const auto first = AddRun(store, "S1", 1);
    {
        // The same run, ended otherwise, already on the server.
        RunRecord theirs = store.run(first);
        theirs.result = "failed";
        Remote remote(server.uri());
        std::string error;
        ASSERT_TRUE(remote.connect(error)) << error;
        ASSERT_EQ(Delivery::Done, remote.deliver(theirs, error)) << error;
    }
    std::mutex mutex;
    std::vector<std::string> conflicts;
    {
        Deliverer deliverer(db, "S1", server.uri(), [](const std::string&) {},
                            [&](const RunRecord& run) {
                                std::lock_guard<std::mutex> lock(mutex);
                                conflicts.push_back(run.uid);
                            });
        for (int n = 2; n <= 3; ++n) {
            AddRun(store, "S1", n);
            deliverer.wake();
        }
        EXPECT_TRUE(WaitFor([&] { return store.undeliveredCount("S1") == 1; }, 20)) << store.undeliveredCount("S1");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(std::vector<std::string>{store.run(first).uid}, conflicts) << "reported once";
    EXPECT_EQ(1u, store.undeliveredCount("S1"));
    EXPECT_EQ("failed|3", server.query("SELECT (SELECT result FROM runs WHERE uid = '" + store.run(first).uid +
                                       "'), count(*) FROM runs"));
}

// A server of the version before (tables keyed by station id and local row id): its rows are kept,
// each run gets the uid its station's file gets, so a run the station delivered but never saw
// confirmed is found there as the same run.
TEST(RecordServer, AServerOfTheVersionBeforeKeepsItsRowsAndKnowsTheirUids)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    const std::string station = "0123456789abcdef0123456789abcdef";
    server.query(
        "CREATE TABLE runs (id BIGINT NOT NULL, station_id TEXT NOT NULL, station TEXT NOT NULL, host TEXT NOT NULL,"
        " operator TEXT NOT NULL, slot TEXT NOT NULL, port_path TEXT NOT NULL, location TEXT NOT NULL, serial TEXT,"
        " started_at TEXT NOT NULL, ended_at TEXT, result TEXT, failed_line INTEGER, status INTEGER, reason TEXT,"
        " attempts INTEGER NOT NULL DEFAULT 0, log_path TEXT NOT NULL, recipe_path TEXT NOT NULL,"
        " recipe_sha256 TEXT NOT NULL, tool_version TEXT NOT NULL, PRIMARY KEY (station_id, id));"
        "CREATE INDEX runs_started ON runs(started_at);"
        "CREATE TABLE steps (id BIGINT NOT NULL, station_id TEXT NOT NULL, run_id BIGINT NOT NULL,"
        " line INTEGER NOT NULL, words TEXT NOT NULL, attempt INTEGER NOT NULL, started_at TEXT NOT NULL,"
        " ended_at TEXT, status INTEGER, PRIMARY KEY (station_id, id));"
        "CREATE INDEX steps_run ON steps(station_id, run_id);"
        "CREATE TABLE inputs (id BIGINT NOT NULL, station_id TEXT NOT NULL, run_id BIGINT NOT NULL,"
        " path TEXT NOT NULL, size BIGINT NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY (station_id, id));"
        "INSERT INTO runs VALUES (1, '" + station + "', 'st', 'h', 'op', 'A1', '1-1', '11', 'SN1',"
        " '2025-01-01T00:00:00.000Z', '2025-01-01T00:01:00.000Z', 'ok', NULL, NULL, '', 1, 'a.log', '/r', 'ab', '1.0');"
        "INSERT INTO steps VALUES (1, '" + station + "', 1, 1, 'TD', 1, '2025-01-01T00:00:01.000Z',"
        " '2025-01-01T00:00:02.000Z', 0);"
        "INSERT INTO inputs VALUES (1, '" + station + "', 1, '/x', 3, 'cd');");
    Remote remote(server.uri());
    std::string error;
    ASSERT_TRUE(remote.connect(error)) << error;
    const auto runs = remote.runs("");
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(legacy_uid(station, 1), runs[0].uid);
    ASSERT_EQ(1u, runs[0].steps.size());
    ASSERT_EQ(1u, runs[0].inputs.size());
    // The same run, from the station's migrated file: the same uid, the same content.
    RunRecord again = runs[0];
    EXPECT_EQ(Delivery::Done, remote.deliver(again, error)) << error;
    again.result = "failed";
    EXPECT_EQ(Delivery::Conflict, remote.deliver(again, error));
    // A run of this version next to it, and one that never started.
    TempDir dir;
    Store store(dir.path() + "/station.db");
    const RunRecord fresh = store.run(AddRun(store, station, 1));
    EXPECT_EQ(Delivery::Done, remote.deliver(fresh, error)) << error;
    RunRecord never = fresh;
    never.uid = random_id();
    never.startedAt.clear();
    never.steps.clear();
    never.inputs.clear();
    EXPECT_EQ(Delivery::Done, remote.deliver(never, error)) << error;
    EXPECT_EQ("3|3|2", server.query("SELECT count(*), (SELECT count(*) FROM steps), (SELECT count(*) FROM inputs)"
                                    " FROM runs"));
    // Connecting again changes nothing.
    Remote second(server.uri());
    ASSERT_TRUE(second.connect(error)) << error;
    EXPECT_EQ(3u, second.runs("").size());
    // A station of the version before still delivers, its run under the uid it will be given.
    server.query("INSERT INTO runs (id, station_id, station, host, operator, slot, port_path, location, started_at,"
                 " attempts, log_path, recipe_path, recipe_sha256, tool_version) VALUES (2, '" + station +
                 "', 'st', 'h', 'op', 'A2', '1-2', '12', '2025-01-02T00:00:00.000Z', 1, 'b.log', '/r', 'ab', '1.0')"
                 " ON CONFLICT DO NOTHING;"
                 "INSERT INTO steps (id, station_id, run_id, line, words, attempt, started_at) VALUES (2, '" +
                 station + "', 2, 1, 'TD', 1, '2025-01-02T00:00:01.000Z') ON CONFLICT DO NOTHING;");
    const auto older = second.runs("2025-01-02T00:00:00.000Z");
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(legacy_uid(station, 2), older[0].uid);
    EXPECT_EQ(1u, older[0].steps.size());
}

TEST(RecordServer, RunsWaitWhileTheServerIsAwayAndEachArrivesOnce)
{
    pgtest::PgServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.stop());
    TempDir dir;
    const std::string db = dir.path() + "/station.db";
    Store store(db);
    std::mutex mutex;
    std::vector<std::string> said;
    auto say = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        said.push_back(line);
    };
    // Delivered by hand, its confirmation lost (as when the station dies between the server's
    // commit and its own mark): the deliverer sends it again and the server ignores it.
    const auto early = AddRun(store, "S1", 0);
    {
        Deliverer deliverer(db, "S1", server.uri(), say);
        int n = 1;
        for (; n <= 5; ++n) {
            AddRun(store, "S1", n);
            deliverer.wake();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(6u, store.undeliveredCount("S1"));
        ASSERT_TRUE(server.start());
        {
            Remote remote(server.uri());
            std::string error;
            ASSERT_TRUE(remote.connect(error) && remote.deliver(store.run(early), error) == Delivery::Done) << error;
        }
        EXPECT_TRUE(WaitFor([&] { return store.undeliveredCount("S1") == 0; }, 20)) << store.undeliveredCount("S1");
        // Away again in the middle of the work, then back.
        for (; n <= 15; ++n) {
            if (n == 8) {
                ASSERT_TRUE(server.stop());
            }
            AddRun(store, "S1", n);
            deliverer.wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(WaitFor([&] { return store.undeliveredCount("S1") == 0; }, 20)) << store.undeliveredCount("S1");
    }
    EXPECT_EQ("16|16|32|16", server.query("SELECT count(*), count(DISTINCT id), (SELECT count(*) FROM steps),"
                                          " (SELECT count(*) FROM inputs) FROM runs WHERE station_id = 'S1'"));
    std::lock_guard<std::mutex> lock(mutex);
    bool lost = false, back = false;
    for (const std::string& line : said) {
        lost = lost || line.find("can't deliver records to the database server") != std::string::npos;
        back = back || line.find("the database server answers again") != std::string::npos;
    }
    EXPECT_TRUE(lost);
    EXPECT_TRUE(back);
}
