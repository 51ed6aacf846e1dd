// The station's record store (SQLite), input file hashes, report formats and the result hook.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "station/records/Format.h"
#include "station/records/Hash.h"
#include "station/records/Hook.h"
#include "station/records/Records.h"
#include "station/records/Store.h"

using namespace records;

namespace {

// Owns one directory for the length of a test: the constructor creates it, the destructor deletes
// it with everything inside. Declare it before any store that keeps its database there, since
// locals are destroyed in reverse order and the database must be closed before its directory goes.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zqrecXXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }
    // Writes text as the whole content of the named file and returns its full path. An existing
    // file is truncated and rewritten in place, so it keeps its inode, which the change detection
    // test relies on. The temporary stream closes at the end of its statement, so the bytes can be
    // read by the time the path is returned.
    std::string file(const std::string& name, const std::string& text) const
    {
        const std::string p = m_path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    std::string m_path;
};

// Only the station id varies, so a test can put runs of two stations in one database. The other
// values are fixed, and some are compared literally when the runs are read back.
Identity who(const std::string& stationId)
{
    return {stationId, "line-3", "host1", "alice", "/r/recipe.txt", std::string(64, 'a'), "1.2.3"};
}

// A run's start as the station gives it, started now.
RunStart start(const std::string& slot, const std::optional<std::string>& serial = std::nullopt)
{
    RunStart s;
    s.slot = slot;
    s.portPath = "1-" + slot;
    s.location = "11";
    s.serial = serial;
    s.logPath = "logs/" + slot + ".log";
    s.startedAt = utc_now();
    return s;
}

// Checks the form only: 32 characters, each a lower-case hex digit. The length test is needed as
// well, because an empty string has no character outside the set either.
bool is_uid(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Writes through one store, closes it and reads through a second one, so nothing can come from
// memory. The first run is filled in completely and the second is left open, to show how absent
// values read back.
TEST(RecordStore, KeepsRunsStepsAndInputsAndReadsThemBack)
{
    TempDir dir;
    const std::string db = dir.path() + "/station.db";
    // Declared outside the block because the ids are compared after the store that gave them is
    // closed.
    std::int64_t first = 0, second = 0;
    {
        Store store(db);
        RunStart a = start("A1", std::string("SN1"));
        a.portPath = "1-1.4";
        a.location = "104";
        first = store.beginRun(who("S1"), a);
        const auto step1 = store.beginStep("S1", first, 1, "DB loader.bin", 1);
        store.endStep(step1, 0);
        const auto step2 = store.beginStep("S1", first, 2, "WL 0x800 'my image.img'", 2);
        store.endStep(step2, 255);
        store.addInput("S1", first, "/data/loader.bin", 1234, std::string(64, 'b'));
        // The values are result, failed line, status, reason, attempts and end time. With an empty
        // end time the store supplies one itself, which the comparison of start and end below
        // depends on.
        store.endRun(first, {"failed", 2, 255, "", 2, ""});
        second = store.beginRun(who("S1"), start("A2"));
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
    // The stored times have a fixed width with the largest unit first, so comparing them as text
    // compares them as times. An end left empty would sort before the start and fail here.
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
    // The second run was never ended: its missing result and end come back as empty strings, while
    // its missing serial is an empty optional.
    EXPECT_EQ("", b.result);
    EXPECT_EQ("", b.endedAt);
    EXPECT_TRUE(is_uid(a.uid)) << a.uid;
    EXPECT_TRUE(is_uid(b.uid)) << b.uid;
    EXPECT_NE(a.uid, b.uid);

    // --since: a time after both starts finds nothing, one before finds both, a run's own start
    // finds that run.
    EXPECT_TRUE(store.runs("9999-01-01T00:00:00.000Z").empty());
    EXPECT_EQ(2u, store.runs("2000-01-01T00:00:00.000Z").size());
    // Both runs can start within the same millisecond, in which case this finds the two of them.
    // That is why only the last one is checked and not the count.
    const auto since = store.runs(b.startedAt);
    ASSERT_FALSE(since.empty());
    EXPECT_EQ(second, since.back().id);
}

// Sets up one ended run and one open run of S1 and one open run of S2 in the same file. Only the
// open run of S1 may change, so the expected count is 1.
TEST(RecordStore, MarksOnlyItsOwnOpenRunsInterrupted)
{
    TempDir dir;
    Store store(dir.path() + "/station.db");
    const auto mineDone = store.beginRun(who("S1"), start("A1"));
    store.endRun(mineDone, {"ok", std::nullopt, std::nullopt, "", 1, ""});
    const auto mineOpen = store.beginRun(who("S1"), start("A2"));
    const auto openStep = store.beginStep("S1", mineOpen, 3, "WL 0x800 x", 1);
    const auto theirs = store.beginRun(who("S2"), start("A3"));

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
    // The open step is given an end time but no status, since no exit status was ever reported for
    // it.
    EXPECT_FALSE(open.steps[0].status.has_value());
    EXPECT_EQ("", store.run(theirs).result);
    // The first call closed the only open run of S1, so a repeat finds nothing to mark and leaves
    // the reason already stored alone.
    EXPECT_EQ(0, store.markInterrupted("S1", "again"));
}

// Of the three runs, a is ended, b is still open and the third is ended but belongs to S2. Only a
// is therefore pending for S1 at first.
TEST(RecordStore, UndeliveredRunsAreTheEndedOnesNotYetMarked)
{
    TempDir dir;
    Store store(dir.path() + "/station.db");
    const auto a = store.beginRun(who("S1"), start("A1"));
    const auto b = store.beginRun(who("S1"), start("A2"));
    const auto other = store.beginRun(who("S2"), start("A3"));
    store.endRun(a, {"ok", std::nullopt, std::nullopt, "", 1, ""});
    store.endRun(other, {"ok", std::nullopt, std::nullopt, "", 1, ""});
    auto pending = store.undelivered("S1", 10);
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(a, pending[0].id);
    store.markDelivered(a);
    store.markDelivered(a);  // twice is harmless
    EXPECT_TRUE(store.undelivered("S1", 10).empty());
    store.endRun(b, {"failed", 1, 1, "", 1, ""});
    EXPECT_EQ(1u, store.undeliveredCount("S1"));
    // The third argument is a row id that is itself excluded. As b is the only pending run, asking
    // for what follows b gives nothing, and a caller can step past a run that stays undelivered.
    EXPECT_TRUE(store.undelivered("S1", 10, b).empty()) << "from the row after the one given";
}

TEST(RecordStore, StationIdIsKeptInTheDatabaseAndTheFileIsLockedAgainstASecondStation)
{
    TempDir dir;
    const std::string db = dir.path() + "/station.db";
    std::string id;
    {
        Store store(db);
        id = store.stationId();
        EXPECT_TRUE(is_uid(id)) << id;
    }
    // Each temporary store opens its file, reads the id and closes again within the statement. The
    // same file gives the same id on every opening, and a different file gets its own.
    EXPECT_EQ(id, Store(db).stationId());
    EXPECT_NE(id, Store(dir.path() + "/other.db").stationId());
    // A database deleted beside an id file of the version before starts a new station id.
    dir.file("new.db.station-id", id + "\n");
    EXPECT_NE(id, Store(dir.path() + "/new.db").stationId());
    {
        StoreLock lock(db);
        // The lock is refused even to a second holder in the same process, so this needs no child
        // process to check.
        EXPECT_THROW(StoreLock second(db), std::runtime_error);
    }
    StoreLock again(db);  // released with its holder
}

// A database of the version before (no uid, started_at not null, the station id in a file beside
// it): every row is kept, each run gets the uid the server's migration gives it, the station
// keeps its id, and a run that never started can be kept.
TEST(RecordStore, ADatabaseOfTheVersionBeforeIsBroughtToThisOneWithEveryRow)
{
    TempDir dir;
    const std::string db = dir.path() + "/station.db";
    // The old id file is named after the database with ".station-id" added, and ends in a newline
    // that must not become part of the id. It has to be in place before the store first opens the
    // old database. Its content is used here because that database already exists; beside a new
    // database it is ignored.
    dir.file("station.db.station-id", "0123456789abcdef0123456789abcdef\n");
    {
        // The old tables are built through SQLite directly, and this connection is closed before
        // the store opens the file and migrates it.
        sqlite3* old = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &old));
        // Run 1 is already marked delivered, while run 2 is not and owns the step and the input.
        // Each of the old tables thus has a row whose survival can be checked.
        const char* legacy =
            "CREATE TABLE runs (id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, station TEXT NOT NULL,"
            " host TEXT NOT NULL, operator TEXT NOT NULL, slot TEXT NOT NULL, port_path TEXT NOT NULL,"
            " location TEXT NOT NULL, serial TEXT, started_at TEXT NOT NULL, ended_at TEXT, result TEXT,"
            " failed_line INTEGER, status INTEGER, reason TEXT, attempts INTEGER NOT NULL DEFAULT 0,"
            " log_path TEXT NOT NULL, recipe_path TEXT NOT NULL, recipe_sha256 TEXT NOT NULL, tool_version TEXT NOT NULL);"
            "CREATE INDEX runs_started ON runs(started_at);"
            "CREATE TABLE steps (id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, run_id INTEGER NOT NULL,"
            " line INTEGER NOT NULL, words TEXT NOT NULL, attempt INTEGER NOT NULL, started_at TEXT NOT NULL,"
            " ended_at TEXT, status INTEGER);"
            "CREATE TABLE inputs (id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, run_id INTEGER NOT NULL,"
            " path TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL);"
            "CREATE TABLE delivered (run_id INTEGER PRIMARY KEY, delivered_at TEXT NOT NULL);"
            "INSERT INTO runs VALUES (1, '0123456789abcdef0123456789abcdef', 'st', 'h', 'op', 'A1', '1-1', '11',"
            " 'SN1', '2025-01-01T00:00:00.000Z', '2025-01-01T00:01:00.000Z', 'ok', NULL, NULL, '', 1, 'a.log',"
            " '/r', 'ab', '1.0');"
            "INSERT INTO runs VALUES (2, '0123456789abcdef0123456789abcdef', 'st', 'h', 'op', 'A2', '1-2', '12',"
            " NULL, '2025-01-02T00:00:00.000Z', '2025-01-02T00:01:00.000Z', 'failed', 2, 255, '', 1, 'b.log',"
            " '/r', 'ab', '1.0');"
            "INSERT INTO steps VALUES (1, '0123456789abcdef0123456789abcdef', 2, 2, 'WL 0 x', 1,"
            " '2025-01-02T00:00:01.000Z', '2025-01-02T00:00:59.000Z', 255);"
            "INSERT INTO inputs VALUES (1, '0123456789abcdef0123456789abcdef', 2, '/x', 3, 'cd');"
            "INSERT INTO delivered VALUES (1, '2025-01-01T00:01:01.000Z');";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(old, legacy, nullptr, nullptr, nullptr)) << sqlite3_errmsg(old);
        sqlite3_close(old);
    }
    Store store(db);
    EXPECT_EQ("0123456789abcdef0123456789abcdef", store.stationId());
    const auto runs = store.runs("");
    ASSERT_EQ(2u, runs.size());
    // The uid is computed from the station id and the old row id alone. Station and server can
    // therefore migrate separately and still arrive at the same uid for the same run.
    EXPECT_EQ(legacy_uid("0123456789abcdef0123456789abcdef", 1), runs[0].uid);
    EXPECT_EQ(legacy_uid("0123456789abcdef0123456789abcdef", 2), runs[1].uid);
    EXPECT_EQ(std::optional<std::string>("SN1"), runs[0].serial);
    EXPECT_EQ("2025-01-02T00:00:00.000Z", runs[1].startedAt);
    EXPECT_EQ(std::optional<int>(255), runs[1].status);
    ASSERT_EQ(1u, runs[1].steps.size());
    EXPECT_EQ("WL 0 x", runs[1].steps[0].words);
    ASSERT_EQ(1u, runs[1].inputs.size());
    EXPECT_EQ("/x", runs[1].inputs[0].path);
    const auto pending = store.undelivered("0123456789abcdef0123456789abcdef", 10);
    ASSERT_EQ(1u, pending.size()) << "the delivered mark is kept";
    EXPECT_EQ(2, pending[0].id);

