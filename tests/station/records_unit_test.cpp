// The station's record store (SQLite), input file hashes, report formats and the result hook.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "station/records/Format.h"
#include "station/records/Hash.h"
#include "station/records/Hook.h"
#include "station/records/Records.h"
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
    std::string file(const std::string& name, const std::string& text) const
    {
        const std::string p = m_path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::string m_path;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Identity who(const std::string& stationId)
{
    return {stationId, "line-3", "host1", "alice", "/r/recipe.txt", std::string(64, 'a'), "1.2.3"};
}

}  // namespace

TEST(RecordStore, KeepsRunsStepsAndInputsAndReadsThemBack)
{
    TempDir dir;
    const std::string db = dir.path() + "/station.db";
    std::int64_t first = 0, second = 0;
    {
        Store store(db);
        first = store.beginRun(who("S1"), {"A1", "1-1.4", "104", std::string("SN1"), "logs/a.log"});
        const auto step1 = store.beginStep("S1", first, 1, "DB loader.bin", 1);
        store.endStep(step1, 0);
        const auto step2 = store.beginStep("S1", first, 2, "WL 0x800 'my image.img'", 2);
        store.endStep(step2, 255);
        store.addInput("S1", first, "/data/loader.bin", 1234, std::string(64, 'b'));
        store.endRun(first, {"failed", 2, 255, "", 2});
        second = store.beginRun(who("S1"), {"A2", "1-1.5", "105", std::nullopt, "logs/b.log"});
    }
    // Everything is there for a new connection: each write was committed when it returned.
    Store store(db);
    const auto runs = store.runs("");
    ASSERT_EQ(2u, runs.size());
    const RunRecord& a = runs[0];
    EXPECT_EQ(first, a.id);
    EXPECT_EQ("S1", a.stationId);
    EXPECT_EQ("line-3", a.station);
    EXPECT_EQ("alice", a.operatorName);
    EXPECT_EQ("A1", a.slot);
    EXPECT_EQ("1-1.4", a.portPath);
    EXPECT_EQ("104", a.location);
    EXPECT_EQ(std::optional<std::string>("SN1"), a.serial);
    EXPECT_EQ("failed", a.result);
    EXPECT_EQ(std::optional<int>(2), a.failedLine);
    EXPECT_EQ(std::optional<int>(255), a.status);
    EXPECT_EQ(2, a.attempts);
    EXPECT_EQ("1.2.3", a.toolVersion);
    EXPECT_LE(a.startedAt, a.endedAt);
    ASSERT_EQ(2u, a.steps.size());
    EXPECT_EQ("WL 0x800 'my image.img'", a.steps[1].words);
    EXPECT_EQ(2, a.steps[1].attempt);
    EXPECT_EQ(std::optional<int>(255), a.steps[1].status);
    ASSERT_EQ(1u, a.inputs.size());
    EXPECT_EQ(1234, a.inputs[0].size);
    const RunRecord& b = runs[1];
    EXPECT_EQ(second, b.id);
    EXPECT_FALSE(b.serial.has_value());
    EXPECT_EQ("", b.result);
    EXPECT_EQ("", b.endedAt);

    // --since: a time after both starts finds nothing, one before finds both.
    EXPECT_TRUE(store.runs("9999-01-01T00:00:00.000Z").empty());
    EXPECT_EQ(2u, store.runs("2000-01-01T00:00:00.000Z").size());
}

