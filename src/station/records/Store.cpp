#include "station/records/Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace records {

const char* const kSqliteSchema =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, station TEXT NOT NULL, host TEXT NOT NULL,"
    " operator TEXT NOT NULL, slot TEXT NOT NULL, port_path TEXT NOT NULL, location TEXT NOT NULL,"
    " serial TEXT, started_at TEXT NOT NULL, ended_at TEXT, result TEXT, failed_line INTEGER,"
    " status INTEGER, reason TEXT, attempts INTEGER NOT NULL DEFAULT 0, log_path TEXT NOT NULL,"
    " recipe_path TEXT NOT NULL, recipe_sha256 TEXT NOT NULL, tool_version TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS runs_started ON runs(started_at);"
    "CREATE TABLE IF NOT EXISTS steps ("
    " id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, run_id INTEGER NOT NULL, line INTEGER NOT NULL,"
    " words TEXT NOT NULL, attempt INTEGER NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, status INTEGER);"
    "CREATE INDEX IF NOT EXISTS steps_run ON steps(run_id);"
    "CREATE TABLE IF NOT EXISTS inputs ("
    " id INTEGER PRIMARY KEY, station_id TEXT NOT NULL, run_id INTEGER NOT NULL, path TEXT NOT NULL,"
    " size INTEGER NOT NULL, sha256 TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS inputs_run ON inputs(run_id);"
    // Local only: which ended runs the shared server has confirmed.
    "CREATE TABLE IF NOT EXISTS delivered (run_id INTEGER PRIMARY KEY, delivered_at TEXT NOT NULL);";

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what)
{
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement; binds by position from 1, finalised when it goes.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            fail(db, "database");
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& text(int i, const std::string& v)
    {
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
        if (rc != SQLITE_DONE)
            fail(m_db, "database");
        return false;
    }
    void run()
    {
        while (step()) {
        }
    }
    std::string col(int i) const
    {
        const auto* p = sqlite3_column_text(m_stmt, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, i)))
                 : std::string();
    }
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

constexpr const char* kRunColumns =
    "id, station_id, station, host, operator, slot, port_path, location, serial, started_at, ended_at, result,"
    " failed_line, status, reason, attempts, log_path, recipe_path, recipe_sha256, tool_version";

RunRecord read_run(const Stmt& s)
{
    RunRecord r;
    r.id = s.num(0);
    r.stationId = s.col(1);
    r.station = s.col(2);
    r.host = s.col(3);
    r.operatorName = s.col(4);
    r.slot = s.col(5);
    r.portPath = s.col(6);
    r.location = s.col(7);
    r.serial = s.optCol(8);
    r.startedAt = s.col(9);
    r.endedAt = s.col(10);
    r.result = s.col(11);
    r.failedLine = s.optNum(12);
    r.status = s.optNum(13);
    r.reason = s.col(14);
    r.attempts = static_cast<int>(s.num(15));
    r.logPath = s.col(16);
    r.recipePath = s.col(17);
    r.recipeSha256 = s.col(18);
    r.toolVersion = s.col(19);
    return r;
}

}  // namespace

std::string utc_now()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm {};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::optional<std::string> parse_utc(const std::string& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    std::size_t pos = 0;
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
                std::size_t n = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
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
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        throw std::runtime_error("can't open the database " + path + ": " + reason);
    }
    try {
        sqlite3_busy_timeout(m_db, 5000);
        // WAL lets a report (or the delivery thread's own connection) read while the station
        // writes; FULL syncs each commit, so a record reported is a record kept.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec(kSqliteSchema);
    } catch (const std::runtime_error& e) {
        sqlite3_close(m_db);
        throw std::runtime_error("database " + path + ": " + e.what());
    }
}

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

void Store::exec(const char* sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string reason = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        throw std::runtime_error(reason);
    }
}

