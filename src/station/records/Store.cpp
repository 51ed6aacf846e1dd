/*
 * Keeps a station's runs, their steps and their input files in a local SQLite database, together
 * with a small key/value table and the list of runs the shared server has confirmed. A run is
 * inserted open, gains steps and inputs, and is closed by setting its result; from then on
 * undelivered() offers it until markDelivered() records it. Opening for writing first brings an
 * older file to the current form, while opening read-only leaves the file as it is. Statements go
 * through Stmt, which turns SQLite errors into exceptions, and a Transaction rolls back unless it
 * was committed. StoreLock keeps a second station off the same database.
 */
#include "station/records/Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "common/Hex.h"
#include "station/records/Hash.h"

namespace records {

namespace {

// The tables as this version makes them. A database of the version before (runs without a uid,
// started_at not null, the station id in a file beside it) is brought to this form by migrate().
constexpr const char* kRunsTable =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY, uid TEXT NOT NULL, station_id TEXT NOT NULL, station TEXT NOT NULL, host TEXT NOT NULL,"
    " operator TEXT NOT NULL, slot TEXT NOT NULL, port_path TEXT NOT NULL, location TEXT NOT NULL,"
    " serial TEXT, started_at TEXT, ended_at TEXT, result TEXT, failed_line INTEGER,"
    " status INTEGER, reason TEXT, attempts INTEGER NOT NULL DEFAULT 0, log_path TEXT NOT NULL,"
    " recipe_path TEXT NOT NULL, recipe_sha256 TEXT NOT NULL, tool_version TEXT NOT NULL);";
// Must follow kRunsTable: the last two indexes need a runs table that already has its uid column.
// The statements can be repeated, since each one skips what exists.
constexpr const char* kOtherTables =
    "CREATE TABLE IF NOT EXISTS steps ("
    " id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, run_id INTEGER NOT NULL, line INTEGER NOT NULL,"
    " words TEXT NOT NULL, attempt INTEGER NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, status INTEGER);"
    "CREATE INDEX IF NOT EXISTS steps_run ON steps(run_id);"
    "CREATE TABLE IF NOT EXISTS inputs ("
    " id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, run_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " size INTEGER NOT NULL, sha256 TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS inputs_run ON inputs(run_id);"
    // Local only: which ended runs the shared server has confirmed, and the station's own id.
    "CREATE TABLE IF NOT EXISTS delivered (run_id INTEGER PRIMARY KEY, delivered_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS station (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS runs_uid ON runs(uid);"
    "CREATE INDEX IF NOT EXISTS runs_time ON runs(COALESCE(started_at, ended_at));";

// The columns that the old and new runs tables share, without id and uid. migrate() uses the list
// for both sides of its copy, so the order matches by construction.
constexpr const char* kRunColumnList =
    "station_id, station, host, operator, slot, port_path, location, serial, started_at, ended_at, result,"
    " failed_line, status, reason, attempts, log_path, recipe_path, recipe_sha256, tool_version";

// Call it directly after the failing SQLite call, because the message is that of the connection's
// latest error.
[[noreturn]] void fail(sqlite3* db, const std::string& what)
{
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement; binds by position from 1, finalised when it goes.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db)
    {
        // When preparing fails SQLite leaves m_stmt null, so the exception leaks nothing even
        // though the destructor won't run. Just the first statement of the text is compiled, which
        // is why scripts of several statements go through Store::exec().
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            fail(db, "database");
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    // A copy would finalise the same statement twice.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& text(int i, const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so temporaries such as utc_now() can be
        // bound directly and may be gone by the time of step().
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& optText(int i, const std::optional<std::string>& v)
    {
        if (v)
            return text(i, *v);
        sqlite3_bind_null(m_stmt, i);
        return *this;
    }
    Stmt& integer(int i, std::int64_t v)
    {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Stmt& optInt(int i, const std::optional<int>& v)
    {
        if (v)
            return integer(i, *v);
        sqlite3_bind_null(m_stmt, i);
        return *this;
    }
    // One step: true while a row is there.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        // Anything other than a row or the normal end is an error, including a lock that another
        // connection still held when the busy timeout ran out.
        if (rc != SQLITE_DONE)
            fail(m_db, "database");
        return false;
    }
    // For statements that write: nothing happens on binding alone, the change is made by stepping
    // to the end.
    void run()
    {
        while (step()) {
        }
    }
    std::string col(int i) const
    {
        // The text is asked for before its size, since fetching it may convert the value and so
        // change the byte count. NULL gives a null pointer and becomes an empty string.
        const auto* p = sqlite3_column_text(m_stmt, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, i)))
                 : std::string();
    }
    // Keeps NULL apart from an empty string, where col() merges the two.
    std::optional<std::string> optCol(int i) const
    {
        if (sqlite3_column_type(m_stmt, i) == SQLITE_NULL)
            return std::nullopt;
        return col(i);
    }
    std::int64_t num(int i) const { return sqlite3_column_int64(m_stmt, i); }
    std::optional<int> optNum(int i) const
    {
        if (sqlite3_column_type(m_stmt, i) == SQLITE_NULL)
            return std::nullopt;
        return static_cast<int>(sqlite3_column_int64(m_stmt, i));
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// read_run() takes these columns by position, so a change here needs the same change there.
constexpr const char* kRunColumns =
    "id, uid, station_id, station, host, operator, slot, port_path, location, serial, started_at, ended_at, result,"
    " failed_line, status, reason, attempts, log_path, recipe_path, recipe_sha256, tool_version";

// Runs in time order: a run that never started counts at its end.
constexpr const char* kRunTime = "COALESCE(started_at, ended_at)";

// The statement must stand on a row selected with kRunColumns. Start, end, result and reason that
// are NULL become empty strings, while serial, failed line and status stay unset.
RunRecord read_run(const Stmt& s)
{
    RunRecord r;
    r.id = s.num(0);
    r.uid = s.col(1);
    r.stationId = s.col(2);
    r.station = s.col(3);
    r.host = s.col(4);
    r.operatorName = s.col(5);
    r.slot = s.col(6);
    r.portPath = s.col(7);
    r.location = s.col(8);
    r.serial = s.optCol(9);
    r.startedAt = s.col(10);
    r.endedAt = s.col(11);
    r.result = s.col(12);
    r.failedLine = s.optNum(13);
    r.status = s.optNum(14);
    r.reason = s.col(15);
    r.attempts = static_cast<int>(s.num(16));
    r.logPath = s.col(17);
    r.recipePath = s.col(18);
    r.recipeSha256 = s.col(19);
    r.toolVersion = s.col(20);
    return r;
}

// zq_legacy_uid(station_id, id) for the migration's INSERT ... SELECT.
void legacy_uid_function(sqlite3_context* context, int, sqlite3_value** values)
{
    const auto* station = sqlite3_value_text(values[0]);
    const std::string uid = legacy_uid(station ? reinterpret_cast<const char*>(station) : "",
                                       sqlite3_value_int64(values[1]));
    // SQLite copies the text, as the local string ends with this function.
    sqlite3_result_text(context, uid.c_str(), static_cast<int>(uid.size()), SQLITE_TRANSIENT);
}

// The first line of a small file, blanks at its end dropped; empty when it cannot be read.
std::string first_line(const std::string& path)
{
    std::string line;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        // At most 127 characters fit beside the terminating zero, so a longer line is cut there. A
        // file that opens but is empty gives an empty string.
        char buffer[128] = {};
        if (std::fgets(buffer, sizeof buffer, f))
            line = buffer;
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

}  // namespace

// The fixed width, with zero-padded fields from the year down to the milliseconds, makes text
// order equal time order. The SQL comparisons, the sorting and MAX(delivered_at) in this code
// depend on that.
std::string utc_text(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Rounds down for times before 1970 as well, where plain division would round towards zero.
    // For ms = -1 this gives (-1 - 999) / 1000 = -1 second, and the milliseconds become -1 + 1000
    // = 999, not a negative number.
    const auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int milli = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm tm {};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
    return text;
}

std::string utc_now() { return utc_text(std::chrono::system_clock::now()); }

std::string random_id()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so it is repeated
    // for the rest until all 16 are there.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("can't make a random id: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    return hex_lower(bytes, sizeof bytes);
}

// Hashes the station id, a slash and the row id, "a1/7" for run 7 of station "a1". The PostgreSQL
// schema computes the same thing in SQL, in its migration and in its trigger. These must stay
// identical, or a migrated run would have one uid in the local file and another on the server.
std::string legacy_uid(const std::string& stationId, std::int64_t id)
{
    return sha256_hex(stationId + "/" + std::to_string(id)).substr(0, 32);
}

// Brings a date, or a date with a time, into the exact form utc_text() writes, so the result can
// be compared with stored times as text. A date alone means midnight, and seconds may be left out.
// Text that does not fit gives no value.
std::optional<std::string> parse_utc(const std::string& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    std::size_t pos = 0;
    // Takes exactly the given number of digits and moves on only when they are all there, so a
    // one-digit hour or month is refused.
    auto digits = [&](std::size_t count, int& value) {
        if (pos + count > text.size())
            return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        pos += count;
        return true;
    };
    auto sep = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    if (!digits(4, y) || !sep('-') || !digits(2, mo) || !sep('-') || !digits(2, d))
        return std::nullopt;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
        ++pos;
        if (!digits(2, h) || !sep(':') || !digits(2, mi))
            return std::nullopt;
        if (sep(':')) {
            if (!digits(2, s))
                return std::nullopt;
            if (sep('.') || sep(',')) {
                // Fractional seconds: milliseconds kept, further digits dropped.
                int scale = 100;
                // Counts the digits after the separator, so that a "." or "," with nothing behind
                // it is refused.
                std::size_t n = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    // The scale goes 100, 10, 1 and then 0: ".5" gives 500, and ".1239" gives 100
                    // + 20 + 3 + 0 = 123.
                    ms += (text[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                    ++n;
                }
                if (n == 0)
                    return std::nullopt;
            }
        }
        const std::string zone = text.substr(pos);
        // Only spellings of UTC are accepted. A time with another offset is refused and not
        // converted.
        if (!zone.empty() && zone != "Z" && zone != "z" && zone != "+00:00" && zone != "+0000" && zone != "+00")
            return std::nullopt;
    } else if (pos != text.size()) {
        return std::nullopt;
    }
    // The date must exist: normalised by timegm, it must come back as written.
    std::tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm carries excess values over into the next unit, so 30 February turns into a day in
    // March and a second of 60 into the next minute. The comparison below then finds a difference
    // and refuses the text.
    const std::time_t t = timegm(&tm);
    std::tm back {};
    if (t == static_cast<std::time_t>(-1) || !gmtime_r(&t, &back) || back.tm_year != y - 1900 ||
        back.tm_mon != mo - 1 || back.tm_mday != d || back.tm_hour != h || back.tm_min != mi || back.tm_sec != s)
        return std::nullopt;
    char out[96];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, mo, d, h, mi, s, ms);
    return std::string(out);
}

