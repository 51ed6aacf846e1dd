// The station's loop: the one place that owns time and the poll. Each turn looks at the bus (the
// places), starts waiting runs (the runs) and result hooks, waits in poll for the children's
// pipes, a signal or the next look, reads and reaps the children, ends their steps and hooks,
// and feeds the terminal, the records' messages and the page. Children (steps and hooks) are
// forked from this thread only: each is killed when this thread ends.
#include "station/Station.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <thread>

#include "station/Children.h"
#include "station/Hooks.h"
#include "station/MetricsFeed.h"
#include "station/PageFeed.h"
#include "station/Places.h"
#include "station/Runs.h"
#include "station/Service.h"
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
    Station(Options& options, std::vector<Step>& steps, const CheckContext& context, const IdTables& tables,
            const Service& service)
        : m_opt(options),
          m_steps(steps),
          m_service(service),
          m_notifier(service.notifier ? *service.notifier : m_quiet),
          m_begin(Clock::now()),
          m_terminal(terminal_of(options.json ? STDERR_FILENO : STDOUT_FILENO)),
          m_bus(tables),
          m_places(options, steps, placeHooks()),
          m_runs(options, steps, context, m_places, *this, !m_terminal.tty),
          m_children(m_runs),
          m_view(m_terminal, options, m_places, m_runs.tally(), m_begin)
    {
        if (m_opt.page)
            m_page = std::make_unique<PageFeed>(*m_opt.page, options, m_places, m_runs, m_begin);
        if (m_opt.metrics)
            m_metrics = std::make_unique<MetricsFeed>(*m_opt.metrics, options, m_places);
        if (m_opt.records && !m_opt.records->settings().onResult.empty())
            m_resultHooks = std::make_unique<Hooks>(m_children, m_opt.records->settings().onResult,
                                              m_opt.records->settings().onResultTimeout, m_opt.logDir + "/station.log",
                                              [this](const std::string& line) { say("zqstation: " + line, Priority::Warning); });
    }
    ~Station()
    {
        if (m_reloader.joinable())
            m_reloader.join();
    }

    int run();

private:
    PlaceHooks placeHooks()
    {
        PlaceHooks hooks;
        hooks.readSerial = [this](const BusBoard& board) { return m_bus.readSerial(board); };
        hooks.say = [this](const std::string& line, Priority priority) { say(line, priority); };
        return hooks;
    }

    void scan();
    void feedHooks();
    void showRecordMessages(bool last);
    void publishPage(bool force)
    {
        if (m_page)
            m_page->publish(force, Clock::now());
        if (m_metrics)
            m_metrics->publish(force, Clock::now());
    }
    void notice(const std::string& text)
    {
        if (m_page)
            m_page->notice(text);
    }
    // The signals that came since the last turn: SIGINT stops, SIGTERM drains (a second one stops),
    // SIGHUP reloads with --config and stops without.
    void takeSignals();
    void drain();
    void startReload();
    void endReload();
    bool apply(Reloaded& reloaded, std::string& error);
    void tellManager();

    // RunHooks
    Clock::time_point now() override { return Clock::now(); }
    bool listBus(std::vector<BusBoard>& boards) override { return m_bus.list(boards); }
    std::string startChild(const std::string& owner, std::vector<std::string> argv) override
    {
        return m_children.start(owner, std::move(argv));
    }
    void say(const std::string& line, Priority priority = Priority::Info) override
    {
        m_view.line(journal_prefix(m_view.fd(), priority) + line, Clock::now());
    }
    void changed() override { m_view.changed(); }
    void ended(const Place& place, const RunReport& report) override
    {
        if (m_page)
            m_page->runEnded(place, report);
        if (m_metrics)
            m_metrics->runEnded(place, report);
    }
    void result(const std::string& line, const RunReport& report) override
    {
        // Redraws the totals too.
        say(line, report.outcome == Outcome::Ok       ? Priority::Info
                  : report.outcome == Outcome::Failed ? Priority::Err
                                                      : Priority::Warning);
        if (m_opt.json)
            write_all(STDOUT_FILENO, json_line(report) + "\n");
    }
    void stopping() override
    {
        m_killAt = Clock::now() + kKillAfter;
        m_children.signalAll(SIGINT);
    }

    Options& m_opt;
    std::vector<Step>& m_steps;
    const Service& m_service;
    Notifier m_quiet {false};  // tells no one: the notifier when the caller gives none
    Notifier& m_notifier;
    const Clock::time_point m_begin;
    Terminal m_terminal;  // with --json stdout holds only the JSON results: the operator's lines go to stderr
    Bus m_bus;
    Places m_places;
    Runs m_runs;
    Children m_children;
    TerminalView m_view;
    std::unique_ptr<PageFeed> m_page;  // --http
    std::unique_ptr<MetricsFeed> m_metrics;  // --http
    std::unique_ptr<Hooks> m_resultHooks;    // --on-result
    Clock::time_point m_killAt;
    bool m_killed = false;
    bool m_looked = false;  // the bus has been looked at once

    int m_interrupts = 0;  // the signals acted on so far
    int m_terminations = 0;
    int m_hangups = 0;
    Clock::time_point m_drainEnd;  // when the runs still going after SIGTERM are stopped

    std::thread m_reloader;  // a reload being made
    std::atomic<bool> m_reloadMade {false};
    bool m_reloadAgain = false;  // a SIGHUP came while one was being made
    Reloaded m_reloaded;
};

