// The station's local record store: an SQLite file (LOGDIR/station.db by default) that holds every
// run, its steps and its input files, and the station's id. Each write is a transaction committed
// before the call returns (a Transaction makes several calls one), so a station killed at any
// moment leaves every row it reported and no part of a row set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/records/Record.h"

struct sqlite3;

namespace records {

// Who writes the records; the same on every row of one station.
struct Identity {
    std::string stationId;   // kept in the database, made with it
    std::string station;     // --station, default the host name
    std::string host;
    std::string operatorName;
    std::string recipePath;
    std::string recipeSha256;
    std::string toolVersion;
};

// 32 random lower-case hex digits (128 bits from /dev/urandom). Throws std::runtime_error when
// there is no randomness to be had.
std::string random_id();

// The uid a run written before runs had one is given, here and on the server alike: the first 32
// hex digits of the SHA-256 of "STATION_ID/ID".
std::string legacy_uid(const std::string& stationId, std::int64_t id);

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

    // The station id this database belongs to, made on first use. A database of an earlier
    // version that holds runs keeps the id they carry (from the "<path>.station-id" file it was
    // kept in then, or its latest run's); a new database gets a new id, so that a database
    // deleted beside a kept id file never starts a second series of runs under the old id.
    std::string stationId();

    // A value the station keeps about itself in the database (the table "station"), nullopt when
    // it has none; setValue and eraseValue commit at once.
    std::optional<std::string> value(const std::string& key) const;
    void setValue(const std::string& key, const std::string& value);
    void eraseValue(const std::string& key);

    // One transaction over the calls made while it lives: committed by commit(), rolled back when
    // it goes without.
    class Transaction {
    public:
        explicit Transaction(Store& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        Store& m_store;
        bool m_done = false;
    };

    // The run's row, with a new uid; started_at is start.startedAt (NULL when empty).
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

    // Runs started at or after `since` (stored form, empty for all; a run never started counts at
    // its end), oldest first, with their steps and inputs.
    std::vector<RunRecord> runs(const std::string& since) const;
    RunRecord run(std::int64_t id) const;
    // The latest run of this station id with this serial, with its steps and inputs.
    std::optional<RunRecord> latestOfSerial(const std::string& stationId, const std::string& serial) const;
    // One page of runs started at or after `since`, newest first: at most `limit` of those whose
    // id is below `before` (0 for no bound). The cost grows with the page, not with the store.
    std::vector<RunRecord> page(const std::string& since, std::int64_t before, std::size_t limit) const;

    // Ended runs of this station not yet delivered to the shared server, oldest first, from the
    // row after `afterId` on.
    std::vector<RunRecord> undelivered(const std::string& stationId, std::size_t limit, std::int64_t afterId = 0) const;
    void markDelivered(std::int64_t runId);
    std::size_t undeliveredCount(const std::string& stationId) const;
    // When the server last took a run (stored form), empty when it never did.
    std::string lastDeliveredAt() const;

private:
    void exec(const char* sql) const;
    void migrate();
    void loadDetails(RunRecord& run) const;

    std::string m_path;
    sqlite3* m_db = nullptr;
};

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
