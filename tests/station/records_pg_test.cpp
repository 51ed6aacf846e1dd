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
    const auto id = store.beginRun(who, {"A" + std::to_string(n), "1-" + std::to_string(n), std::to_string(n),
                                         std::string("SN" + std::to_string(n)), "log"});
    store.endStep(store.beginStep(stationId, id, 1, "DB loader.bin", 1), 0);
    store.endStep(store.beginStep(stationId, id, 2, "WL 0x800 a.img", 1), 0);
    store.addInput(stationId, id, "/a.img", 99, std::string(64, 'e'));
    store.endRun(id, {"ok", std::nullopt, std::nullopt, "", 1});
    return id;
}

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
    ASSERT_TRUE(remote.deliver(local, error)) << error;
    ASSERT_TRUE(remote.deliver(local, error)) << error;  // a repeat after a lost confirmation
    EXPECT_EQ("1|2|1", server.query("SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM steps),"
                                    " (SELECT count(*) FROM inputs)"));
    const auto back = remote.runs("");
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(local.id, back[0].id);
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
    // The same local id from another station is another run.
    Store other(dir.path() + "/other.db");
    ASSERT_TRUE(remote.deliver(other.run(AddRun(other, "S2", 1)), error)) << error;
    EXPECT_EQ("2", server.query("SELECT count(*) FROM runs"));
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
            ASSERT_TRUE(remote.connect(error) && remote.deliver(store.run(early), error)) << error;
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