void Station::scan()
{
    std::vector<BusBoard> boards;
    if (!m_bus.list(boards))
        return;
    if (m_places.scan(boards, Clock::now(), !m_runs.lineStopped() && !m_runs.draining()))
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
        say("zqstation: " + message, Priority::Warning);
}

void Station::takeSignals()
{
    const int interrupts = Signals::received(SIGINT);
    const int terminations = Signals::received(SIGTERM);
    const int hangups = Signals::received(SIGHUP);
    const bool interrupted = interrupts != m_interrupts;
    const int newTerminations = terminations - m_terminations;
    const bool hungUp = hangups != m_hangups;
    m_interrupts = interrupts;
    m_terminations = terminations;
    m_hangups = hangups;

    if (interrupted || (hungUp && !m_service.reload)) {
        if (!m_runs.stopping())
            m_notifier.stopping();
        m_runs.stop();
    }
    if (newTerminations > 0 && !m_runs.stopping()) {
        if (m_runs.draining() || newTerminations > 1) {
            if (m_runs.draining())
                say("zqstation: a second SIGTERM: the runs going are stopped now", Priority::Notice);
            m_runs.stop();
        } else {
            drain();
        }
    }
    if (hungUp && m_service.reload) {
        if (m_runs.stopping() || m_runs.draining())
            say("zqstation: SIGHUP while the station stops: no reload", Priority::Notice);
        else if (m_reloader.joinable())
            m_reloadAgain = true;
        else
            startReload();
    }
}

// SIGTERM: no run starts any more; the runs going end as they would, up to the drain time.
void Station::drain()
{
    m_notifier.stopping();
    const std::size_t going = m_places.running();
    m_drainEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(m_opt.drainTimeout));
    say("zqstation: SIGTERM: no new run starts; " + std::to_string(going) + " run" + (going == 1 ? "" : "s") +
            " going may end within " + seconds_text(m_opt.drainTimeout) + " s (SIGINT or a second SIGTERM stops " +
            (going == 1 ? "it" : "them") + " now)",
        Priority::Notice);
    notice("The station is stopping: no new run starts; the runs going end.");
    m_runs.drain();
}

void Station::startReload()
{
    m_notifier.reloading();
    say("zqstation: SIGHUP: reloading the configuration", Priority::Notice);
    m_reloadMade = false;
    m_reloader = records::quiet_thread([this] {
        try {
            m_reloaded = m_service.reload();
        } catch (const std::exception& e) {
            m_reloaded = Reloaded {};
            m_reloaded.error = e.what();
        }
        m_reloadMade = true;
    });
}