TEST(RecordStore, MarksOnlyItsOwnOpenRunsInterrupted)
{
    TempDir dir;
    Store store(dir.path() + "/station.db");
    const auto mineDone = store.beginRun(who("S1"), {"A1", "1-1", "11", std::nullopt, "a"});
    store.endRun(mineDone, {"ok", std::nullopt, std::nullopt, "", 1});
    const auto mineOpen = store.beginRun(who("S1"), {"A2", "1-2", "12", std::nullopt, "b"});
    const auto openStep = store.beginStep("S1", mineOpen, 3, "WL 0x800 x", 1);
    const auto theirs = store.beginRun(who("S2"), {"A3", "1-3", "13", std::nullopt, "c"});

    EXPECT_EQ(1, store.markInterrupted("S1", "the station ended during the run"));
    EXPECT_EQ("ok", store.run(mineDone).result);
    const RunRecord open = store.run(mineOpen);
    EXPECT_EQ("interrupted", open.result);
    EXPECT_EQ("the station ended during the run", open.reason);
    EXPECT_EQ(std::optional<int>(3), open.failedLine);
    EXPECT_FALSE(open.endedAt.empty());
    ASSERT_EQ(1u, open.steps.size());
    EXPECT_EQ(openStep, open.steps[0].id);
    EXPECT_FALSE(open.steps[0].endedAt.empty());
    EXPECT_FALSE(open.steps[0].status.has_value());
    EXPECT_EQ("", store.run(theirs).result);
    EXPECT_EQ(0, store.markInterrupted("S1", "again"));
}

TEST(RecordStore, UndeliveredRunsAreTheEndedOnesNotYetMarked)
{
    TempDir dir;
    Store store(dir.path() + "/station.db");
    const auto a = store.beginRun(who("S1"), {"A1", "1-1", "11", std::nullopt, "a"});
    const auto b = store.beginRun(who("S1"), {"A2", "1-2", "12", std::nullopt, "b"});
    const auto other = store.beginRun(who("S2"), {"A3", "1-3", "13", std::nullopt, "c"});
    store.endRun(a, {"ok", std::nullopt, std::nullopt, "", 1});
    store.endRun(other, {"ok", std::nullopt, std::nullopt, "", 1});
    auto pending = store.undelivered("S1", 10);
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(a, pending[0].id);
    store.markDelivered(a);
    store.markDelivered(a);  // twice is harmless
    EXPECT_TRUE(store.undelivered("S1", 10).empty());
    store.endRun(b, {"failed", 1, 1, "", 1});
    EXPECT_EQ(1u, store.undeliveredCount("S1"));
}

TEST(RecordStore, StationIdIsKeptAndTheFileIsLockedAgainstASecondStation)
{
    TempDir dir;
    const std::string db = dir.path() + "/station.db";
    const std::string id = station_id_for(db);
    EXPECT_EQ(32u, id.size());
    EXPECT_EQ(id, station_id_for(db));
    EXPECT_NE(id, station_id_for(dir.path() + "/other.db"));
    {
        StoreLock lock(db);
        EXPECT_THROW(StoreLock second(db), std::runtime_error);
    }
    StoreLock again(db);  // released with its holder
}

TEST(RecordStore, RefusesAFileThatIsNoDatabase)
{
    TempDir dir;
    const std::string path = dir.file("notes.txt", std::string(4096, 'x'));
    EXPECT_THROW(Store store(path), std::runtime_error);
    EXPECT_THROW(Store store(dir.path() + "/missing/dir/station.db"), std::runtime_error);
}

TEST(RecordTime, ParsesIso8601UtcIntoTheStoredForm)
{
    const std::vector<std::pair<std::string, std::string>> good = {
        {"2026-01-05", "2026-01-05T00:00:00.000Z"},
        {"2026-01-05T10:15", "2026-01-05T10:15:00.000Z"},
        {"2026-01-05T10:15:02Z", "2026-01-05T10:15:02.000Z"},
        {"2026-01-05 10:15:02.5", "2026-01-05T10:15:02.500Z"},
        {"2026-01-05T10:15:02.123456+00:00", "2026-01-05T10:15:02.123Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000Z"},
    };
    for (const auto& [text, stored] : good)
        EXPECT_EQ(std::optional<std::string>(stored), parse_utc(text)) << text;
    for (const std::string bad : {"", "2026", "2026-1-5", "2026-02-30", "2025-02-29", "2026-01-05T25:00",
                                  "2026-01-05T10:15+02:00", "2026-01-05T10:15:02.", "yesterday", "2026-01-05x"})
        EXPECT_FALSE(parse_utc(bad).has_value()) << bad;
    const std::string now = utc_now();
    EXPECT_EQ(std::optional<std::string>(now), parse_utc(now));
}

