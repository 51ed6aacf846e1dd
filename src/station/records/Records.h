// The station's record of every board: what the station calls as runs and steps start and end.
// Writes go to the local SQLite file at once; with a postgresql:// database they are also
// delivered to the shared server from a thread of their own; --on-result runs after each run's
// record is complete. A failing write is reported and never changes a board's result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/records/Hash.h"
#include "station/records/Record.h"
#include "station/records/Store.h"

namespace records {

class Deliverer;
class HookRunner;

struct Settings {
    std::string db;              // --db: a file or a postgresql:// URI; empty: LOGDIR/station.db
    std::string logDir;
    std::string localFile;       // with a postgresql:// db: where the records wait; empty: LOGDIR/station.db
    std::string station;         // --station, empty: the host name
    std::string operatorName;    // --operator, empty: the user
    std::string onResult;        // --on-result, empty: none
    double onResultTimeout = 30; // seconds
    std::string recipePath;
    std::string toolVersion;
};

// The local file of the settings: --db when it is a file, else localFile or LOGDIR/station.db.
std::string local_path(const Settings& settings);

// "Zqflasher 1.2.3" as the tool prints it for -v, bounded to 10 s; "unknown" when it says nothing.
std::string tool_version(const std::string& tool);

class Records {
public:
    // Opens the local file (locked against a second station), reads or makes the station id and
    // marks the runs a previous start of this station left open as interrupted. Throws
    // std::runtime_error with the reason when the records cannot be kept.
    explicit Records(const Settings& settings);
    ~Records();
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    const Identity& identity() const { return m_who; }
    const std::string& localPath() const { return m_localPath; }
    int interruptedAtStart() const { return m_interruptedAtStart; }

    // The recipe the next runs are recorded with (a reload's): its path and digest. Throws
    // std::runtime_error when it cannot be read.
    void useRecipe(const std::string& path);
    // Hashes files ahead of the first run (the recipe's fixed input files).
    void prepareInputs(const std::vector<std::string>& paths);
    // The SHA-256 of a file, kept for the runs that read it; throws std::runtime_error when the
    // file cannot be read.
    std::string fileSha256(const std::string& path) { return m_hasher.hash(path).sha256; }

    // Each returns the row id, 0 when the row could not be written (a message says why).
    std::int64_t runStarted(const RunStart& start, const std::vector<std::string>& inputFiles);
    std::int64_t stepStarted(std::int64_t runId, int line, const std::string& words, int attempt);
    void stepEnded(std::int64_t stepId, int status);
    // Completes the run's row, then hands it to the hook and the delivery.
    void runEnded(std::int64_t runId, const RunEnd& end);

    // Lines for the console ("zqstation: " is put before them), from any of the threads.
    std::vector<std::string> takeMessages();
    // Waits for queued hooks and the last delivery.
    void finish();

private:
    void say(const std::string& line);

    Settings m_settings;
    std::string m_localPath;
    std::unique_ptr<StoreLock> m_lock;
    std::unique_ptr<Store> m_store;
    Identity m_who;
    FileHasher m_hasher;
    int m_interruptedAtStart = 0;
    std::mutex m_messagesMutex;
    std::vector<std::string> m_messages;
    std::unique_ptr<Deliverer> m_deliverer;
    std::unique_ptr<HookRunner> m_hooks;
};

// zqstation --report: prints the runs started at or after `since` (stored form, empty for all)
// in csv or json. Throws std::runtime_error when the database cannot be read.
void print_report(const Settings& settings, const std::string& since, const std::string& format, std::FILE* out);

}  // namespace records