    // An empty start is how a run that never began is expressed. The old table declared started_at
    // NOT NULL, so this also shows that the migrated table accepts such a run.
    RunStart never = start("A3");
    never.startedAt.clear();
    const auto id = store.beginRun(who(store.stationId()), never);
    store.endRun(id, {"not_started", std::nullopt, std::nullopt, "the station stopped before its run", 0,
                      "2025-01-03T00:00:00.000Z"});
    EXPECT_EQ("", store.run(id).startedAt);
    EXPECT_TRUE(is_uid(store.run(id).uid));
    // In time order by its end; --since finds it by its end.
    EXPECT_EQ(id, store.runs("").back().id);
    // The bound equals the end of the run that never started, so the limit is inclusive. The two
    // migrated runs began on the 1st and 2nd of January and fall before it, leaving one.
    EXPECT_EQ(1u, store.runs("2025-01-03T00:00:00.000Z").size());
}

TEST(RecordStore, RefusesAFileThatIsNoDatabase)
{
    TempDir dir;
    const std::string path = dir.file("notes.txt", std::string(4096, 'x'));
    // The object needs a name: a bare Store(path); would be parsed as the declaration of a
    // variable called path.
    EXPECT_THROW(Store store(path), std::runtime_error);
    // Missing parent directories are an error; the store does not create them.
    EXPECT_THROW(Store store(dir.path() + "/missing/dir/station.db"), std::runtime_error);
}