std::int64_t Store::beginRun(const Identity& who, const RunStart& start)
{
    Stmt s(m_db,
           "INSERT INTO runs (station_id, station, host, operator, slot, port_path, location, serial, started_at,"
           " log_path, recipe_path, recipe_sha256, tool_version) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    s.text(1, who.stationId).text(2, who.station).text(3, who.host).text(4, who.operatorName).text(5, start.slot);
    s.text(6, start.portPath).text(7, start.location).optText(8, start.serial).text(9, utc_now());
    s.text(10, start.logPath).text(11, who.recipePath).text(12, who.recipeSha256).text(13, who.toolVersion);
    s.run();
    return sqlite3_last_insert_rowid(m_db);
}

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

void Store::endRun(std::int64_t runId, const RunEnd& end)
{
    Stmt s(m_db,
           "UPDATE runs SET ended_at = ?, result = ?, failed_line = ?, status = ?, reason = ?, attempts = ?"
           " WHERE id = ?");
    s.text(1, utc_now()).text(2, end.result).optInt(3, end.failedLine).optInt(4, end.status).text(5, end.reason);
    s.integer(6, end.attempts).integer(7, runId).run();
}

int Store::markInterrupted(const std::string& stationId, const std::string& reason)
{
    const std::string now = utc_now();
    exec("BEGIN IMMEDIATE");
    try {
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
        runs.text(1, now).text(2, reason).text(3, stationId).run();
        const int changed = sqlite3_changes(m_db);
        exec("COMMIT");
        return changed;
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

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
    const std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE started_at >= ? ORDER BY started_at, id";
    Stmt s(m_db, sql.c_str());
    s.text(1, since);
    std::vector<RunRecord> out;
    while (s.step())
        out.push_back(read_run(s));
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

std::vector<RunRecord> Store::page(const std::string& since, std::int64_t before, std::size_t limit) const
{
    // Walked backwards along the primary key ("+started_at" keeps the planner off the time's
    // index, which would sort every run since that time first).
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE +started_at >= ? AND id < ? ORDER BY id DESC LIMIT ?";
    Stmt s(m_db, sql.c_str());
    s.text(1, since).integer(2, before > 0 ? before : INT64_MAX).integer(3, static_cast<std::int64_t>(limit));
    std::vector<RunRecord> out;
    while (s.step())
        out.push_back(read_run(s));
    for (RunRecord& r : out)
        loadDetails(r);
    return out;
}

std::vector<RunRecord> Store::undelivered(const std::string& stationId, std::size_t limit) const
{
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE station_id = ? AND result IS NOT NULL"
                            " AND id NOT IN (SELECT run_id FROM delivered) ORDER BY id LIMIT ?";
    Stmt s(m_db, sql.c_str());
    s.text(1, stationId).integer(2, static_cast<std::int64_t>(limit));
    std::vector<RunRecord> out;
    while (s.step())
        out.push_back(read_run(s));
    for (RunRecord& r : out)
        loadDetails(r);
    return out;
}

void Store::markDelivered(std::int64_t runId)
{
    Stmt s(m_db, "INSERT OR IGNORE INTO delivered (run_id, delivered_at) VALUES (?, ?)");
    s.integer(1, runId).text(2, utc_now()).run();
}

std::size_t Store::undeliveredCount(const std::string& stationId) const
{
    Stmt s(m_db,
           "SELECT COUNT(*) FROM runs WHERE station_id = ? AND result IS NOT NULL"
           " AND id NOT IN (SELECT run_id FROM delivered)");
    s.text(1, stationId);
    return s.step() ? static_cast<std::size_t>(s.num(0)) : 0;
}

std::string station_id_for(const std::string& dbPath)
{
    const std::string path = dbPath + ".station-id";
    auto read_id = [&](std::string& id) {
        FILE* f = std::fopen(path.c_str(), "re");
        if (!f)
            return false;
        char buffer[128] = {};
        const bool ok = std::fgets(buffer, sizeof buffer, f) != nullptr;
        std::fclose(f);
        id = buffer;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
            id.pop_back();
        return ok && !id.empty();
    };
    std::string id;
    if (read_id(id))
        return id;
    if (errno != ENOENT && access(path.c_str(), F_OK) != 0)
        throw std::runtime_error("can't read the station id " + path + ": " + std::strerror(errno));
    unsigned char bytes[16];
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (random < 0 || read(random, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        if (random >= 0)
            close(random);
        throw std::runtime_error(std::string("can't make a station id: ") + std::strerror(errno));
    }
    close(random);
    for (unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    // Written whole under a temporary name, then linked: a second station starting at the same
    // time keeps the id that won.
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string line = id + "\n";
    const bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                         fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    const int saved = errno;
    const bool linked = written && (link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    const int linkErrno = errno;
    unlink(temp.c_str());
    if (!linked)
        throw std::runtime_error("can't write the station id " + path + ": " +
                                 std::strerror(written ? linkErrno : saved));
    std::string kept;
    if (!read_id(kept))
        throw std::runtime_error("can't read the station id " + path);
    return kept;
}

StoreLock::StoreLock(const std::string& dbPath)
{
    const std::string path = dbPath + ".lock";
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throw std::runtime_error("can't open " + path + ": " + std::strerror(errno));
    if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        close(m_fd);
        m_fd = -1;
        throw std::runtime_error(saved == EWOULDBLOCK ? "the database " + dbPath + " is in use by another station"
                                                      : "can't lock " + path + ": " + std::strerror(saved));
    }
}

StoreLock::~StoreLock()
{
    if (m_fd >= 0)
        close(m_fd);
}

}  // namespace records
