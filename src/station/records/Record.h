// The records the station keeps: one per run, one per step of a run, one per input file a run read.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace records {

struct StepRecord {
    std::int64_t id = 0;
    std::int64_t runId = 0;
    int line = 0;
    std::string words;       // the step's words as run, placeholders filled in
    int attempt = 1;
    std::string startedAt;   // ISO 8601 UTC, see utc_now()
    std::string endedAt;     // empty while the step runs
    std::optional<int> status;
};

struct InputRecord {
    std::int64_t id = 0;
    std::int64_t runId = 0;
    std::string path;        // absolute
    std::int64_t size = 0;
    std::string sha256;      // 64 lower-case hex digits
};

struct RunRecord {
    std::int64_t id = 0;     // the local row id: unique in one station's database only
    std::string uid;         // 32 hex digits, random, made when the run is first written: the
                             // run's key on a shared server
    std::string stationId;
    std::string station;
    std::string host;
    std::string operatorName;
    std::string slot;
    std::string portPath;
    std::string location;
    std::optional<std::string> serial;
    std::string startedAt;   // empty for a run that never started
    std::string endedAt;     // empty while the run goes on
    std::string result;      // ok, failed, interrupted, not_started; empty while the run goes on
    std::optional<int> failedLine;
    std::optional<int> status;
    std::string reason;
    int attempts = 0;
    std::string logPath;
    std::string recipePath;
    std::string recipeSha256;
    std::string toolVersion;

    std::vector<StepRecord> steps;
    std::vector<InputRecord> inputs;
};

// What a run's start knows.
struct RunStart {
    std::string slot;
    std::string portPath;
    std::string location;
    std::optional<std::string> serial;
    std::string logPath;
    std::string startedAt;   // the time the result line shows (see utc_text); empty: never started
    // The files the step of each recipe line reads, recorded as inputs when that step starts.
    std::map<int, std::vector<std::string>> inputs;
};

// What a run's end adds.
struct RunEnd {
    std::string result;
    std::optional<int> failedLine;
    std::optional<int> status;
    std::string reason;
    int attempts = 0;
    std::string endedAt;     // the time the result line shows; empty: now
};

// Starts a thread with every signal blocked in it: the station's signals (SIGINT, SIGCHLD) then
// reach its main thread, never interrupt a database call or a hook's wait.
template <typename F>
std::thread quiet_thread(F&& body);

// A time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, milliseconds): sorts as text in time order.
std::string utc_text(std::chrono::system_clock::time_point time);
// The time now in that form.
std::string utc_now();

// An ISO 8601 UTC time ("2026-01-05", "2026-01-05T10:15", "2026-01-05T10:15:02", "...Z",
// "...+00:00", with fractional seconds) in the stored form; nullopt when it is no such time.
std::optional<std::string> parse_utc(const std::string& text);

template <typename F>
std::thread quiet_thread(F&& body)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread thread(std::forward<F>(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

}  // namespace records