Store::Store(const std::string& path) : m_path(path)
{
    // The full mutex mode lets SQLite serialise calls when threads share this connection.
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite hands back a connection for most failed opens too. The reason has to be copied
        // out of it before it is closed.
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw std::runtime_error("can't open the database " + path + ": " + reason);
    }
    try {
        // Set first, so that the statements below wait up to 5 s for a lock held by another
        // process before they fail.
        sqlite3_busy_timeout(m_db, 5000);
        // WAL lets a report (or the delivery thread's own connection) read while the station
        // writes; FULL syncs each commit, so a record reported is a record kept.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        migrate();
    } catch (const std::runtime_error& e) {
        // The destructor does not run when a constructor throws, so the connection is closed here.
        sqlite3_close(m_db);
        throw std::runtime_error("database " + path + ": " + e.what());
    }
}

// Creates nothing and does not migrate: a missing file is an error, and in a file of the older
// form the queries for runs fail because it has no uid column.
Store::Store(const std::string& path, ReadOnly) : m_path(path)
{
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw std::runtime_error("can't open the database " + path + ": " + reason);
    }
    sqlite3_busy_timeout(m_db, 5000);
}

Store::~Store() { sqlite3_close(m_db); }

// Runs one or several statements and discards their rows. The exception carries SQLite's reason
// alone; the constructor adds the path.
void Store::exec(const char* sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before the message is freed on the next line.
        const std::string reason = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        throw std::runtime_error(reason);
    }
}