TEST(RecordTime, ParsesIso8601UtcIntoTheStoredForm)
{
    // Parts left out become zero. A fraction is brought to three digits, so .5 is padded to .500
    // and .123456 is cut, not rounded, to .123. An offset of +00:00 is accepted because it means
    // UTC.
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
    // A day must exist in its year: 29 February is refused for 2025 but accepted above for 2024.
    // An offset other than zero is refused and not converted, and so is a decimal point with no
    // digits after it.
    for (const std::string bad : {"", "2026", "2026-1-5", "2026-02-30", "2025-02-29", "2026-01-05T25:00",
                                  "2026-01-05T10:15+02:00", "2026-01-05T10:15:02.", "yesterday", "2026-01-05x"})
        EXPECT_FALSE(parse_utc(bad).has_value()) << bad;
    const std::string now = utc_now();
    // The current time is already in the stored form, so parsing it must return it unchanged.
    EXPECT_EQ(std::optional<std::string>(now), parse_utc(now));
}

TEST(RecordHash, Sha256OfAFileOnceAndAgainOnlyWhenItChanges)
{
    TempDir dir;
    // This is the well-known SHA-256 test vector for "abc". It ties the function to a value
    // computed elsewhere, so the later checks can use sha256_hex for what they expect.
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", sha256_hex("abc"));
    const std::string path = dir.file("image.bin", "abc");
    FileHasher hasher;
    FileHash h = hasher.hash(path);
    EXPECT_EQ(sha256_hex("abc"), h.sha256);
    EXPECT_EQ(3, h.size);
    EXPECT_EQ(path, h.path);
    // The file has not changed, so the digest kept from the first call is used and the count of
    // reads stays at 1.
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

// A run's row goes in with its first step, that step's row and the files it reads, in one
// transaction; each later step with the files it reads first. One time per event: the start and
// end the station gives are the record's.
TEST(Records, ARunIsWrittenWithItsFirstStepAndTheFilesEachStepReadsOrNotAtAll)
{
    TempDir dir;
    Settings settings;
    settings.db = dir.path() + "/station.db";
    settings.logDir = dir.path();
    settings.recipePath = dir.file("recipe.txt", "DB loader.bin\nWL 0 image.bin\n");
    settings.toolVersion = "1.0";
    const std::string loader = dir.file("loader.bin", "L"), image = dir.file("image.bin", "II");
    Records records(settings);
    // Opens a new connection on every call, so it sees only what Records has committed and nothing
    // still held in memory.
    auto read = [&] { return Store(settings.db).runs(""); };

    RunStart s = start("A1", std::string("SN1"));
    s.inputs = {{1, {loader}}, {2, {image, loader, image}}};
    const auto run = records.runStarted(s);
    EXPECT_TRUE(read().empty()) << "nothing before its first step";
    records.stepEnded(records.stepStarted(run, 1, "DB loader.bin", 1), 0);
    auto runs = read();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(s.startedAt, runs[0].startedAt);
    ASSERT_EQ(1u, runs[0].inputs.size());
    EXPECT_EQ(loader, runs[0].inputs[0].path);
    records.stepEnded(records.stepStarted(run, 2, "WL 0 image.bin", 1), 0);
    records.stepEnded(records.stepStarted(run, 2, "WL 0 image.bin", 2), 0);  // a second attempt reads nothing new
    // The fixed end time lies far from the real clock. Finding exactly this value in the record
    // shows that the given end was stored and not the moment of writing.
    const RecordIds ids = records.runEnded(run, {"ok", std::nullopt, std::nullopt, "", 1, "2030-01-01T00:00:00.123Z"});
    runs = read();
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(ids.id, runs[0].id);
    EXPECT_EQ(ids.uid, runs[0].uid);
    EXPECT_TRUE(is_uid(ids.uid));
    EXPECT_EQ("2030-01-01T00:00:00.123Z", runs[0].endedAt);
    EXPECT_EQ(3u, runs[0].steps.size());
    ASSERT_EQ(2u, runs[0].inputs.size());
    EXPECT_EQ(image, runs[0].inputs[1].path);
    EXPECT_EQ(2, runs[0].inputs[1].size);

    // Refused before its first step: written whole at its end, with its start and no inputs.
    RunStart refused = start("A2");
    refused.inputs = {{1, {loader}}};
    const RecordIds r = records.runEnded(records.runStarted(refused), {"failed", 1, std::nullopt, "no", 1, ""});
    const RunRecord refusedRecord = Store(settings.db).run(r.id);
    EXPECT_EQ(refused.startedAt, refusedRecord.startedAt);
    EXPECT_TRUE(refusedRecord.inputs.empty());
    EXPECT_TRUE(refusedRecord.steps.empty());
    // Never started: no start anywhere.
    RunStart waiting = start("A3");
    waiting.startedAt.clear();
    const RecordIds w = records.runEnded(records.runStarted(waiting), {"not_started", std::nullopt, std::nullopt,
                                                                        "the station stopped before its run", 1, ""});
    const RunRecord waitingRecord = Store(settings.db).run(w.id);
    EXPECT_EQ("", waitingRecord.startedAt);
    // The empty start becomes null in JSON, not an empty string.
    EXPECT_NE(std::string::npos, json_record(waitingRecord).find("\"started_at\":null,"));

    // A write that fails leaves nothing of the run: no row without the inputs of its step.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(settings.db.c_str(), &db));
        // The trigger makes every insert into inputs fail, in place of a full disk. It is stored
        // in the database file, so it also acts on the connection that Records already holds, and
        // it stays in force for the rest of the test.
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TRIGGER full BEFORE INSERT ON inputs BEGIN"
                                              " SELECT RAISE(ABORT, 'disk full'); END",
                                          nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    RunStart failing = start("A4");
    failing.inputs = {{1, {image}}};
    // A failed write does not throw: the step id is 0 and the cause is left in the messages. The
    // run row belongs to the same transaction as the refused input, so no row for slot A4 may
    // remain.
    EXPECT_EQ(0, records.stepStarted(records.runStarted(failing), 1, "WL 0 image.bin", 1));
    for (const RunRecord& kept : read())
        EXPECT_NE("A4", kept.slot);
    const auto said = records.takeMessages();
    ASSERT_FALSE(said.empty());
    EXPECT_NE(std::string::npos, said.back().find("disk full")) << said.back();
}

// A start marks the database until it ends cleanly: the next start knows whether the one before
// was killed; a start refused before it took boards changes nothing. The latest record of a
// serial is this station's newest.
TEST(Records, TheNextStartKnowsWhetherThePreviousOneEndedCleanly)
{
    TempDir dir;
    Settings settings;
    settings.db = dir.path() + "/station.db";
    settings.logDir = dir.path();
    settings.recipePath = dir.file("recipe.txt", "TD\n");
    // One pass of the loop below, standing for one start of the station on the same database.
    struct Start {
        bool takesBoards;
        bool endsCleanly;
        bool findsUnclean;  // what this start finds of the one before
    };
    // The second start takes boards and never ends cleanly, so the third finds it unclean. The
    // third does not call started() and leaves the mark as it was, so the fourth finds it too. The
    // fourth ends cleanly, and the fifth finds nothing.
    const Start starts[] = {
        {true, true, false},   // the first start
        {true, false, false},  // killed
        {false, false, true},  // refused before it took a board
        {true, true, true},    // after the kill still
        {true, true, false},
    };
    int n = 0;
    for (const Start& s : starts) {
        SCOPED_TRACE(++n);
        // A new object for each pass reads the mark back from the file. Destroying it does not
        // count as a clean end: only endedCleanly() clears the mark, which is how the second pass
        // can play a killed station.
        Records records(settings);
        EXPECT_EQ(s.findsUnclean, records.previousStartUnclean());
        if (s.takesBoards)
            records.started();
        if (s.endsCleanly)
            records.endedCleanly();
    }

    Records records(settings);
    EXPECT_FALSE(records.latestOfSerial("SN1"));
    for (const char* result : {"ok", "failed"})
        records.runEnded(records.runStarted(start("A1", std::string("SN1"))), {result, std::nullopt, std::nullopt, "", 1, ""});
    // A newer run with another serial, so that returning simply the newest run would give the
    // wrong answer below.
    records.runEnded(records.runStarted(start("A2", std::string("SN2"))), {"ok", std::nullopt, std::nullopt, "", 1, ""});
    const auto latest = records.latestOfSerial("SN1");
    ASSERT_TRUE(latest);
    EXPECT_EQ("failed", latest->result);
    EXPECT_EQ("A1", latest->slot);
    // Another station's runs in the same file are not this station's.
    {
        Store store(settings.db);
        // This run has the same serial and is newer than both others, so only the station id keeps
        // it out of the result.
        store.beginRun(who("ffffffffffffffffffffffffffffffff"), start("A1", std::string("SN1")));
    }
    EXPECT_EQ(latest->id, records.latestOfSerial("SN1")->id);
}

// A file taken at the start is recorded with its digest as taken, whatever becomes of it; a change
// is another digest (not a touch, nor the same bytes under a new inode), or the file gone.
TEST(Records, AFileTakenAtTheStartIsRecordedAsTakenAndItsChangesAreFound)
{
    TempDir dir;
    Settings settings;
    settings.db = dir.path() + "/station.db";
    settings.logDir = dir.path();
    settings.recipePath = dir.file("recipe.txt", "WL 0 image.bin\n");
    const std::string image = dir.file("image.bin", "AAAA"), map = dir.file("image.bmap", "M");
    Records records(settings);
    // The second path does not exist. That neither throws here nor counts as a change later,
    // because the file was already absent when the inputs were taken.
    records.prepareInputs({image, dir.path() + "/missing.bin"});
    // The map file was not in the list given to prepareInputs, yet its digest is available here
    // and its removal is reported below.
    EXPECT_EQ(sha256_hex("M"), records.fileSha256(map));
    // Reduces the changes to their names. The comparisons below are between vectors, so they check
    // the order as well as the content.
    auto changed = [&] {
        std::vector<std::string> names;
        for (const auto& c : records.changedInputs())
            names.push_back(c.name);
        return names;
    };
    EXPECT_TRUE(changed().empty());
    // Lets the clock move on so that the touch really gives the file a new time. The unchanged
    // result then has to come from comparing content, not from equal times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(0, utimensat(AT_FDCWD, image.c_str(), nullptr, 0));  // touched
    dir.file("image.new", "AAAA");
    ASSERT_EQ(0, rename((dir.path() + "/image.new").c_str(), image.c_str()));  // the same bytes, another inode
    EXPECT_TRUE(changed().empty());

    dir.file("image.bin", "BBBB");  // rewritten in place, same size
    // The size is still 4 bytes, so only the content tells this rewrite from the file that was
    // taken.
    EXPECT_EQ(std::vector<std::string> {image}, changed());
    ASSERT_EQ(0, unlink(map.c_str()));
    EXPECT_EQ((std::vector<std::string> {image, map}), changed());

    RunStart s = start("A1");
    s.inputs = {{1, {image}}};
    const auto run = records.runStarted(s);
    // The step runs when the disk already holds BBBB, but the record must carry the digest of
    // AAAA, the content taken by prepareInputs.
    records.stepEnded(records.stepStarted(run, 1, "WL 0 image.bin", 1), 0);
    const RecordIds ids = records.runEnded(run, {"ok", std::nullopt, std::nullopt, "", 1, ""});
    const RunRecord kept = Store(settings.db).run(ids.id);
    ASSERT_EQ(1u, kept.inputs.size());
    EXPECT_EQ(sha256_hex("AAAA"), kept.inputs[0].sha256) << "the digest as the station started with the file";
    EXPECT_EQ(sha256_hex("AAAA"), records.inputHash(image).sha256);
}

TEST(RecordFormat, CsvQuotesAndTakesNoFormulaAndJsonIsValidWhateverTheBytes)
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
    // All inputs share one cell, each as digest, size and path, joined by a semicolon and a space.
    // Spaces and semicolons alone do not cause quoting.
    EXPECT_NE(std::string::npos, csv.find("," + std::string(64, 'c') + " 10 /img/a b.img; " + std::string(64, 'd') +
                                          " 20 /img/l.bin,"));
    // As many fields as the header names.
    auto fields = [](const std::string& line) {
        // Counting starts at 1 because a line has one more field than it has separating commas. A
        // doubled quote inside a cell flips the state twice and so changes nothing: "a ""b"", c",d
        // counts as 2 fields.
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
    // A cell a spreadsheet would take for a formula starts with a single quote.
    const std::vector<std::pair<std::string, std::string>> cells = {
        {"=HYPERLINK(\"http://x\",\"y\")", ",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","},
        {"+1", ",'+1,"}, {"-1", ",'-1,"}, {"@SUM(A1)", ",'@SUM(A1),"}, {"\tx", ",'\tx,"}, {"\rx", ",\"'\rx\","},
        {"a=b", ",a=b,"},
    };
    // The commas around each expected cell make the match cover the whole cell. The added single
    // quote does not itself cause quoting: +1 becomes '+1, while a cell with a carriage return is
    // quoted as well. Only the first character matters, so a=b stays as it is.
    for (const auto& [serial, cell] : cells) {
        RunRecord f = r;
        f.serial = serial;
        EXPECT_NE(std::string::npos, csv_line(f).find(cell)) << csv_line(f);
    }

    const std::string json = json_record(r);
    EXPECT_NE(std::string::npos, json.find("\"operator\":\"Zoë \\\"Z\\\"\""));
    EXPECT_NE(std::string::npos, json.find("\"serial\":\"SN\\u0001\""));
    // The run has no end time, and the empty string is written as null.
    EXPECT_NE(std::string::npos, json.find("\"ended_at\":null"));
    // Bytes that are no UTF-8 (a surrogate, an overlong form, past U+10FFFF, a cut sequence) come
    // out as \xHH, and the line is JSON a strict reader takes.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"}, {"\xc0\xaf", "\\\\xc0\\\\xaf"},
        {"\xf4\x90\x80\x80", "\\\\xf4\\\\x90\\\\x80\\\\x80"}, {"\xe2\x82", "\\\\xe2\\\\x82"},
        {"\xff", "\\\\xff"}, {"€ ok", "€ ok"},
    };
    // Each backslash passes through two levels of escaping. Four in the source are two in the JSON
    // text, which a reader decodes to one, so the byte ED is finally shown as \xed. Valid UTF-8
    // such as the euro sign passes through unchanged.
    for (const auto& [bytes, shown] : texts) {
        RunRecord b = r;
        b.reason = bytes;
        const std::string line = json_record(b);
        // accept() reports whether the whole line parses, without throwing, and it rejects strings
        // that are not valid UTF-8.
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
        EXPECT_NE(std::string::npos, line.find("\"reason\":\"" + shown + "\"")) << line;
    }
}

TEST(RecordHook, TheEnvironmentCarriesTheRecord)
{
    RunRecord r;
    r.id = 42;
    r.slot = "A1";
    r.serial = std::string("SN 1");
    r.result = "failed";
    r.failedLine = 3;
    r.uid = "0123456789abcdef0123456789abcdef";
    const std::vector<std::string> env = record_environment(r);
    // The status was never set, and its variable is still present with an empty value. The serial
    // keeps its space without quotes, since an environment entry is not parsed by a shell.
    for (const char* entry : {"ZQ_RECORD_ID=42", "ZQ_SLOT=A1", "ZQ_SERIAL=SN 1", "ZQ_RESULT=failed",
                                     "ZQ_FAILED_LINE=3", "ZQ_STATUS=", "ZQ_RUN_UID=0123456789abcdef0123456789abcdef"})
        EXPECT_NE(env.end(), std::find(env.begin(), env.end(), entry)) << entry;
    // rfind with position 0 tests for a prefix without searching further. The equals sign belongs
    // to the prefix, as ZQ_RECORD_ID would match without it.
    const auto record = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("ZQ_RECORD=", 0) == 0; });
    ASSERT_NE(env.end(), record);
    // The prefix ZQ_RECORD= is 10 characters long, so the rest is the value, which must be exactly
    // the JSON line of the same record.
    EXPECT_EQ(json_record(r), record->substr(10));
}
