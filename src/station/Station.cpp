// The station's loop: the one place that owns time and the poll. Each turn looks at the bus (the
// places), starts waiting runs (the runs) and result hooks, waits in poll for the children's
// pipes, a signal or the next look, reads and reaps the children, ends their steps and hooks,
// and feeds the terminal, the records' messages and the page. Children (steps and hooks) are
// forked from this thread only: each is killed when this thread ends.
#include "station/Station.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "station/Children.h"
#include "station/Hooks.h"
#include "station/PageFeed.h"
#include "station/Places.h"
#include "station/Runs.h"
#include "station/TerminalView.h"
#include "station/records/Records.h"

namespace station {

namespace {

constexpr auto kScanInterval = std::chrono::milliseconds(100);
constexpr auto kPollTimeout = std::chrono::milliseconds(100);
constexpr auto kSlotViewRefresh = std::chrono::seconds(1);  // the totals' rate moves without events
constexpr auto kKillAfter = std::chrono::seconds(30);
constexpr auto kInputCheckInterval = std::chrono::seconds(2);

class Station : private RunHooks {
public:
    Station(const Options& options, const std::vector<Step>& steps, const CheckContext& context,
            const IdTables& tables)
        : m_opt(options),
          m_begin(Clock::now()),
          m_terminal(terminal_of(options.json ? STDERR_FILENO : STDOUT_FILENO)),
          m_bus(tables),
          m_places(options, steps, placeHooks()),
          m_runs(options, steps, context, m_places, *this, !m_terminal.tty),
          m_children(m_runs),
          m_view(m_terminal, options, steps, m_places, m_runs.tally(), m_begin)
    {
        if (m_opt.page)
            m_page = std::make_unique<PageFeed>(*m_opt.page, options, steps, m_places, m_runs, m_begin);
        if (m_opt.records && !m_opt.records->settings().onResult.empty())
            m_resultHooks = std::make_unique<Hooks>(m_children, m_opt.records->settings().onResult,
                                              m_opt.records->settings().onResultTimeout, m_opt.logDir + "/station.log",
                                              [this](const std::string& line) { say("zqstation: " + line); });
    }

    int run();

private:
    PlaceHooks placeHooks()
    {
        PlaceHooks hooks;
        hooks.readSerial = [this](const BusBoard& board) { return m_bus.readSerial(board); };
        hooks.say = [this](const std::string& line) { say(line); };
        return hooks;
    }

    void scan();
    void feedHooks();
    void showRecordMessages(bool last);
    void publishPage(bool force)
    {
        if (m_page)
            m_page->publish(force, Clock::now());
    }

    // RunHooks
    Clock::time_point now() override { return Clock::now(); }
    bool listBus(std::vector<BusBoard>& boards) override { return m_bus.list(boards); }
    std::string startChild(const std::string& owner, std::vector<std::string> argv) override
    {
        return m_children.start(owner, std::move(argv));
    }
    void say(const std::string& line) override { m_view.line(line, Clock::now()); }
    void changed() override { m_view.changed(); }
    void ended(const Place& place, const RunReport& report) override
    {
        if (m_page)
            m_page->runEnded(place, report);
    }
    void result(const std::string& line, const RunReport& report) override
    {
        say(line);  // redraws the totals too
        if (m_opt.json)
            write_all(STDOUT_FILENO, json_line(report) + "\n");
    }
    void stopping() override
    {
        m_killAt = Clock::now() + kKillAfter;
        m_children.signalAll(SIGINT);
    }

