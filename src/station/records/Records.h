// The station's record of every board: what the station calls as runs and steps start and end.
// Writes go to the local SQLite file at once; with a postgresql:// database they are also
// delivered to the shared server from a thread of their own; each complete run's record is handed
// to the station for --on-result. A failing write is reported and never changes a board's result.
//
// A run's row is written with its first step (the step's row and the input files it reads in the
// same transaction), or at its end when no step started; each later step's row is written with
// the input files it reads that an earlier step did not. So a record holds the files the board
// was given, and a station killed at any moment leaves no run without the inputs of its steps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "station/records/Hash.h"
#include "station/records/Record.h"
#include "station/records/Store.h"

namespace records {

class Deliverer;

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

// zqstation's exit status when runs were kept undelivered because the server holds other runs
// under their uids.
constexpr int kRunsUndelivered = 4;

// What the station's result line and page carry of a run's record.
struct RecordIds {
    std::int64_t id = 0;  // the local row id, 0 when the run has no record
    std::string uid;
};

class Records {
public:
    // Opens the local file (locked against a second station), reads or makes the station id kept
    // in it and marks the runs a previous start of this station left open as interrupted. Throws
    // std::runtime_error with the reason when the records cannot be kept.
    explicit Records(const Settings& settings);
    ~Records();
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    const Identity& identity() const { return m_who; }
    const Settings& settings() const { return m_settings; }
    const std::string& localPath() const { return m_localPath; }
    int interruptedAtStart() const { return m_interruptedAtStart; }

    // Whether the previous start of the station on this database did not end cleanly (it was
    // killed or crashed: see started and endedCleanly).
    bool previousStartUnclean() const { return m_previousUnclean; }
    // The station starts taking boards: marked in the database until endedCleanly.
    void started();
    void endedCleanly();
    // The latest run of this station with this serial, with its inputs; nullopt when there is
    // none or it cannot be read.
    std::optional<RunRecord> latestOfSerial(const std::string& serial) const;

    // The recipe the next runs are recorded with (a reload's): its path and digest. Throws
    // std::runtime_error when it cannot be read.
    void useRecipe(const std::string& path);
    // A reload: the files the next runs read, as the station takes them now (hashed by the
    // caller), in place of those it took before; none of them has changed any more.
    void takeInputs(const std::vector<std::pair<std::string, FileHash>>& inputs);
    // Takes files as the station starts with them (the recipe's fixed input files): each file's
    // digest, size, inode and modification time. A file that cannot be read is left out (a run
    // that reads it fails).
    void prepareInputs(const std::vector<std::string>& paths);
    // The SHA-256 of a file as the station started with it: taken (as prepareInputs does) the
    // first time. Throws std::runtime_error when the file cannot be read.
    std::string fileSha256(const std::string& path);
    // The files taken at the start that have changed since: another inode, size or modification
    // time and another digest, or a file gone. The path as it was given, and absolute.
    struct ChangedInput {
        std::string name;
        std::string path;
    };
    std::vector<ChangedInput> changedInputs();
    // A file's digest as the station started with it, or as it is now when it was not taken at
    // the start. Throws std::runtime_error when it cannot be read.
    FileHash inputHash(const std::string& path);

    // A run begins: returns its handle for the calls below (nothing is written yet).
    std::int64_t runStarted(const RunStart& start);
    // Returns the step's row id, 0 when it could not be written (a message says why).
    std::int64_t stepStarted(std::int64_t run, int line, const std::string& words, int attempt);
    void stepEnded(std::int64_t stepId, int status);
    // Completes the run's row (writes it whole when no step started), then hands it to the hook
    // and the delivery. The ids are empty when it could not be written (a message says why).
    RecordIds runEnded(std::int64_t run, const RunEnd& end);

    // The records complete since the last call, for --on-result (empty without it).
    std::vector<RunRecord> takeHookRecords();

    // Lines for the console ("zqstation: " is put before them), from any of the threads.
    std::vector<std::string> takeMessages();
    // Runs the server holds other content for under their uids, found since the start.
    std::size_t conflicts() const;
    // Called (from any thread) with a line about those runs each time their number grows, and
    // at once when there are some.
    void onAlert(std::function<void(const std::string&)> callback);
    // Waits for the last delivery.
    void finish();

private:
    struct OpenRun {
        RunStart start;
        std::int64_t row = 0;           // written: its row id
        std::set<std::string> recorded;  // the input files already recorded
    };

    void say(const std::string& line);
    void conflict(const RunRecord& run);

    Settings m_settings;
    std::string m_localPath;
    std::unique_ptr<StoreLock> m_lock;
    std::unique_ptr<Store> m_store;
    Identity m_who;
    FileHasher m_hasher;
    struct Taken {
        std::string name;  // as given
        FileHash hash;
    };
    std::map<std::string, Taken> m_taken;  // by absolute path: the files as the station started with them
    int m_interruptedAtStart = 0;
    bool m_previousUnclean = false;
    std::vector<RunRecord> m_hookRecords;
    std::map<std::int64_t, OpenRun> m_open;
    std::int64_t m_handles = 0;
    mutable std::mutex m_messagesMutex;  // guards the messages and the alert
    std::vector<std::string> m_messages;
    std::size_t m_conflicts = 0;
    bool m_finished = false;
    std::string m_alert;
    std::function<void(const std::string&)> m_onAlert;
    std::unique_ptr<Deliverer> m_deliverer;
};

// zqstation --report: prints the runs started at or after `since` (stored form, empty for all; a
// run never started counts at its end) in csv or json. Throws std::runtime_error when the
// database cannot be read.
void print_report(const Settings& settings, const std::string& since, const std::string& format, std::FILE* out);

// The same runs as one JSON array (the page's /api/results).
std::string report_array(const Settings& settings, const std::string& since);

}  // namespace records
