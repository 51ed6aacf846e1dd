/*
 * Writes ended runs into a shared PostgreSQL database through libpq, reads them back, and runs the
 * background thread that moves them there from the local SQLite file. The thread's loop pages
 * through the undelivered runs of a Store, hands them to Remote::deliver() and marks a run locally
 * once the server has committed it. The run's uid makes a repeated delivery harmless: a run
 * already on the server is compared with the one in hand and counts as done or as a conflict.
 * Other threads reach the loop through two flags under a mutex and a condition variable.
 */
#include "station/records/Remote.h"

#include <libpq-fe.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>

#include "station/records/Store.h"

namespace records {

// The tables as this version makes them, then the form of the version before (tables keyed by
// station id and local row id, started_at not null) brought to this one: each run gets the uid its
// station's own migration gives it (see legacy_uid), every row is kept.
const char* const kPostgresSchema =
    "CREATE TABLE IF NOT EXISTS runs ("
    " uid TEXT PRIMARY KEY, id BIGINT NOT NULL, station_id TEXT NOT NULL, station TEXT NOT NULL, host TEXT NOT NULL,"
    " operator TEXT NOT NULL, slot TEXT NOT NULL, port_path TEXT NOT NULL, location TEXT NOT NULL,"
    " serial TEXT, started_at TEXT, ended_at TEXT, result TEXT, failed_line INTEGER,"
    " status INTEGER, reason TEXT, attempts INTEGER NOT NULL DEFAULT 0, log_path TEXT NOT NULL,"
    " recipe_path TEXT NOT NULL, recipe_sha256 TEXT NOT NULL, tool_version TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS steps ("
    " run_uid TEXT NOT NULL, id BIGINT NOT NULL, station_id TEXT NOT NULL, run_id BIGINT NOT NULL,"
    " line INTEGER NOT NULL, words TEXT NOT NULL, attempt INTEGER NOT NULL, started_at TEXT NOT NULL, ended_at TEXT,"
    " status INTEGER, PRIMARY KEY (run_uid, id));"
    "CREATE TABLE IF NOT EXISTS inputs ("
    " run_uid TEXT NOT NULL, id BIGINT NOT NULL, station_id TEXT NOT NULL, run_id BIGINT NOT NULL, path TEXT NOT NULL,"
    " size BIGINT NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY (run_uid, id));"
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()"
    "   AND table_name = 'runs' AND column_name = 'uid') THEN"
    "  ALTER TABLE runs ADD COLUMN uid TEXT;"
    "  UPDATE runs SET uid = substr(encode(sha256(convert_to(station_id || '/' || id, 'UTF8')), 'hex'), 1, 32);"
    "  ALTER TABLE runs DROP CONSTRAINT runs_pkey, ADD PRIMARY KEY (uid), ALTER COLUMN started_at DROP NOT NULL;"
    "  ALTER TABLE steps ADD COLUMN run_uid TEXT;"
    "  UPDATE steps SET run_uid = substr(encode(sha256(convert_to(station_id || '/' || run_id, 'UTF8')), 'hex'), 1, 32);"
    "  ALTER TABLE steps DROP CONSTRAINT steps_pkey, ADD PRIMARY KEY (run_uid, id);"
    "  ALTER TABLE inputs ADD COLUMN run_uid TEXT;"
    "  UPDATE inputs SET run_uid = substr(encode(sha256(convert_to(station_id || '/' || run_id, 'UTF8')), 'hex'), 1, 32);"
    "  ALTER TABLE inputs DROP CONSTRAINT inputs_pkey, ADD PRIMARY KEY (run_uid, id);"
    " END IF;"
    " END $$;"
    "CREATE INDEX IF NOT EXISTS runs_time ON runs((COALESCE(started_at, ended_at)));"
    // Stations of the version before, still delivering during an upgrade, insert rows without a
    // uid: they get the one that version's migration gives them.
    "CREATE OR REPLACE FUNCTION zqstation_legacy_uid() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " IF TG_TABLE_NAME = 'runs' THEN"
    "  NEW.uid := COALESCE(NEW.uid,"
    "   substr(encode(sha256(convert_to(NEW.station_id || '/' || NEW.id, 'UTF8')), 'hex'), 1, 32));"
    " ELSE"
    "  NEW.run_uid := COALESCE(NEW.run_uid,"
    "   substr(encode(sha256(convert_to(NEW.station_id || '/' || NEW.run_id, 'UTF8')), 'hex'), 1, 32));"
    " END IF;"
    " RETURN NEW; END $$;"
    "DO $$ DECLARE t TEXT; BEGIN"
    " FOREACH t IN ARRAY ARRAY['runs', 'steps', 'inputs'] LOOP"
    "  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = t || '_legacy_uid'"
    "    AND tgrelid = to_regclass(quote_ident(t))) THEN"
    "   EXECUTE format('CREATE TRIGGER %I BEFORE INSERT ON %I FOR EACH ROW EXECUTE FUNCTION zqstation_legacy_uid()',"
    "    t || '_legacy_uid', t);"
    "  END IF;"
    " END LOOP; END $$;";

namespace {

// Ties PQclear to scope, so a result is freed on early returns and when a conversion throws
// halfway through reading rows.
struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Must run before PQfinish and before the next command on the connection, because libpq keeps the
// message inside the connection and replaces it. A null connection means libpq could not allocate
// one. As an example, "FATAL:  no\n\tretry\n" comes out as "FATAL: no retry".
std::string trimmed_error(pg_conn* conn)
{
    std::string text = conn ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // libpq's messages run over several lines: one line here, blanks collapsed.
    std::string line;
    for (char c : text) {
        // A run of blanks adds one space, and blanks at the start add none because the line is
        // still empty then.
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
    // The order of the calls sets the placeholder numbers: the first value added is $1, the second
    // $2, so the calls must follow the column list of the statement.
    void text(const std::string& v)
    {
        m_values.push_back(v);
        m_null.push_back(false);
    }
    void optText(const std::optional<std::string>& v)
    {
        // The empty string only holds the place, so that both vectors keep the same length and
        // index i means the same parameter in each; exec() sends a null pointer for it.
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
        // The pointers are gathered here and not while values are added, since a growing vector
        // may move its strings. They stay valid for the call, and as nothing is changed the same
        // Params can be executed again, as select() does.
        for (std::size_t i = 0; i < m_values.size(); ++i)
            values.push_back(m_null[i] ? nullptr : m_values[i].c_str());
        // Without parameter types the server infers them from the columns, so "12" is accepted for
        // a BIGINT. Lengths are not needed for text parameters, which end at their zero byte, and
        // the final 0 asks for results as text, which get() and get_num() rely on.
        return Result(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                   nullptr, 0));
    }

private:
    std::vector<std::string> m_values;
    std::vector<bool> m_null;
};

bool ok(const Result& r)
{
    // libpq gives a null result when memory runs out or the command could not be sent at all.
    if (!r)
        return false;
    const auto status = PQresultStatus(r.get());
    // Commands without rows, such as INSERT and COMMIT, report the first status; a SELECT reports
    // the second, even with no rows.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// SQL NULL reads as an empty string. This undoes non_empty(), which stores an empty string as
// NULL, so a run comes back equal to what was sent.
std::string get(PGresult* r, int row, int col) { return PQgetisnull(r, row, col) ? std::string() : PQgetvalue(r, row, col); }

// Keeps NULL apart from 0, which matters for a status or a failed line that was not recorded.
std::optional<int> get_num(PGresult* r, int row, int col)
{
    if (PQgetisnull(r, row, col))
        return std::nullopt;
    return std::stoi(PQgetvalue(r, row, col));
}

}  // namespace

bool is_postgres_uri(const std::string& text)
{
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the text. It is case-sensitive.
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// Opens nothing yet; the connection is made by the first connect(), which runs() also calls by
// itself.
Remote::Remote(std::string uri) : m_uri(std::move(uri)) {}

Remote::~Remote() { disconnect(); }

// Can be called repeatedly. Closing the session also makes the server roll back a transaction that
// was still open, which deliver() uses after a failure.
void Remote::disconnect()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

bool Remote::connect(std::string& error)
{
    // An open connection is taken as it is, without asking the server. If it has died, the next
    // command fails, deliver() disconnects, and the connect() after that starts a new session.
    if (m_conn)
        return true;
    // Bounds first: values the URI names itself come later and win.
    const char* keys[] = {"connect_timeout", "options", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "application_name", "dbname", nullptr};
    // The statement timeout is in milliseconds and so is tcp_user_timeout (10000 is 10 s), while
    // the connect and keepalive values are in seconds. A URI that brings its own "options"
    // replaces that whole string, including the statement timeout. The message level keeps the
    // notices about tables that already exist quiet.
    const char* values[] = {"5", "-c statement_timeout=10000 -c client_min_messages=warning", "1", "5", "2", "3", "10000", "zqstation",
                            m_uri.c_str(), nullptr};
    // The final 1 lets libpq expand the URI passed as dbname into its separate settings; with 0 it
    // would be taken as a plain database name.
    pg_conn* conn = PQconnectdbParams(keys, values, 1);
    // A connection object is returned for a failed attempt too. It holds the reason and still has
    // to be finished.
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
    // Stored only now, so a non-null m_conn means that the tables were in place when the session
    // began.
    m_conn = conn;
    return true;
}

namespace {

// Two records of one run hold the same content: every field but the local row ids.
bool same_content(const RunRecord& a, const RunRecord& b)
{
    auto fields = [](const RunRecord& r) {
        // std::tie holds references, so nothing is copied and both records must outlive the
        // comparison. A new field of RunRecord has to be added here, or two runs that differ in it
        // alone would count as the same.
        return std::tie(r.uid, r.stationId, r.station, r.host, r.operatorName, r.slot, r.portPath, r.location,
                        r.serial, r.startedAt, r.endedAt, r.result, r.failedLine, r.status, r.reason, r.attempts,
                        r.logPath, r.recipePath, r.recipeSha256, r.toolVersion);
    };
    auto stepFields = [](const StepRecord& s) {
        return std::tie(s.line, s.words, s.attempt, s.startedAt, s.endedAt, s.status);
    };
    auto inputFields = [](const InputRecord& i) { return std::tie(i.path, i.size, i.sha256); };
    // The sizes are compared before the loops index b with positions of a.
    if (fields(a) != fields(b) || a.steps.size() != b.steps.size() || a.inputs.size() != b.inputs.size())
        return false;
    // Steps are matched by position. That works because both the local file and the server return
    // them ordered by their local row id.
    for (std::size_t i = 0; i < a.steps.size(); ++i)
        if (stepFields(a.steps[i]) != stepFields(b.steps[i]))
            return false;
    for (std::size_t i = 0; i < a.inputs.size(); ++i)
        if (inputFields(a.inputs[i]) != inputFields(b.inputs[i]))
            return false;
    return true;
}

std::optional<std::string> non_empty(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

// Inserts the run first and lets the uid decide: a new row is followed by its steps and inputs and
// a COMMIT, while an existing row leads to a comparison and a ROLLBACK. A failure at any statement
// skips the remaining ones and closes the connection.
Remote::Delivery Remote::deliver(const RunRecord& run, std::string& error)
{
    std::string failure;
    auto check = [&](const Result& r) {
        if (ok(r))
            return true;
        // Copied at once, before another command on this connection can replace the message.
        failure = trimmed_error(m_conn);
        return false;
    };
    if (!m_conn) {
        error = "not connected";
        return Delivery::Failed;
    }
    bool good = check(Result(PQexec(m_conn, "BEGIN")));
    bool inserted = false;
    if (good) {
        Params p;
        p.text(run.uid);
        p.number(run.id);
        p.text(run.stationId);
        p.text(run.station);
        p.text(run.host);
        p.text(run.operatorName);
        p.text(run.slot);
        p.text(run.portPath);
        p.text(run.location);
        p.optText(run.serial);
        // An empty time becomes NULL, which lets COALESCE(started_at, ended_at) fall back to the
        // end of a run that never started.
        p.optText(non_empty(run.startedAt));
        p.optText(non_empty(run.endedAt));
        p.optText(non_empty(run.result));
        p.optNumber(run.failedLine);
        p.optNumber(run.status);
        p.text(run.reason);
        p.number(run.attempts);
        p.text(run.logPath);
        p.text(run.recipePath);
        p.text(run.recipeSha256);
        p.text(run.toolVersion);
        const Result r = p.exec(m_conn,
                                "INSERT INTO runs (uid, id, station_id, station, host, operator, slot, port_path,"
                                " location, serial, started_at, ended_at, result, failed_line, status, reason, attempts,"
                                " log_path, recipe_path, recipe_sha256, tool_version) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,"
                                "$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20,$21) ON CONFLICT (uid) DO NOTHING");
        good = check(r);
        // PQcmdTuples gives the number of affected rows as text: "1" for a new row, "0" when ON
        // CONFLICT skipped it. The skip is not an error, so check() alone can't tell the two
        // apart.
        inserted = good && std::string(PQcmdTuples(r.get())) == "1";
    }
    if (good && !inserted) {
        // The uid is there: a repeat of a delivery whose confirmation was lost, or another run.
        std::vector<RunRecord> held;
        try {
            held = select("uid = $1", run.uid);
        } catch (const std::runtime_error& e) {
            failure = e.what();
            good = false;
        }
        if (good) {
            // Nothing was written, so the transaction is simply ended. The session stays usable
            // for the next run of the batch.
            Result(PQexec(m_conn, "ROLLBACK"));
            // The uid is the primary key, so at most one run is held. Its steps and inputs were
            // loaded by select() and take part in the comparison.
            if (held.size() == 1 && same_content(held[0], run))
                return Delivery::Done;
            return Delivery::Conflict;
        }
    }
    for (std::size_t i = 0; good && inserted && i < run.steps.size(); ++i) {
        const StepRecord& s = run.steps[i];
        Params p;
        p.text(run.uid);
        p.number(s.id);
        p.text(run.stationId);
        // The station's local run id is kept as a plain value. What links the step to its run on
        // the server is run_uid, since two stations may use the same local ids.
        p.number(run.id);
        p.number(s.line);
        p.text(s.words);
        p.number(s.attempt);
        p.text(s.startedAt);
        p.optText(non_empty(s.endedAt));
        p.optNumber(s.status);
        good = check(p.exec(m_conn,
                            "INSERT INTO steps (run_uid, id, station_id, run_id, line, words, attempt, started_at,"
                            " ended_at, status) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) ON CONFLICT DO NOTHING"));
    }
    for (std::size_t i = 0; good && inserted && i < run.inputs.size(); ++i) {
        const InputRecord& in = run.inputs[i];
        Params p;
        p.text(run.uid);
        p.number(in.id);
        p.text(run.stationId);
        p.number(run.id);
        p.text(in.path);
        p.number(in.size);
        p.text(in.sha256);
        good = check(p.exec(m_conn,
                            "INSERT INTO inputs (run_uid, id, station_id, run_id, path, size, sha256)"
                            " VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT DO NOTHING"));
    }
    // COMMIT on an aborted transaction ends in a rollback without reporting an error, so it is
    // sent only when the statements before it succeeded.
    if (good)
        good = check(Result(PQexec(m_conn, "COMMIT")));
    if (!good) {
        error = failure;
        disconnect();  // a broken or aborted session starts afresh
        return Delivery::Failed;
    }
    return Delivery::Done;
}

std::vector<RunRecord> Remote::runs(const std::string& since)
{
    std::string error;
    // Connects on demand, so a caller needs no connect() of its own; deliver() by contrast fails
    // when there is no connection.
    if (!connect(error))
        throw std::runtime_error(error);
    return select("COALESCE(started_at, ended_at) >= $1", since);
}

// Needs an open connection. The condition becomes part of the SQL text and must be a fixed string
// that refers to $1; the value travels separately as a parameter, so its content can't change the
// statement.
std::vector<RunRecord> Remote::select(const std::string& where, const std::string& value)
{
    Params p;
    p.text(value);
    const std::string sql = "SELECT uid, id, station_id, station, host, operator, slot, port_path, location, serial,"
                            " started_at, ended_at, result, failed_line, status, reason, attempts, log_path,"
                            " recipe_path, recipe_sha256, tool_version FROM runs WHERE " + where +
                            " ORDER BY COALESCE(started_at, ended_at), station_id, id";
    Result r = p.exec(m_conn, sql.c_str());
    if (!ok(r))
        throw std::runtime_error(trimmed_error(m_conn));
    std::vector<RunRecord> out;
    PGresult* res = r.get();
    // Columns are read by position, so this list and the SELECT above must change together: uid is
    // 0, serial 9 and tool_version 20.
    for (int i = 0; i < PQntuples(res); ++i) {
        RunRecord run;
        run.uid = get(res, i, 0);
        run.id = std::stoll(get(res, i, 1));
        run.stationId = get(res, i, 2);
        run.station = get(res, i, 3);
        run.host = get(res, i, 4);
        run.operatorName = get(res, i, 5);
        run.slot = get(res, i, 6);
        run.portPath = get(res, i, 7);
        run.location = get(res, i, 8);
        // The serial stays unset for NULL, because same_content() treats an unset serial and an
        // empty one as different.
        if (!PQgetisnull(res, i, 9))
            run.serial = get(res, i, 9);
        run.startedAt = get(res, i, 10);
        run.endedAt = get(res, i, 11);
        run.result = get(res, i, 12);
        run.failedLine = get_num(res, i, 13);
        run.status = get_num(res, i, 14);
        run.reason = get(res, i, 15);
        run.attempts = get_num(res, i, 16).value_or(0);
        run.logPath = get(res, i, 17);
        run.recipePath = get(res, i, 18);
        run.recipeSha256 = get(res, i, 19);
        run.toolVersion = get(res, i, 20);
        out.push_back(std::move(run));
    }
    // The details are fetched with two further queries per run, both bound to the same uid.
    for (RunRecord& run : out) {
        Params q;
        q.text(run.uid);
        Result steps = q.exec(m_conn,
                              "SELECT id, line, words, attempt, started_at, ended_at, status FROM steps"
                              " WHERE run_uid = $1 ORDER BY id");
        Result inputs = q.exec(m_conn, "SELECT id, path, size, sha256 FROM inputs WHERE run_uid = $1 ORDER BY id");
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

// The thread starts in the body, once the members loop() reads are set up. m_pending begins as
// true, so the first pass runs without a wake() and picks up runs left from earlier.
Deliverer::Deliverer(std::string localPath, std::string stationId, std::string uri,
                     std::function<void(const std::string&)> say, std::function<void(const RunRecord&)> conflict)
    : m_local(std::move(localPath)), m_stationId(std::move(stationId)), m_uri(std::move(uri)), m_say(std::move(say)),
      m_conflict(std::move(conflict))
{
    m_thread = quiet_thread([this] { loop(); });
}

// The thread uses this object's members, so it has to be joined before they go.
Deliverer::~Deliverer() { finish(); }

// Sets a flag and returns without touching the database or the network. Several calls before the
// loop looks again merge into one pass, which loses nothing because a pass asks the Store for
// whatever is undelivered.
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
        // Set under the mutex, so the loop can't check its condition, miss the change and then
        // sleep through the notification.
        m_stop = true;
    }
    m_cv.notify_one();
    // After the first join the thread is no longer joinable, so the destructor may call this again
    // after an explicit finish().
    if (m_thread.joinable())
        m_thread.join();
}

void Deliverer::loop()
{
    Remote remote(m_uri);
    std::unique_ptr<Store> local;
    std::set<std::int64_t> conflicts;  // runs the server holds other content for: not tried again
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
            // Cleared before the work starts. A run that ends during the pass sets it again and
            // causes another pass.
            m_pending = false;
            // Acted on after the pass, so finish() still gets one full attempt at delivery.
            stopping = m_stop;
        }
        std::string error;
        try {
            // Opened inside the try block and kept for later passes. If opening fails, the error
            // is reported and the next pass tries again.
            if (!local)
                local = std::make_unique<Store>(m_local);
            std::size_t sent = 0;
            bool failed = !remote.connect(error);
            std::int64_t after = 0;
            while (!failed) {
                // Reads 50 runs at a time, beginning after the last id seen: 120 waiting runs come
                // as 50, 50 and 20, then an empty batch ends the pass. Without that id, runs in
                // conflict, which stay undelivered, would be returned over and over.
                const auto batch = local->undelivered(m_stationId, 50, after);
                if (batch.empty())
                    break;
                for (const RunRecord& run : batch) {
                    after = run.id;
                    if (conflicts.count(run.id))
                        continue;
                    const Remote::Delivery delivery = remote.deliver(run, error);
                    if (delivery == Remote::Delivery::Failed) {
                        failed = true;
                        break;
                    }
                    if (delivery == Remote::Delivery::Conflict) {
                        conflicts.insert(run.id);
                        if (m_conflict)
                            m_conflict(run);
                        continue;
                    }
                    // Marked only once the server has committed: a run delivered again after a
                    // crash between the two is found there with the same content.
                    local->markDelivered(run.id);
                    ++sent;
                    ++m_delivered;
                }
            }
            if (failed) {
                // Reported on the change from reachable to away, so a long outage gives one
                // message and not one per attempt.
                if (!away)
                    m_say("can't deliver records to the database server: " + error + "; they are kept in " + m_local +
                          " and delivered when it answers");
                away = true;
                // The delay starts at 1 s and is doubled before the next wait, so failures in a
                // row wait 2, 4 and then 5 seconds. A successful pass sets it back to 1.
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
                // Runs in conflict are not marked as delivered, so the count includes them. With 5
                // left and 2 in conflict the message says 3; the comparison also keeps the
                // unsigned subtraction from wrapping.
                const std::size_t left = local ? local->undeliveredCount(m_stationId) : 0;
                if (away && left > conflicts.size())
                    m_say(std::to_string(left - conflicts.size()) +
                          " records are not yet delivered to the database server; the station's next start"
                          " delivers them");
            } catch (const std::exception&) {
            }
            return;
        }
    }
}

}  // namespace records