// Brings the file to this version's form in one transaction, when it is not there yet (a file
// already there is only read: a report may read a database it cannot write).
void Store::migrate()
{
    auto count = [this](const char* sql) {
        Stmt s(m_db, sql);
        return s.step() ? s.num(0) : 0;
    };
    bool hadRuns = false, hasUid = false;
    // Besides its answer this sets hadRuns and hasUid, which choose the path below. The table info
    // of a missing table has no rows, so a new file yields false for both.
    auto current = [&] {
        hadRuns = count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'runs'") > 0;
        hasUid = count("SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name = 'uid'") > 0;
        return hadRuns && hasUid && count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'station'") > 0;
    };
    if (current())
        return;
    // Takes the write lock before the form is checked a second time. If a later step throws, its
    // destructor rolls back and the file keeps its old form.
    Transaction t(*this);
    current();  // again under the lock: another process may have done it meanwhile
    if (hadRuns && !hasUid) {
        // Runs of the version before: each gets the uid the server's migration gives it too, and
        // started_at may now be NULL (SQLite changes a column's constraint only by a new table).
        if (sqlite3_create_function_v2(m_db, "zq_legacy_uid", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                       legacy_uid_function, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(m_db, "database");
        // The rename must come first: kRunsTable creates the table only if none of that name
        // exists, so the old table would otherwise stay as it is.
        exec("ALTER TABLE runs RENAME TO runs_old");
        exec(kRunsTable);
        // The row ids are copied unchanged, so the run_id values in the existing steps and inputs
        // still point to the right runs.
        const std::string copy = std::string("INSERT INTO runs (id, uid, ") + kRunColumnList +
                                 ") SELECT id, zq_legacy_uid(station_id, id), " + kRunColumnList + " FROM runs_old";
        exec(copy.c_str());
        // Indexes follow a renamed table and go when it is dropped. That frees their names for
        // kOtherTables, which would otherwise skip an index whose name is taken.
        exec("DROP TABLE runs_old");
        // Its station id was kept in a file beside it, or is the one its runs carry.
        std::string id = first_line(m_path + ".station-id");
        if (id.empty()) {
            Stmt latest(m_db, "SELECT station_id FROM runs ORDER BY id DESC LIMIT 1");
            if (latest.step())
                id = latest.col(0);
        }
        // When neither source has an id nothing is stored, and the first call of stationId() makes
        // a new one.
        if (!id.empty()) {
            // The station table must exist before the insert below; running the same script again
            // further down changes nothing.
            exec(kOtherTables);
            Stmt keep(m_db, "INSERT OR IGNORE INTO station (key, value) VALUES ('station_id', ?)");
            keep.text(1, id).run();
        }
    }
    // For a new file these two make the whole schema, and after the copy above they skip what is
    // there. The order matters because of the indexes on runs.
    exec(kRunsTable);
    exec(kOtherTables);
    t.commit();
}

std::string Store::stationId()
{
    // The write lock is taken before the look-up, so two processes that start together can't both
    // find no id and store different ones.
    Transaction t(*this);
    Stmt read(m_db, "SELECT value FROM station WHERE key = 'station_id'");
    if (read.step())
        return read.col(0);  // the transaction only read
    const std::string id = random_id();
    Stmt keep(m_db, "INSERT INTO station (key, value) VALUES ('station_id', ?)");
    keep.text(1, id).run();
    t.commit();
    return id;
}

// Reads the same table that holds the station's id under the key 'station_id', so other keys must
// avoid that name. No value means the key is absent, which differs from an empty value.
std::optional<std::string> Store::value(const std::string& key) const
{
    Stmt read(m_db, "SELECT value FROM station WHERE key = ?");
    read.text(1, key);
    if (read.step())
        return read.col(0);
    return std::nullopt;
}

void Store::setValue(const std::string& key, const std::string& value)
{
    // Inserts or replaces in a single statement, so no separate look-up is needed.
    Stmt keep(m_db, "INSERT INTO station (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    keep.text(1, key).text(2, value).run();
}

void Store::eraseValue(const std::string& key)
{
    Stmt drop(m_db, "DELETE FROM station WHERE key = ?");
    drop.text(1, key).run();
}

// IMMEDIATE takes the write lock at the start and not at the first write, so what is read inside
// can't be changed by another connection before the commit. SQLite does not nest transactions:
// stationId() and markInterrupted() begin their own and must not be called while one is open.
Store::Transaction::Transaction(Store& store) : m_store(store) { m_store.exec("BEGIN IMMEDIATE"); }

Store::Transaction::~Transaction()
{
    // Calls SQLite directly and ignores the outcome, since Store::exec() would throw and a
    // destructor must not.
    if (!m_done)
        sqlite3_exec(m_store.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Store::Transaction::commit()
{
    m_store.exec("COMMIT");
    // Set after COMMIT has succeeded; if it throws, the destructor still rolls back.
    m_done = true;
}

// Leaves result and ended_at NULL, which is what marks a run as open: undelivered() passes over
// it, and markInterrupted() would close it. A run without a start time has no time at all until
// endRun(), so runs() and page() do not list it before then.
std::int64_t Store::beginRun(const Identity& who, const RunStart& start)
{
    Stmt s(m_db,
           "INSERT INTO runs (uid, station_id, station, host, operator, slot, port_path, location, serial, started_at,"
           " log_path, recipe_path, recipe_sha256, tool_version) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.text(1, random_id()).text(2, who.stationId).text(3, who.station).text(4, who.host).text(5, who.operatorName);
    s.text(6, start.slot).text(7, start.portPath).text(8, start.location).optText(9, start.serial);
    s.optText(10, start.startedAt.empty() ? std::nullopt : std::optional<std::string>(start.startedAt));
    s.text(11, start.logPath).text(12, who.recipePath).text(13, who.recipeSha256).text(14, who.toolVersion);
    s.run();
    // The id is that of the connection's latest insert, so it is read before another insert on the
    // same connection.
    return sqlite3_last_insert_rowid(m_db);
}

// The step stays open, with ended_at NULL, until endStep() is called with the id returned here.
std::int64_t Store::beginStep(const std::string& stationId, std::int64_t runId, int line, const std::string& words,
                              int attempt)
{
    Stmt s(m_db, "INSERT INTO steps (station_id, run_id, line, words, attempt, started_at) VALUES (?,?,?,?,?,?)");
    s.text(1, stationId).integer(2, runId).integer(3, line).text(4, words).integer(5, attempt).text(6, utc_now());
    s.run();
    return sqlite3_last_insert_rowid(m_db);
}

void Store::endStep(std::int64_t stepId, int status)
{
    Stmt s(m_db, "UPDATE steps SET ended_at = ?, status = ? WHERE id = ?");
    s.text(1, utc_now()).integer(2, status).integer(3, stepId).run();
}

void Store::addInput(const std::string& stationId, std::int64_t runId, const std::string& path, std::int64_t size,
                     const std::string& sha256)
{
    Stmt s(m_db, "INSERT INTO inputs (station_id, run_id, path, size, sha256) VALUES (?,?,?,?,?)");
    s.text(1, stationId).integer(2, runId).text(3, path).integer(4, size).text(5, sha256).run();
}

// Setting the result releases the run for delivery, possibly at once from another thread's
// connection. Steps and inputs must therefore be complete before this call, since what is added
// after a confirmed delivery is not sent.
void Store::endRun(std::int64_t runId, const RunEnd& end)
{
    Stmt s(m_db,
           "UPDATE runs SET ended_at = ?, result = ?, failed_line = ?, status = ?, reason = ?, attempts = ?"
           " WHERE id = ?");
    s.text(1, end.endedAt.empty() ? utc_now() : end.endedAt).text(2, end.result).optInt(3, end.failedLine);
    s.optInt(4, end.status).text(5, end.reason);
    s.integer(6, end.attempts).integer(7, runId).run();
}

// Closes runs that have no result, as a station leaves them when it stops in mid-run. A run in
// progress looks just the same, so call this before the station begins a new one.
int Store::markInterrupted(const std::string& stationId, const std::string& reason)
{
    const std::string now = utc_now();
    exec("BEGIN IMMEDIATE");
    try {
        // The steps go first, because they are found through runs whose result is still NULL;
        // after the second update there would be none.
        Stmt steps(m_db,
                   "UPDATE steps SET ended_at = ? WHERE ended_at IS NULL AND station_id = ?"
                   " AND run_id IN (SELECT id FROM runs WHERE result IS NULL AND station_id = ?)");
        steps.text(1, now).text(2, stationId).text(3, stationId).run();
        // The failed line is the line of the run's last step that started, when there is one.
        Stmt runs(m_db,
                  "UPDATE runs SET ended_at = ?, result = 'interrupted', reason = ?,"
                  " failed_line = (SELECT line FROM steps WHERE steps.run_id = runs.id ORDER BY id DESC LIMIT 1),"
                  " attempts = MAX(attempts, 1)"
                  " WHERE result IS NULL AND station_id = ?");
        // An attempt count of 0 is raised to 1 and a higher one, such as 3, is kept.
        runs.text(1, now).text(2, reason).text(3, stationId).run();
        // Counts the rows of the latest update, so it is the number of runs closed, without the
        // steps.
        const int changed = sqlite3_changes(m_db);
        exec("COMMIT");
        return changed;
    } catch (...) {
        // The outcome is ignored so that the original exception is the one passed on.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Appends to the record's lists, so it must be given a record whose steps and inputs are still
// empty. The order by id is the order of insertion, which the comparison on the server side relies
// on.
void Store::loadDetails(RunRecord& run) const
{
    Stmt steps(m_db,
               "SELECT id, line, words, attempt, started_at, ended_at, status FROM steps WHERE run_id = ? ORDER BY id");
    steps.integer(1, run.id);
    while (steps.step()) {
        StepRecord s;
        s.id = steps.num(0);
        s.runId = run.id;
        s.line = static_cast<int>(steps.num(1));
        s.words = steps.col(2);
        s.attempt = static_cast<int>(steps.num(3));
        s.startedAt = steps.col(4);
        s.endedAt = steps.col(5);
        s.status = steps.optNum(6);
        run.steps.push_back(std::move(s));
    }
    Stmt inputs(m_db, "SELECT id, path, size, sha256 FROM inputs WHERE run_id = ? ORDER BY id");
    inputs.integer(1, run.id);
    while (inputs.step()) {
        InputRecord i;
        i.id = inputs.num(0);
        i.runId = run.id;
        i.path = inputs.col(1);
        i.size = inputs.num(2);
        i.sha256 = inputs.col(3);
        run.inputs.push_back(std::move(i));
    }
}

std::vector<RunRecord> Store::runs(const std::string& since) const
{
    const std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE " + kRunTime + " >= ? ORDER BY " +
                            kRunTime + ", id";
    Stmt s(m_db, sql.c_str());
    s.text(1, since);
    std::vector<RunRecord> out;
    while (s.step())
        out.push_back(read_run(s));
    // Details are loaded after the query has run to its end, with two more queries for each run.
    for (RunRecord& r : out)
        loadDetails(r);
    return out;
}

RunRecord Store::run(std::int64_t id) const
{
    const std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?";
    Stmt s(m_db, sql.c_str());
    s.integer(1, id);
    if (!s.step())
        throw std::runtime_error("no run " + std::to_string(id) + " in " + m_path);
    RunRecord r = read_run(s);
    loadDetails(r);
    return r;
}

// The highest id is the run begun last, whatever its times say, and a run that is still open
// counts too.
std::optional<RunRecord> Store::latestOfSerial(const std::string& stationId, const std::string& serial) const
{
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE station_id = ? AND serial = ? ORDER BY id DESC LIMIT 1";
    Stmt s(m_db, sql.c_str());
    s.text(1, stationId).text(2, serial);
    if (!s.step())
        return std::nullopt;
    RunRecord r = read_run(s);
    loadDetails(r);
    return r;
}

std::vector<RunRecord> Store::page(const std::string& since, std::int64_t before, std::size_t limit) const
{
    // Walked backwards along the primary key (the unary "+" keeps the planner off the time's
    // index, which would sort every run since that time first).
    const std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE +" + kRunTime +
                            " >= ? AND id < ? ORDER BY id DESC LIMIT ?";
    Stmt s(m_db, sql.c_str());
    // A value of 0 or less for before means the first page. For the next page pass the smallest id
    // received: with ids 1 to 120 and a limit of 50 the first page holds 120 to 71, and before =
    // 71 gives 70 to 21.
    s.text(1, since).integer(2, before > 0 ? before : INT64_MAX).integer(3, static_cast<std::int64_t>(limit));
    std::vector<RunRecord> out;
    while (s.step())
        out.push_back(read_run(s));
    for (RunRecord& r : out)
        loadDetails(r);
    return out;
}

// Offers runs that have a result and are not listed as delivered, in id order. The caller passes
// the last id it has seen, which lets it move past runs that it could not deliver.
std::vector<RunRecord> Store::undelivered(const std::string& stationId, std::size_t limit, std::int64_t afterId) const
{
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE station_id = ? AND result IS NOT NULL AND id > ?"
                            " AND id NOT IN (SELECT run_id FROM delivered) ORDER BY id LIMIT ?";
    Stmt s(m_db, sql.c_str());
    s.text(1, stationId).integer(2, afterId).integer(3, static_cast<std::int64_t>(limit));
    std::vector<RunRecord> out;
    while (s.step())
        out.push_back(read_run(s));
    for (RunRecord& r : out)
        loadDetails(r);
    return out;
}

void Store::markDelivered(std::int64_t runId)
{
    // A repeated call keeps the time of the first confirmation.
    Stmt s(m_db, "INSERT OR IGNORE INTO delivered (run_id, delivered_at) VALUES (?, ?)");
    s.integer(1, runId).text(2, utc_now()).run();
}

// Uses the same conditions as undelivered(), and the two must stay alike: the delivery loop
// subtracts its conflicts from this number.
std::size_t Store::undeliveredCount(const std::string& stationId) const
{
    Stmt s(m_db,
           "SELECT COUNT(*) FROM runs WHERE station_id = ? AND result IS NOT NULL"
           " AND id NOT IN (SELECT run_id FROM delivered)");
    s.text(1, stationId);
    return s.step() ? static_cast<std::size_t>(s.num(0)) : 0;
}

std::string Store::lastDeliveredAt() const
{
    // MAX over an empty table still returns one row, holding NULL, so before the first delivery
    // the result is an empty string.
    Stmt s(m_db, "SELECT MAX(delivered_at) FROM delivered");
    return s.step() ? s.col(0) : std::string();
}

// Locks a file beside the database, not the database itself. The kernel ties the lock to the open
// descriptor, so it ends with the process even after a crash, and a lock file left on disk blocks
// nobody.
StoreLock::StoreLock(const std::string& dbPath)
{
    const std::string path = dbPath + ".lock";
    // O_CLOEXEC keeps the descriptor out of programs this process starts; otherwise one of them
    // could hold the lock after the station has ended.
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throw std::runtime_error("can't open " + path + ": " + std::strerror(errno));
    // LOCK_NB makes a second station fail at once with a clear message and not wait for the first
    // to end.
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close() may overwrite errno before the message is built.
        const int saved = errno;
        close(m_fd);
        m_fd = -1;
        throw std::runtime_error(saved == EWOULDBLOCK ? "the database " + dbPath + " is in use by another station"
                                                      : "can't lock " + path + ": " + std::strerror(saved));
    }
}

StoreLock::~StoreLock()
{
    // Closing the descriptor releases the lock; the file itself stays.
    if (m_fd >= 0)
        close(m_fd);
}

}  // namespace records