// A reload made: taken whole, or refused whole with the old configuration kept.
void Station::endReload()
{
    if (!m_reloader.joinable() || !m_reloadMade)
        return;
    m_reloader.join();
    Reloaded reloaded = std::move(m_reloaded);
    m_reloaded = Reloaded {};
    for (const std::string& note : reloaded.notes)
        say(note, Priority::Notice);
    std::string error = reloaded.error;
    if (error.empty() && apply(reloaded, error)) {
        say("zqstation: reloaded: new runs use recipe " + m_opt.recipe + "; the runs going end with what they started with",
            Priority::Notice);
        notice("");
    } else {
        say("zqstation: reload refused, the station keeps its configuration: " + error, Priority::Err);
        notice("Reload refused, the station keeps its configuration: " + error);
        if (m_metrics)
            m_metrics->reloadRefused();
    }
    m_notifier.ready();
    if (m_reloadAgain) {
        m_reloadAgain = false;
        startReload();
    }
}

// The new settings that a reload changes, and the new recipe, for the runs that start from now.
bool Station::apply(Reloaded& r, std::string& error)
{
    // The recipe's digest for the records first: a recipe that cannot be read now changes nothing.
    if (m_opt.records) {
        try {
            m_opt.records->useRecipe(r.options.recipe);
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    }
    m_opt.recipe = r.options.recipe;
    m_opt.jobs = r.options.jobs;
    m_opt.retries = r.options.retries;
    m_opt.settle = r.options.settle;
    m_opt.count = r.options.count;
    m_opt.stopAfter = r.options.stopAfter;
    m_opt.onlySlots = r.options.onlySlots;
    m_opt.slots = r.options.slots;
    m_opt.cachedImages = r.options.cachedImages;
    m_opt.drainTimeout = r.options.drainTimeout;
    m_steps = std::move(r.steps);
    m_places.reloaded(m_steps);
    m_runs.reloaded();
    m_view.reloaded();
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& [path, hash] : r.inputs)
        inputs.emplace_back(path, hash.sha256);
    if (m_opt.records)
        m_opt.records->takeInputs(r.inputs);
    if (m_metrics && m_opt.records)
        m_metrics->configured(m_opt.records->identity().recipePath, m_opt.records->identity().recipeSha256,
                              std::move(inputs));
    return true;
}

// "12 ok, 1 failed, 3 running", and the watchdog.
void Station::tellManager()
{
    const Tally& tally = m_runs.tally();
    m_notifier.status(std::to_string(tally.ok) + " ok, " + std::to_string(tally.failed) + " failed, " +
                      std::to_string(m_places.running()) + " running");
    m_notifier.ping();
}

int Station::run()
{
    if (!m_bus.ok()) {
        print_line(stderr, Priority::Err, "zqstation: libusb cannot be initialised");
        return 1;
    }
    Signals signals;
    const std::string error = signals.install();
    if (!error.empty()) {
        print_line(stderr, Priority::Err, "zqstation: " + error);
        return 1;
    }
    m_notifier.ready();

    // Marked in the records until the station ends here: a start after a kill finds it.
    if (m_opt.records)
        m_opt.records->started();
    Clock::time_point nextScan = Clock::now();
    Clock::time_point nextInputCheck = nextScan + kInputCheckInterval;
    for (;;) {
        takeSignals();
        endReload();
        auto now = Clock::now();
        if (m_runs.draining() && !m_runs.stopping() && now >= m_drainEnd) {
            say("zqstation: the runs going did not end within the drain time (" + seconds_text(m_opt.drainTimeout) +
                    " s): they are stopped",
                Priority::Warning);
            m_runs.stop();
        }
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
        if ((m_runs.stopping() || m_runs.lineStopped() || m_runs.draining()) && !m_children.anyInterruptible()) {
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
        else if (m_runs.draining() && !m_runs.stopping())
            timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(m_drainEnd - now) +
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
        tellManager();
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
    write_all(m_view.fd(), journal_prefix(m_view.fd(), Priority::Info) + summary + "\n");
    if (m_reloader.joinable())
        m_reloader.join();  // a reload being made when the station stopped is dropped
    if (m_opt.records)
        m_opt.records->endedCleanly();
    return m_runs.exitStatus();
}

}  // namespace

int run_station(Options& options, std::vector<Step>& steps, const CheckContext& context, const IdTables& tables,
                const Service& service)
{
    Station station(options, steps, context, tables, service);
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
