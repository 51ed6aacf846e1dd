// --on-result: a shell command run after each record is written, with the record in environment
// variables, in a process group of its own, killed (the whole group) when it runs longer than its
// time limit. Hooks run one after another on a thread of their own: a slow hook never holds up a
// board, and its failure is reported, never turned into the board's result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/records/Record.h"

namespace records {

// "NAME=VALUE" for each field of the record: ZQ_RECORD_ID, ZQ_RUN_UID, ZQ_STATION, ZQ_STATION_ID,
// ZQ_HOST, ZQ_OPERATOR, ZQ_SLOT, ZQ_PORT_PATH, ZQ_LOCATION, ZQ_SERIAL, ZQ_STARTED_AT (empty for a
// run never started), ZQ_ENDED_AT, ZQ_RESULT, ZQ_FAILED_LINE, ZQ_STATUS, ZQ_REASON, ZQ_ATTEMPTS,
// ZQ_LOG, ZQ_RECIPE, ZQ_RECIPE_SHA256, ZQ_TOOL_VERSION, and ZQ_RECORD: the whole record as one
// JSON object.
std::vector<std::string> record_environment(const RunRecord& run);

struct HookOutcome {
    bool started = false;
    bool timedOut = false;
    int status = -1;  // exit status, 128+N for signal N
};

// Runs `sh -c command` with the environment plus `extra`, stdin from /dev/null and stdout to
// stderr, in its own process group; the group is killed after timeoutSeconds. Safe to call from
// any thread: the station's own child reaping cannot take its status (a small supervising
// process waits for the command and passes its status through a pipe).
HookOutcome run_hook(const std::string& command, const std::vector<std::string>& extra, double timeoutSeconds);

class HookRunner {
public:
    HookRunner(std::string command, double timeoutSeconds, std::function<void(const std::string&)> say);
    ~HookRunner();
    HookRunner(const HookRunner&) = delete;
    HookRunner& operator=(const HookRunner&) = delete;

    void post(const RunRecord& run);
    // Runs what is queued, then ends the thread.
    void finish();

private:
    void loop();

    std::string m_command;
    double m_timeout;
    std::function<void(const std::string&)> m_say;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<RunRecord> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace records