TEST(RecordHash, Sha256OfAFileOnceAndAgainOnlyWhenItChanges)
{
    TempDir dir;
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", sha256_hex("abc"));
    const std::string path = dir.file("image.bin", "abc");
    FileHasher hasher;
    FileHash h = hasher.hash(path);
    EXPECT_EQ(sha256_hex("abc"), h.sha256);
    EXPECT_EQ(3, h.size);
    EXPECT_EQ(path, h.path);
    hasher.hash(path);
    EXPECT_EQ(1u, hasher.reads());
    // Same size, new content: the change time moves, so it is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dir.file("image.bin", "abd");
    h = hasher.hash(path);
    EXPECT_EQ(2u, hasher.reads());
    EXPECT_EQ(sha256_hex("abd"), h.sha256);
    EXPECT_THROW(hasher.hash(dir.path() + "/missing"), std::runtime_error);
}

TEST(RecordFormat, CsvQuotesAndJsonEscapes)
{
    RunRecord r;
    r.id = 7;
    r.stationId = "S1";
    r.station = "line, 3";
    r.operatorName = "Zoë \"Z\"";
    r.serial = std::string("SN\x01");
    r.result = "ok";
    r.inputs.push_back({1, 7, "/img/a b.img", 10, std::string(64, 'c')});
    r.inputs.push_back({2, 7, "/img/l.bin", 20, std::string(64, 'd')});
    const std::string csv = csv_line(r);
    EXPECT_NE(std::string::npos, csv.find(",\"line, 3\","));
    EXPECT_NE(std::string::npos, csv.find(",\"Zoë \"\"Z\"\"\","));
    EXPECT_NE(std::string::npos, csv.find("," + std::string(64, 'c') + " 10 /img/a b.img; " + std::string(64, 'd') +
                                          " 20 /img/l.bin\r\n"));
    // As many fields as the header names.
    auto fields = [](const std::string& line) {
        std::size_t n = 1;
        bool quoted = false;
        for (char c : line) {
            if (c == '"')
                quoted = !quoted;
            else if (c == ',' && !quoted)
                ++n;
        }
        return n;
    };
    EXPECT_EQ(fields(csv_header()), fields(csv));

    const std::string json = json_record(r);
    EXPECT_NE(std::string::npos, json.find("\"operator\":\"Zoë \\\"Z\\\"\""));
    EXPECT_NE(std::string::npos, json.find("\"serial\":\"SN\\u0001\""));
    EXPECT_NE(std::string::npos, json.find("\"ended_at\":null"));
    EXPECT_EQ("\"\\u00ff\"", json_text("\xff"));
    EXPECT_EQ("\"\\u00e2\\u0082\"", json_text("\xe2\x82"));  // cut short: not UTF-8
}

TEST(RecordHook, GetsTheRecordFailsAloneAndIsKilledWithItsGroupWhenItHangs)
{
    TempDir dir;
    RunRecord r;
    r.id = 42;
    r.slot = "A1";
    r.serial = std::string("SN 1");
    r.result = "failed";
    r.failedLine = 3;
    const std::string out = dir.path() + "/env.txt";
    HookOutcome o = run_hook("printf '%s|%s|%s|%s|%s' \"$ZQ_RECORD_ID\" \"$ZQ_SLOT\" \"$ZQ_SERIAL\" \"$ZQ_RESULT\" "
                             "\"$ZQ_FAILED_LINE\" > '" + out + "'; exit 3",
                             record_environment(r), 10);
    EXPECT_TRUE(o.started);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(3, o.status);
    EXPECT_EQ("42|A1|SN 1|failed|3", slurp(out));

    // A hook that hangs, with a child of its own: both go at the time limit.
    const std::string pidFile = dir.path() + "/child.pid";
    const auto start = std::chrono::steady_clock::now();
    o = run_hook("sleep 30 & echo $! > '" + pidFile + "'; wait", {}, 0.5);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(o.timedOut);
    EXPECT_LT(took, 5.0);
    const pid_t child = static_cast<pid_t>(std::atoi(slurp(pidFile).c_str()));
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = kill(child, 0) != 0 || slurp("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the hook's child outlived its time limit";
}
