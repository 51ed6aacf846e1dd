#include "station/records/Remote.h"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

#include "station/records/Store.h"

namespace records {

const char* const kPostgresSchema =
    "CREATE TABLE IF NOT EXISTS runs ("
    " id BIGINT NOT NULL, station_id TEXT NOT NULL, station TEXT NOT NULL, host TEXT NOT NULL,"
    " operator TEXT NOT NULL, slot TEXT NOT NULL, port_path TEXT NOT NULL, location TEXT NOT NULL,"
    " serial TEXT, started_at TEXT NOT NULL, ended_at TEXT, result TEXT, failed_line INTEGER,"
    " status INTEGER, reason TEXT, attempts INTEGER NOT NULL DEFAULT 0, log_path TEXT NOT NULL,"
    " recipe_path TEXT NOT NULL, recipe_sha256 TEXT NOT NULL, tool_version TEXT NOT NULL,"
    " PRIMARY KEY (station_id, id));"
    "CREATE INDEX IF NOT EXISTS runs_started ON runs(started_at);"
    "CREATE TABLE IF NOT EXISTS steps ("
    " id BIGINT NOT NULL, station_id TEXT NOT NULL, run_id BIGINT NOT NULL, line INTEGER NOT NULL,"
    " words TEXT NOT NULL, attempt INTEGER NOT NULL, started_at TEXT NOT NULL, ended_at TEXT, status INTEGER,"
    " PRIMARY KEY (station_id, id));"
    "CREATE INDEX IF NOT EXISTS steps_run ON steps(station_id, run_id);"
    "CREATE TABLE IF NOT EXISTS inputs ("
    " id BIGINT NOT NULL, station_id TEXT NOT NULL, run_id BIGINT NOT NULL, path TEXT NOT NULL,"
    " size BIGINT NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY (station_id, id));"
    "CREATE INDEX IF NOT EXISTS inputs_run ON inputs(station_id, run_id);";

namespace {

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

std::string trimmed_error(pg_conn* conn)
{
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // libpq's messages run over several lines: one line here, blanks collapsed.
    std::string line;
    for (char c : text) {
        const bool blank = c == '\n' || c == '\t' || c == ' ';
        if (!blank)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line.empty() ? std::string("no answer") : line;
}

// Parameters as text; a null optional is SQL NULL.
class Params {
public:
    void text(const std::string& v)
    {
        m_values.push_back(v);
        m_null.push_back(false);
    }
    void optText(const std::optional<std::string>& v)
    {
        m_values.push_back(v.value_or(""));
        m_null.push_back(!v);
    }
    void number(long long v) { text(std::to_string(v)); }
    void optNumber(const std::optional<int>& v)
    {
        m_values.push_back(v ? std::to_string(*v) : std::string());
        m_null.push_back(!v);
    }
    Result exec(pg_conn* conn, const char* sql) const
    {
        std::vector<const char*> values;
        for (std::size_t i = 0; i < m_values.size(); ++i)
            values.push_back(m_null[i] ? nullptr : m_values[i].c_str());
        return Result(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0));
    }

private:
    std::vector<std::string> m_values;
    std::vector<bool> m_null;
};

bool ok(const Result& r)
{
    if (!r)
        return false;
    const auto status = PQresultStatus(r.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string get(PGresult* r, int row, int col) { return PQgetisnull(r, row, col) ? std::string() : PQgetvalue(r, row, col); }

std::optional<int> get_num(PGresult* r, int row, int col)
{
    if (PQgetisnull(r, row, col))
        return std::nullopt;
    return std::stoi(PQgetvalue(r, row, col));
}

}  // namespace

bool is_postgres_uri(const std::string& text)
{
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

Remote::Remote(std::string uri) : m_uri(std::move(uri)) {}

Remote::~Remote() { disconnect(); }

void Remote::disconnect()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

bool Remote::connect(std::string& error)
{
    if (m_conn)
        return true;
    // Bounds first: values the URI names itself come later and win.
    const char* keys[] = {"connect_timeout", "options", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "-c statement_timeout=10000 -c client_min_messages=warning", "1", "5", "2", "3", "10000", "zqstation",
                            m_uri.c_str(), nullptr};
    pg_conn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        error = trimmed_error(conn);
        if (conn)
            PQfinish(conn);
        return false;
    }
    // Stations that start together make the tables one at a time.
    const std::string ddl = std::string("BEGIN; SELECT pg_advisory_xact_lock(4242023); ") + kPostgresSchema + " COMMIT;";
    Result r(PQexec(conn, ddl.c_str()));
    if (!ok(r)) {
        error = trimmed_error(conn);
        PQfinish(conn);
        return false;
    }
    m_conn = conn;
    return true;
}

bool Remote::deliver(const RunRecord& run, std::string& error)
{
    std::string failure;
    auto check = [&](const Result& r) {
        if (ok(r))
            return true;
        failure = trimmed_error(m_conn);
        return false;
    };
    if (!m_conn) {
        error = "not connected";
        return false;
    }
    bool good = check(Result(PQexec(m_conn, "BEGIN")));
    if (good) {
        Params p;
        p.number(run.id);
        p.text(run.stationId);
        p.text(run.station);
        p.text(run.host);
        p.text(run.operatorName);
        p.text(run.slot);
        p.text(run.portPath);
        p.text(run.location);
        p.optText(run.serial);
        p.text(run.startedAt);
        p.optText(run.endedAt.empty() ? std::nullopt : std::optional<std::string>(run.endedAt));
        p.optText(run.result.empty() ? std::nullopt : std::optional<std::string>(run.result));
        p.optNumber(run.failedLine);
        p.optNumber(run.status);
        p.text(run.reason);
        p.number(run.attempts);
        p.text(run.logPath);
        p.text(run.recipePath);
        p.text(run.recipeSha256);
        p.text(run.toolVersion);
        good = check(p.exec(m_conn,
                            "INSERT INTO runs (id, station_id, station, host, operator, slot, port_path, location,"
                            " serial, started_at, ended_at, result, failed_line, status, reason, attempts, log_path,"
                            " recipe_path, recipe_sha256, tool_version) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,"
                            "$12,$13,$14,$15,$16,$17,$18,$19,$20) ON CONFLICT DO NOTHING"));
    }
    for (std::size_t i = 0; good && i < run.steps.size(); ++i) {
        const StepRecord& s = run.steps[i];
        Params p;
        p.number(s.id);
        p.text(run.stationId);
        p.number(run.id);
        p.number(s.line);
        p.text(s.words);
        p.number(s.attempt);
        p.text(s.startedAt);
        p.optText(s.endedAt.empty() ? std::nullopt : std::optional<std::string>(s.endedAt));
        p.optNumber(s.status);
        good = check(p.exec(m_conn,
                            "INSERT INTO steps (id, station_id, run_id, line, words, attempt, started_at, ended_at,"
                            " status) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) ON CONFLICT DO NOTHING"));
    }
    for (std::size_t i = 0; good && i < run.inputs.size(); ++i) {
        const InputRecord& in = run.inputs[i];
        Params p;
        p.number(in.id);
        p.text(run.stationId);
        p.number(run.id);
        p.text(in.path);
        p.number(in.size);
        p.text(in.sha256);
        good = check(p.exec(m_conn,
                            "INSERT INTO inputs (id, station_id, run_id, path, size, sha256) VALUES ($1,$2,$3,$4,$5,$6)"
                            " ON CONFLICT DO NOTHING"));
    }
    if (good)
        good = check(Result(PQexec(m_conn, "COMMIT")));
    if (!good) {
        error = failure;
        disconnect();  // a broken or aborted session starts afresh
    }
    return good;
}

std::vector<RunRecord> Remote::runs(const std::string& since)
{
    std::string error;
    if (!connect(error))
        throw std::runtime_error(error);
    Params p;
    p.text(since);
    Result r = p.exec(m_conn,
                      "SELECT id, station_id, station, host, operator, slot, port_path, location, serial, started_at,"
                      " ended_at, result, failed_line, status, reason, attempts, log_path, recipe_path,"
                      " recipe_sha256, tool_version FROM runs WHERE started_at >= $1 ORDER BY started_at, station_id, id");
    if (!ok(r))
        throw std::runtime_error(trimmed_error(m_conn));
    std::vector<RunRecord> out;
    PGresult* res = r.get();
    for (int i = 0; i < PQntuples(res); ++i) {
        RunRecord run;
        run.id = std::stoll(get(res, i, 0));
        run.stationId = get(res, i, 1);
        run.station = get(res, i, 2);
        run.host = get(res, i, 3);
        run.operatorName = get(res, i, 4);
        run.slot = get(res, i, 5);
        run.portPath = get(res, i, 6);
        run.location = get(res, i, 7);
        if (!PQgetisnull(res, i, 8))
            run.serial = get(res, i, 8);
        run.startedAt = get(res, i, 9);
        run.endedAt = get(res, i, 10);
        run.result = get(res, i, 11);
        run.failedLine = get_num(res, i, 12);
        run.status = get_num(res, i, 13);
        run.reason = get(res, i, 14);
        run.attempts = get_num(res, i, 15).value_or(0);
        run.logPath = get(res, i, 16);
        run.recipePath = get(res, i, 17);
        run.recipeSha256 = get(res, i, 18);
        run.toolVersion = get(res, i, 19);
        out.push_back(std::move(run));
    }
    for (RunRecord& run : out) {
        Params q;
        q.text(run.stationId);
        q.number(run.id);
        Result steps = q.exec(m_conn,
                              "SELECT id, line, words, attempt, started_at, ended_at, status FROM steps"
                              " WHERE station_id = $1 AND run_id = $2 ORDER BY id");
        Result inputs = q.exec(m_conn,
                               "SELECT id, path, size, sha256 FROM inputs WHERE station_id = $1 AND run_id = $2"
                               " ORDER BY id");
        if (!ok(steps) || !ok(inputs))
            throw std::runtime_error(trimmed_error(m_conn));
        for (int i = 0; i < PQntuples(steps.get()); ++i) {
            StepRecord s;
            s.id = std::stoll(get(steps.get(), i, 0));
            s.runId = run.id;
            s.line = get_num(steps.get(), i, 1).value_or(0);
            s.words = get(steps.get(), i, 2);
            s.attempt = get_num(steps.get(), i, 3).value_or(1);
            s.startedAt = get(steps.get(), i, 4);
            s.endedAt = get(steps.get(), i, 5);
            s.status = get_num(steps.get(), i, 6);
            run.steps.push_back(std::move(s));
        }
        for (int i = 0; i < PQntuples(inputs.get()); ++i) {
            InputRecord in;
            in.id = std::stoll(get(inputs.get(), i, 0));
            in.runId = run.id;
            in.path = get(inputs.get(), i, 1);
            in.size = std::stoll(get(inputs.get(), i, 2));
            in.sha256 = get(inputs.get(), i, 3);
            run.inputs.push_back(std::move(in));
        }
    }
    return out;
}

Deliverer::Deliverer(std::string localPath, std::string stationId, std::string uri,
                     std::function<void(const std::string&)> say)
    : m_local(std::move(localPath)), m_stationId(std::move(stationId)), m_uri(std::move(uri)), m_say(std::move(say))
{
    m_thread = quiet_thread([this] { loop(); });
}

Deliverer::~Deliverer() { finish(); }

void Deliverer::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = true;
    }
    m_cv.notify_one();
}

void Deliverer::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void Deliverer::loop()
{
    Remote remote(m_uri);
    std::unique_ptr<Store> local;
    bool away = false;           // the last try failed
    auto delay = std::chrono::seconds(1);
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Away: try again after the delay; otherwise when a run ends.
            if (away)
                m_cv.wait_for(lock, delay, [this] { return m_stop; });
            else
                m_cv.wait(lock, [this] { return m_pending || m_stop; });
            m_pending = false;
            stopping = m_stop;
        }
        std::string error;
        try {
            if (!local)
                local = std::make_unique<Store>(m_local);
            std::size_t sent = 0;
            bool failed = !remote.connect(error);
            while (!failed) {
                const auto batch = local->undelivered(m_stationId, 50);
                if (batch.empty())
                    break;
                for (const RunRecord& run : batch) {
                    if (!remote.deliver(run, error)) {
                        failed = true;
                        break;
                    }
                    // Marked only once the server has committed: a run delivered again after a
                    // crash between the two is ignored by the server's key.
                    local->markDelivered(run.id);
                    ++sent;
                    ++m_delivered;
                }
            }
            if (failed) {
                if (!away)
                    m_say("can't deliver records to the database server: " + error + "; they are kept in " + m_local +
                          " and delivered when it answers");
                away = true;
                delay = std::min(delay * 2, std::chrono::seconds(5));
            } else {
                if (away)
                    m_say("the database server answers again: " + std::to_string(sent) + " records delivered");
                away = false;
                delay = std::chrono::seconds(1);
            }
        } catch (const std::exception& e) {
            if (!away)
                m_say(std::string("record delivery: ") + e.what());
            away = true;
        }
        if (stopping) {
            try {
                if (away && local)
                    m_say(std::to_string(local->undeliveredCount(m_stationId)) +
                          " records are not yet delivered to the database server; the station's next start"
                          " delivers them");
            } catch (const std::exception&) {
            }
            return;
        }
    }
}

}  // namespace records
