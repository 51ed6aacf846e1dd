// The station's local record store: an SQLite file (LOGDIR/station.db by default) that holds every
// run, its steps and its input files. Each write is its own transaction, committed before the
// call returns, so a station killed at any moment leaves every row it reported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/records/Record.h"

struct sqlite3;

namespace records {

// Who writes the records; the same on every row of one station.
struct Identity {
    std::string stationId;   // kept beside the database file, made on first use
    std::string station;     // --station, default the host name
    std::string host;
    std::string operatorName;
    std::string recipePath;
    std::string recipeSha256;
    std::string toolVersion;
};

// The SQL that makes the three tables (the same columns in SQLite and PostgreSQL; PostgreSQL keys
// each table by station_id and id, where SQLite's id alone is unique).
extern const char* const kSqliteSchema;

class Store {
public:
    // Opens (creating it and its tables when needed) the database file. Throws std::runtime_error
    // with the reason when it cannot be opened or is not a station database.
    explicit Store(const std::string& path);
    // Opens an existing database only to read it (the page's results, beside the station's own
    // connection that writes).
    struct ReadOnly {};
    Store(const std::string& path, ReadOnly);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return m_path; }

    std::int64_t beginRun(const Identity& who, const RunStart& start);
    // Returns the step row's id; endStep completes it.
    std::int64_t beginStep(const std::string& stationId, std::int64_t runId, int line, const std::string& words,
                           int attempt);
    void endStep(std::int64_t stepId, int status);
    void addInput(const std::string& stationId, std::int64_t runId, const std::string& path, std::int64_t size,
                  const std::string& sha256);
    void endRun(std::int64_t runId, const RunEnd& end);

    // Rows of this station id left without an end (a station that died): result "interrupted",
    // reason given, ended at now; their open steps too. Returns how many runs it marked.
    int markInterrupted(const std::string& stationId, const std::string& reason);

    // Runs started at or after `since` (stored form, empty for all), oldest first, with their steps
    // and inputs.
    std::vector<RunRecord> runs(const std::string& since) const;
    RunRecord run(std::int64_t id) const;
    // One page of runs started at or after `since`, newest first: at most `limit` of those whose
    // id is below `before` (0 for no bound). The cost grows with the page, not with the store.
    std::vector<RunRecord> page(const std::string& since, std::int64_t before, std::size_t limit) const;

    // Ended runs of this station not yet delivered to the shared server, oldest first.
    std::vector<RunRecord> undelivered(const std::string& stationId, std::size_t limit) const;
    void markDelivered(std::int64_t runId);
    std::size_t undeliveredCount(const std::string& stationId) const;

private:
    void exec(const char* sql) const;
    void loadDetails(RunRecord& run) const;

    std::string m_path;
    sqlite3* m_db = nullptr;
};

// The station id kept beside a database file ("<path>.station-id"): read, or made (a random
// 128-bit id in hex) when there is none. Throws std::runtime_error when it can be neither.
std::string station_id_for(const std::string& dbPath);

// Holds an exclusive lock on "<path>.lock" while it lives, so that two stations never share one
// database file (each would take the other's open rows for its own). Throws std::runtime_error
// naming the reason when the lock is held by another process or the file cannot be made.
class StoreLock {
public:
    explicit StoreLock(const std::string& dbPath);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace records