    const Options& m_opt;
    const Clock::time_point m_begin;
    Terminal m_terminal;  // with --json stdout holds only the JSON results: the operator's lines go to stderr
    Bus m_bus;
    Places m_places;
    Runs m_runs;
    Children m_children;
    TerminalView m_view;
    std::unique_ptr<PageFeed> m_page;  // --http
    std::unique_ptr<Hooks> m_resultHooks;  // --on-result
    Clock::time_point m_killAt;
    bool m_killed = false;
    bool m_looked = false;  // the bus has been looked at once
};

void Station::scan()
{
    std::vector<BusBoard> boards;
    if (!m_bus.list(boards))
        return;
    if (m_places.scan(boards, Clock::now(), !m_runs.lineStopped()))
        m_view.changed();
    Bus::release(boards);
    if (!m_looked)
        m_runs.boardsAtStart();
    m_looked = true;
}

// The records complete since the last turn go to the hooks; the next hook starts, or the running
// one is killed past its time limit.
void Station::feedHooks()
{
    if (!m_opt.records)
        return;
    for (const records::RunRecord& record : m_opt.records->takeHookRecords())
        if (m_resultHooks)
            m_resultHooks->post(record);
    if (m_resultHooks)
        m_resultHooks->tick(Clock::now());
}

void Station::showRecordMessages(bool last)
{
    if (!m_opt.records)
        return;
    if (last)
        m_opt.records->finish();  // the last delivery
    for (const std::string& message : m_opt.records->takeMessages())
        say("zqstation: " + message);
}

int Station::run()
{
    if (!m_bus.ok()) {
        write_all(STDERR_FILENO, "zqstation: libusb cannot be initialised\n");
        return 1;
    }
    Signals signals;
    const std::string error = signals.install();
    if (!error.empty()) {
        write_all(STDERR_FILENO, "zqstation: " + error + "\n");
        return 1;
    }

    // Marked in the records until the station ends here: a start after a kill finds it.
    if (m_opt.records)
        m_opt.records->started();
    Clock::time_point nextScan = Clock::now();
    Clock::time_point nextInputCheck = nextScan + kInputCheckInterval;
    for (;;) {
        if (Signals::stopSignal() != 0)
            m_runs.stop();
        auto now = Clock::now();
        if (!m_runs.stopping() && now >= nextScan) {
            scan();
            nextScan = now + kScanInterval;
        }
        if (now >= nextInputCheck) {
            m_runs.checkInputs();
            nextInputCheck = now + kInputCheckInterval;
        }
        m_runs.startQueued();
        feedHooks();

        // The end: no step goes on, and the hooks of every record are done.
        if ((m_runs.stopping() || m_runs.lineStopped()) && !m_children.anyInterruptible()) {
            m_runs.endOpenRuns();
            feedHooks();
            if (!m_children.any() && (!m_resultHooks || m_resultHooks->idle()))
                break;
        }
        if (m_runs.stopping() && !m_killed && now >= m_killAt) {
            m_children.signalAll(SIGKILL);
            m_killed = true;
        }

        std::vector<pollfd> fds = {{signals.wakeFd(), POLLIN, 0}};
        m_children.addPollFds(fds);
        auto timeout = kPollTimeout;
        if (m_runs.stopping() && !m_killed)
            timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(m_killAt - now) +
                                     std::chrono::milliseconds(1),
                                 std::chrono::milliseconds(0), kPollTimeout);
        if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN)
            signals.drain();
        m_children.readReady(fds);
        m_children.reap();
        m_children.takeEnded([this](const std::string& owner, int status) {
            if (owner == Hooks::owner()) {
                if (m_resultHooks)
                    m_resultHooks->ended(status, Clock::now());
            } else {
                m_runs.stepEnded(owner, status);
            }
        });
        showRecordMessages(false);
        publishPage(false);
        m_view.redraw(m_view.slotView() && Clock::now() - m_view.lastDraw() >= kSlotViewRefresh, Clock::now());
    }
    m_runs.endOpenRuns();
    publishPage(true);  // the runs' last state, before the wait for the records' hooks
    showRecordMessages(true);
    publishPage(true);
    m_view.finish(Clock::now());
    const Tally& tally = m_runs.tally();
    const std::string summary = "zqstation: " + std::to_string(tally.ok) + " ok, " + std::to_string(tally.failed) +
                                " failed, " + std::to_string(tally.interrupted) + " interrupted, " +
                                std::to_string(tally.notStarted) + " not started";
    write_all(m_view.fd(), summary + "\n");
    if (m_opt.records)
        m_opt.records->endedCleanly();
    return m_runs.exitStatus();
}

}  // namespace

int run_station(const Options& options, const std::vector<Step>& steps, const CheckContext& context,
                const IdTables& tables)
{
    Station station(options, steps, context, tables);
    return station.run();
}

bool prepare_log_dir(const std::string& path)
{
    // The caller reports strerror(errno): an empty path is "No such file or directory", a file
    // where the directory would be "File exists".
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec && std::filesystem::is_directory(path, ec))
        return true;
    std::error_code statError;
    const bool fileInTheWay =
        std::filesystem::exists(path, statError) && !std::filesystem::is_directory(path, statError);
    errno = fileInTheWay || !ec ? EEXIST : ec.value();
    return false;
}

}  // namespace station
