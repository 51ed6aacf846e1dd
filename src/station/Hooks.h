// --on-result: `sh -c COMMAND` after each run's record is complete, the record in ZQ_* variables
// (see records/Hook.h). Hooks run one at a time, as children of the station's main thread (so
// that none outlives the station), in a process group of their own that the station's stop
// does not interrupt and that is killed after the time limit. A hook's output goes to the
// station's log (LOGDIR/station.log) and to the board's log, never to the terminal, which gets
// one line when a hook fails. A slow or failing hook never holds up a board or changes a result.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "station/Children.h"
#include "station/Run.h"
#include "station/records/Record.h"

namespace station {

class Hooks : public ChildOutput {
public:
    // say: a line for the operator.
    Hooks(Children& children, std::string command, double timeoutSeconds, std::string stationLog,
          std::function<void(const std::string&)> say);

    // A complete record: its hook runs after those before it.
    void post(const records::RunRecord& record);
    // Starts the next hook when none runs; kills the one running past its time limit (and stops
    // reading its output soon after, should a process it left in another group hold it).
    void tick(Clock::time_point now);
    // The running hook's child has ended with its exit status.
    void ended(int status, Clock::time_point now);
    // No hook runs or waits.
    bool idle() const { return !m_running && m_queue.empty(); }

    // The owner name its children run under (no slot can have it).
    static const std::string& owner();

    // The hook's output.
    void console(const std::string& owner, std::string_view chunk) override;
    void consoleLine(const std::string&, const std::string&) override {}
    void consoleUnterminated(const std::string& owner) override;
    void toolLogLine(const std::string&, const std::string&) override {}

private:
    void logLine(const std::string& text);
    void closeLogs();

    Children& m_children;
    std::string m_command;
    double m_timeout;
    std::string m_stationLogPath;
    std::function<void(const std::string&)> m_say;
    std::deque<records::RunRecord> m_queue;

    // The running hook.
    bool m_running = false;
    records::RunRecord m_record;
    Clock::time_point m_start;
    bool m_killed = false;
    Clock::time_point m_killedAt;
    int m_boardLog = -1;
    int m_stationLog = -1;
    std::string m_pending;       // output after its last newline
    std::size_t m_kept = 0;      // bytes of output written to the logs
    bool m_cut = false;
};

}  // namespace station
