// The runs' life: a waiting board's run starts when a job is free, each step starts after the
// check that its board is there, a failed step is tried again (--retries) while the board is
// still there, and the run ends with its result, its record and its line. Also when the line
// stops (--stop-after) and the station stops (a signal, --count).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "station/Children.h"
#include "station/Places.h"
#include "station/RecordsFeed.h"
#include "station/Report.h"
#include "station/Service.h"

namespace station {

// What the runs need from the rest of the station.
class RunHooks {
public:
    virtual ~RunHooks() = default;
    virtual Clock::time_point now() = 0;
    // The bus now; false when libusb cannot list it. The caller releases the boards.
    virtual bool listBus(std::vector<BusBoard>& boards) = 0;
    // Starts a step's child (argv[0] the tool) under the place's name; empty when it started,
    // else why not.
    virtual std::string startChild(const std::string& owner, std::vector<std::string> argv) = 0;
    // A line for the operator, with its priority in the journal.
    virtual void say(const std::string& line, Priority priority = Priority::Info) = 0;
    // Something the terminal's rows show has changed.
    virtual void changed() = 0;
    // A run has ended: its report, with its record's id, before its place takes the result.
    virtual void ended(const Place& place, const RunReport& report) = 0;
    // Its result line, after the place and the totals took the result.
    virtual void result(const std::string& line, const RunReport& report) = 0;
    // The station stops: the children are to be interrupted.
    virtual void stopping() = 0;
};

// The results so far, and the failures in a row at one recipe line.
struct Tally {
    unsigned ended = 0;
    unsigned ok = 0;
    unsigned failed = 0;
    unsigned interrupted = 0;
    unsigned notStarted = 0;
    int failLine = 0;  // the recipe line of the last failures in a row, and how many
    unsigned failsInRow = 0;
};

class Runs : public ChildOutput {
public:
    // stepLines: a line for each step's start and end (the terminal without rows shows them).
    Runs(const Options& options, const std::vector<Step>& steps, const CheckContext& context, Places& places,
         RunHooks& hooks, bool stepLines);

    // The boards on the bus at the station's start (its first look), before any run starts: a
    // board whose run before a restart stands (see RecordsFeed::atStart) is done, "ok: pull the
    // board", and not run; the log of each other board's run says why it runs.
    void boardsAtStart();
    // Starts the runs of waiting boards, first come first, while jobs are free; none once an
    // input has changed (each is reported not started).
    void startQueued();
    // Looks whether a file the station took at its start has changed since (said once per file).
    void checkInputs();
    // Which files changed since the station started, and what to do; empty while none has.
    const std::string& inputsChanged() const { return m_inputsChanged; }
    // A step's child has ended with its exit status: the run goes on, tries again or ends.
    void stepEnded(const std::string& owner, int status);
    // SIGINT, SIGTERM, --count: no run starts any more, waiting boards are reported not started,
    // the steps going are interrupted.
    void stop();
    // Every run still open ends, interrupted (a run between steps when the stop came).
    void endOpenRuns();
    // SIGTERM: no run starts any more, waiting boards are reported not started, the runs going go
    // on to their end.
    void drain();
    // A reload: the failures in a row start again from none (its lines are the new recipe's), and
    // the inputs the records took again are no longer changed ones.
    void reloaded();

    bool stopping() const { return m_stopping; }
    bool draining() const { return m_draining; }
    bool lineStopped() const { return m_lineStopped; }
    const Tally& tally() const { return m_tally; }
    // 0 when every run that ended was ok, kLineStopped after --stop-after stopped the line, 1 otherwise.
    int exitStatus() const;

    // The children's output goes to the board's log.
    void console(const std::string& owner, std::string_view chunk) override;
    void consoleLine(const std::string& owner, const std::string& line) override;
    void consoleUnterminated(const std::string& owner) override;
    void toolLogLine(const std::string& owner, const std::string& line) override;

private:
    void runStarted(Place& place);
    bool startStep(Place& place);
    void useCachedImage(Run& run, const Step& step);
    bool startChild(Place& place);
    void runEnded(Place& place, Outcome outcome, int failedLine, int status, const std::string& reason);
    void stopLine(int line, const std::string& words);
    std::string boardCheck(Place& place, BoardMode& mode);
    std::string changedInputOf(const Place& place, const Step& step);
    Run* runOf(const std::string& owner);
    std::string tag(const Place& place) const { return place.name + " " + shown_serial(place.serial); }
    double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(m_hooks.now() - start).count(); }

    const Options& m_opt;
    const std::vector<Step>& m_steps;
    const CheckContext& m_context;
    Places& m_places;
    RunHooks& m_hooks;
    RecordsFeed m_records;
    bool m_stepLines = false;
    bool m_stopping = false;     // SIGINT, SIGTERM, --count: runs going are interrupted
    bool m_lineStopped = false;  // --stop-after: runs going end, no new one starts
    bool m_draining = false;     // SIGTERM: runs going end, no new one starts
    Tally m_tally;
    // By slot: the arrival of the board there at the start, and why it runs.
    std::map<std::string, std::pair<unsigned long long, std::string>> m_whyRun;
    std::set<std::string> m_changedInputs;        // absolute paths of the files that changed
    std::string m_inputsChanged;
};

}  // namespace station
