// What the station's page shows: a copy of the station's state that the station publishes and the
// page's server only reads. The station never waits for a reader: publishing swaps a copy under a
// mutex held for the time of a move.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace page {

// One slot's tile. `state` is one of: empty, waiting, running, settling, ok, failed, interrupted,
// not_started, set_aside, not_run, stopped (an empty slot of a stopped line).
struct Tile {
    std::string slot;
    std::string state = "empty";
    std::string serial;
    std::size_t step = 0;       // running: step i of n
    std::size_t steps = 0;
    int percent = -1;           // running: the step's progress, -1 before its first progress line
    std::string words;          // running: the step's words
    int failedLine = 0;         // failed, interrupted: the recipe line, 0 when none
    std::string reason;         // failed, interrupted, not_started, set_aside, not_run: why
    double elapsed = 0;         // running: seconds since the run started; else the last run's seconds
    std::string last;           // the slot's last result in words, empty when none
    std::string log;            // the log of the current or last run (a name the server serves)
    bool gone = false;          // failed: the board has left the slot since, and no other came
    std::string note;           // what the slot waits for when that is not the usual (a stopped line)

    bool operator==(const Tile&) const = default;
};

// A run's result as the page lists it.
struct Result {
    std::int64_t id = 0;
    std::string slot;
    std::string serial;
    std::string result;  // ok, failed, interrupted, not_started
    int failedLine = 0;
    std::string reason;
    double seconds = 0;
    std::string startedAt;  // ISO 8601 UTC
    std::string endedAt;
    std::string log;        // log name, empty when the run has none

    bool operator==(const Result&) const = default;
};

struct Snapshot {
    std::vector<Tile> tiles;
    unsigned ok = 0;                  // runs
    unsigned failed = 0;
    unsigned interrupted = 0;
    unsigned boardsOk = 0;            // boards (by serial where they have one) by their last run
    unsigned boardsFailed = 0;
    double hours = 0;                 // since the station started
    std::string stopped;              // why the line stopped, empty while it runs
    std::string records;              // what is wrong with the records (see Board::setRecords), empty: nothing
    std::string notice;               // a refused reload, a stop under way; empty when none
    std::vector<Result> results;      // the last results, newest first

    bool operator==(const Snapshot&) const = default;
};

// The published state, and the set of log files the station wrote (the only files the page serves).
class Board {
public:
    // The station's side: never blocks beyond the copy's swap.
    void publish(Snapshot snapshot);
    void addLog(const std::string& path);
    // What is wrong with the records (runs the database server would not take), from any thread:
    // shown with every snapshot from now on, the current one at once.
    void setRecords(const std::string& text);

    // The server's side: the snapshot and its version (1 for the first one, 0 before any).
    std::pair<std::shared_ptr<const Snapshot>, std::uint64_t> current() const;
    // The full path of a log by its name (the file name the station gave it), empty when the
    // station wrote no log of that name.
    std::string logPath(const std::string& name) const;

    // Called (outside the lock) after every publish that changed something.
    void onChange(std::function<void()> callback);

    // The station's loop says it still turns (every turn, whether or not the state changed); the
    // server's heartbeats stop when it no longer does, so a page never hears "alive" from a
    // station that is stuck.
    void pulse() { m_pulse.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    std::chrono::steady_clock::time_point lastPulse() const
    {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(m_pulse.load(std::memory_order_relaxed)));
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::uint64_t m_version = 0;
    std::map<std::string, std::string> m_logs;  // name -> path
    std::string m_records;
    std::function<void()> m_onChange;
    std::atomic<std::chrono::steady_clock::rep> m_pulse {0};
};

// The file name part of a path.
std::string base_name(const std::string& path);

}  // namespace page
