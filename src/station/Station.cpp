#include "station/Station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>

#include "station/Report.h"
#include "station/records/Records.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kScanInterval = std::chrono::milliseconds(100);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kKillAfter = std::chrono::seconds(30);

// Written by the signal handlers, read by the loop.
volatile sig_atomic_t g_stopSignal = 0;
int g_wakeFd = -1;

void on_stop_signal(int sig)
{
    g_stopSignal = sig;
    const int saved = errno;
    if (g_wakeFd >= 0) {
        const char byte = 's';
        (void)!write(g_wakeFd, &byte, 1);
    }
    errno = saved;
}

void on_child_signal(int)
{
    const int saved = errno;
    if (g_wakeFd >= 0) {
        const char byte = 'c';
        (void)!write(g_wakeFd, &byte, 1);
    }
    errno = saved;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// A word as it would be typed in a shell: quoted when it holds blanks or is empty.
std::string shell_word(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\"'\\$`") == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string join_words(const std::vector<std::string>& words, std::size_t from = 0)
{
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i)
        out += (out.empty() ? "" : " ") + shell_word(words[i]);
    return out;
}

bool make_directories(const std::string& path)
{
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class PlaceState { Queued, Running, Done };

struct Run {
    std::size_t step = 0;      // index of the current (or next) step
    std::size_t firstStep = 0;
    unsigned attempt = 1;
    Clock::time_point start;
    Clock::time_point stepStart;
    int logFd = -1;
    std::string logPath;
    pid_t pid = -1;           // the current step's child (and its process group), -1 when none
    int outFd = -1;           // the child's stdout and stderr
    bool exited = false;
    int status = 0;
    std::string pending;      // child output after its last newline
    int percent = -1;
    std::vector<std::string> words;  // the current step's words, placeholders filled in
    std::int64_t recordId = 0;       // the run's record, 0 when none
    std::int64_t stepRecordId = 0;   // the current step's record, 0 when none

    ~Run()
    {
        if (outFd >= 0)
            close(outFd);
        if (logFd >= 0)
            close(logFd);
    }
};

struct Place {
    std::string ports;
    PlaceState state = PlaceState::Queued;
    UINT location = 0;
    BoardMode arrivalMode = BoardMode::MaskRom;
    std::string serial;
    unsigned long long arrival = 0;  // order of arrival
    bool present = true;
    Clock::time_point lastSeen;
    std::unique_ptr<Run> run;
};

class Station {
public:
    Station(const Options& options, const std::vector<Step>& steps, const CheckContext& context,
            const IdTables& tables)
        : m_opt(options), m_steps(steps), m_context(context), m_bus(tables)
    {
        m_humanFd = m_opt.json ? STDERR_FILENO : STDOUT_FILENO;
        m_tty = isatty(m_humanFd) == 1;
        bool serial = false;
        for (const Step& step : m_steps) {
            bool uses = false;
            has_placeholder(step, &uses);
            serial = serial || uses;
        }
        m_needsSerial = serial;
    }

    int run();

private:
    void scan();
    void startQueued();
    void startRun(Place& place);
    bool startStep(Place& place);
    void startChild(Place& place);
    void readOutput(Place& place);
    void reapChildren();
    void stepEnded(Place& place);
    void endRun(Place& place, Outcome outcome, int failedLine, int status, const std::string& reason);
    void beginStop();
    std::string checkPlace(const Place& place, const std::vector<BusBoard>& boards, bool& present,
                           BoardMode& mode, UINT& location);

    void logLine(Run& run, const std::string& text) { write_all(run.logFd, text + "\n"); }
    void human(const std::string& line);
    void redraw(bool force);
    std::string tag(const Place& place) const
    {
        return location_text(place.location) + " " + shown_serial(place.serial);
    }
    std::size_t runningCount() const;
    std::size_t width() const;

    // The record of every board (see records/Records.h); each does nothing without --db records.
    void recordRunStart(Place& place);
    void recordStepStart(Place& place);
    void recordStepEnd(Place& place, int status);
    void recordRunEnd(Place& place, RunReport& report);
    void showRecordMessages(bool last);

    const Options& m_opt;
    const std::vector<Step>& m_steps;
    const CheckContext& m_context;
    Bus m_bus;
    std::map<std::string, Place> m_places;  // by port path
    unsigned long long m_arrivals = 0;
    bool m_needsSerial = false;

    bool m_stopping = false;
    Clock::time_point m_killAt;
    bool m_killed = false;
    unsigned m_ended = 0;
    unsigned m_ok = 0;
    unsigned m_failed = 0;
    unsigned m_interrupted = 0;

    int m_humanFd = STDOUT_FILENO;
    bool m_tty = false;
    std::size_t m_drawn = 0;
    Clock::time_point m_lastDraw;
    bool m_dirty = false;
};

std::size_t Station::width() const
{
    winsize size {};
    if (ioctl(m_humanFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;  // a terminal that reports no width (a pseudo-terminal of script(1), a serial line)
}

std::size_t Station::runningCount() const
{
    std::size_t n = 0;
    for (const auto& [ports, place] : m_places)
        n += place.state == PlaceState::Running ? 1 : 0;
    return n;
}

void Station::human(const std::string& line)
{
    if (!m_tty) {
        write_all(m_humanFd, line + "\n");
        return;
    }
    std::string out;
    if (m_drawn > 0)
        out += "\x1b[" + std::to_string(m_drawn) + "F\x1b[J";
    m_drawn = 0;
    out += line + "\n";
    write_all(m_humanFd, out);
    redraw(true);
}

void Station::redraw(bool force)
{
    if (!m_tty)
        return;
    const auto now = Clock::now();
    if (!force && (!m_dirty || now - m_lastDraw < kRedrawInterval))
        return;
    std::vector<const Place*> active;
    for (const auto& [ports, place] : m_places)
        if (place.state == PlaceState::Running && place.run)
            active.push_back(&place);
    std::sort(active.begin(), active.end(), [](const Place* a, const Place* b) { return a->arrival < b->arrival; });
    std::string out;
    if (m_drawn > 0)
        out += "\x1b[" + std::to_string(m_drawn) + "F\x1b[J";
    const std::size_t columns = width();
    for (const Place* place : active) {
        const Run& run = *place->run;
        const std::string command = run.step < m_steps.size() ? join_words(m_steps[run.step].words) : "";
        out += status_line(location_text(place->location), place->serial, run.step + 1, m_steps.size(), command,
                           run.percent, columns) +
               "\n";
    }
    m_drawn = active.size();
    write_all(m_humanFd, out);
    m_lastDraw = now;
    m_dirty = false;
}

// Whether the step at a place may start: exactly one of the tool's boards at the place, no other
// board of the tool with the same location id (-s would find either), and no board whose serial
// is the location's text (-s would take it). Empty when it may.
std::string Station::checkPlace(const Place& place, const std::vector<BusBoard>& boards, bool& present,
                                BoardMode& mode, UINT& location)
{
    std::vector<const BusBoard*> here;
    for (const BusBoard& board : boards)
        if (board.ports == place.ports)
            here.push_back(&board);
    present = !here.empty();
    if (here.empty())
        return "no board at port " + place.ports;
    if (here.size() > 1)
        return std::to_string(here.size()) + " boards at port " + place.ports;
    mode = here[0]->mode;
    location = here[0]->location;
    const std::string text = location_text(location);
    for (const BusBoard& board : boards) {
        if (board.location == location && board.ports != place.ports)
            return "another board (port " + board.ports + ") has the same location id " + text;
    }
    for (const auto& entry : m_places) {
        const std::string& ports = entry.first;
        const auto& other = entry.second;
        const bool onBus = std::any_of(boards.begin(), boards.end(),
                                       [&ports](const BusBoard& b) { return b.ports == ports; });
        if (onBus && !other.serial.empty() && strcasecmp(other.serial.c_str(), text.c_str()) == 0)
            return "the board at port " + ports + " has the serial " + other.serial +
                   ", which -s " + text + " would pick";
    }
    return {};
}

void Station::scan()
{
    std::vector<BusBoard> boards;
    if (!m_bus.list(boards))
        return;
    const auto now = Clock::now();
    for (auto& [ports, place] : m_places) {
        place.present = false;
        for (const BusBoard& board : boards) {
            if (board.ports == ports) {
                place.present = true;
                place.lastSeen = now;
                place.location = board.location;
                break;
            }
        }
    }
    for (const BusBoard& board : boards) {
        if (m_places.count(board.ports) != 0)
            continue;
        Place& place = m_places[board.ports];
        place.ports = board.ports;
        place.location = board.location;
        place.arrivalMode = board.mode;
        place.lastSeen = now;
        place.arrival = ++m_arrivals;
        if (board.mode == BoardMode::MassStorage) {
            place.state = PlaceState::Done;
            human(tag(place) + " mass-storage board at port " + board.ports + ": not started");
            continue;
        }
        // The one open of a board by the station: its serial, before its first step.
        place.serial = m_bus.readSerial(board);
        if (board.mode == BoardMode::Loader && first_step_for_loader(m_steps) >= m_steps.size()) {
            place.state = PlaceState::Done;
            human(tag(place) + " arrived in loader mode and the recipe has no step after DB: not started");
            continue;
        }
        if (m_stopping) {
            place.state = PlaceState::Done;
            continue;
        }
        place.state = PlaceState::Queued;
    }
    Bus::release(boards);

    // A finished place is new again once it has been empty for the settle time; a waiting board
    // that leaves before its run starts is forgotten.
    for (auto it = m_places.begin(); it != m_places.end();) {
        Place& place = it->second;
        const bool forget = !place.present && ((place.state == PlaceState::Queued) ||
                                               (place.state == PlaceState::Done &&
                                                std::chrono::duration<double>(now - place.lastSeen).count() >=
                                                    m_opt.settle));
        it = forget ? m_places.erase(it) : std::next(it);
    }
}

void Station::startQueued()
{
    if (m_stopping)
        return;
    for (;;) {
        if (m_opt.jobs != 0 && runningCount() >= m_opt.jobs)
            return;
        Place* next = nullptr;
        for (auto& [ports, place] : m_places)
            if (place.state == PlaceState::Queued && (!next || place.arrival < next->arrival))
                next = &place;
        if (!next)
            return;
        startRun(*next);
    }
}

void Station::startRun(Place& place)
{
    place.state = PlaceState::Running;
    place.run = std::make_unique<Run>();
    Run& run = *place.run;
    run.start = Clock::now();

    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = m_opt.logDir + "/" + stamp + "-" + location_text(place.location) + "-" +
                             (place.serial.empty() ? std::string("noserial") : sanitize_serial(place.serial));
    for (int n = 1; run.logFd < 0 && n < 100; ++n) {
        run.logPath = base + (n > 1 ? "-" + std::to_string(n) : "") + ".log";
        run.logFd = open(run.logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (run.logFd < 0 && errno != EEXIST)
            break;
    }
    if (run.logFd < 0) {
        const std::string reason = "can't create the log file " + run.logPath + ": " + std::strerror(errno);
        run.logPath.clear();
        recordRunStart(place);
        endRun(place, Outcome::Failed, 0, -1, reason);
        return;
    }
    logLine(run, "zqstation: board at port " + place.ports + ", location " + location_text(place.location) +
                     ", serial " + shown_serial(place.serial) + ", " + mode_name(place.arrivalMode) + " mode");
    recordRunStart(place);

    if (place.arrivalMode == BoardMode::Loader) {
        run.firstStep = first_step_for_loader(m_steps);
        if (run.firstStep > 0)
            logLine(run, "zqstation: the board runs a loader already: the recipe's leading DB step" +
                             std::string(run.firstStep > 1 ? "s are" : " is") + " skipped");
    }
    run.step = run.firstStep;

    // Steps whose words name the board: a serial must exist, and the files they read must open.
    const std::string serial = sanitize_serial(place.serial);
    for (std::size_t i = run.firstStep; i < m_steps.size(); ++i) {
        bool usesSerial = false;
        if (!has_placeholder(m_steps[i], &usesSerial))
            continue;
        if (usesSerial && place.serial.empty()) {
            endRun(place, Outcome::Failed, m_steps[i].line, -1, "the board has no serial, which {serial} needs");
            return;
        }
        Step filled = m_steps[i];
        for (std::string& word : filled.words)
            word = expand_word(word, location_text(place.location), serial);
        const std::string reason = check_step_files(filled, m_context);
        if (!reason.empty()) {
            endRun(place, Outcome::Failed, m_steps[i].line, -1, reason);
            return;
        }
    }
    if (startStep(place))
        m_dirty = true;
}

// Starts the run's current step after the place check; ends the run when the check fails.
bool Station::startStep(Place& place)
{
    Run& run = *place.run;
    const Step& step = m_steps[run.step];
    std::vector<BusBoard> boards;
    bool present = false;
    BoardMode mode = BoardMode::MaskRom;
    UINT location = 0;
    std::string reason = m_bus.list(boards) ? checkPlace(place, boards, present, mode, location)
                                            : std::string("the USB bus cannot be listed");
    Bus::release(boards);
    if (!reason.empty()) {
        logLine(run, "zqstation: step " + std::to_string(run.step + 1) + " (line " + std::to_string(step.line) +
                         ") not started: " + reason);
        endRun(place, Outcome::Failed, step.line, -1, reason);
        return false;
    }
    place.location = location;
    run.words.clear();
    const std::string locationText = location_text(location);
    const std::string serial = sanitize_serial(place.serial);
    for (const std::string& word : step.words)
        run.words.push_back(expand_word(word, locationText, serial));
    startChild(place);
    return place.run && place.run->pid > 0;
}

void Station::startChild(Place& place)
{
    Run& run = *place.run;
    const Step& step = m_steps[run.step];
    std::vector<std::string> argv = {m_opt.tool, "-s", location_text(place.location)};
    argv.insert(argv.end(), run.words.begin(), run.words.end());
    const std::string stepText = "step " + std::to_string(run.step + 1) + "/" + std::to_string(m_steps.size());
    logLine(run, "zqstation: " + stepText + " (line " + std::to_string(step.line) + ")" +
                     (run.attempt > 1 ? ", attempt " + std::to_string(run.attempt) : std::string()) + ": " +
                     join_words(argv));

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        endRun(place, Outcome::Failed, step.line, -1, std::string("can't start the step: ") + std::strerror(errno));
        return;
    }
    std::vector<char*> cargv;
    for (std::string& arg : argv)
        cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the parent has threads (libusb's).
        setpgid(0, 0);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(cargv[0], cargv.data());
        static const char kFailed[] = "zqstation: can't run the tool\n";
        (void)!write(STDOUT_FILENO, kFailed, sizeof kFailed - 1);
        _exit(127);
    }
    const int forkErrno = errno;
    close(pipeFds[1]);
    if (devNull >= 0)
        close(devNull);
    if (pid < 0) {
        close(pipeFds[0]);
        endRun(place, Outcome::Failed, step.line, -1, std::string("can't start the step: ") + std::strerror(forkErrno));
        return;
    }
    // Both sides set the group, so a signal sent right after the fork reaches the child's group.
    setpgid(pid, pid);
    fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    run.pid = pid;
    run.outFd = pipeFds[0];
    recordStepStart(place);
    run.exited = false;
    run.pending.clear();
    run.percent = -1;
    run.stepStart = Clock::now();
    if (!m_tty)
        human(tag(place) + " " + stepText + " started: " + join_words(run.words));
    m_dirty = true;
}

void Station::readOutput(Place& place)
{
    Run& run = *place.run;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(run.outFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // End of the child's output: a last line without its newline is kept whole in the log.
            if (!run.pending.empty()) {
                logLine(run, run.pending);
                run.pending.clear();
            }
            close(run.outFd);
            run.outFd = -1;
            return;
        }
        write_all(run.logFd, std::string(buffer, static_cast<std::size_t>(n)));
        run.pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = run.pending.find('\n')) != std::string::npos) {
            const int percent = progress_percent(run.pending.substr(0, newline));
            if (percent >= 0 && percent != run.percent) {
                run.percent = percent;
                m_dirty = true;
            }
            run.pending.erase(0, newline + 1);
        }
    }
}

void Station::reapChildren()
{
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (auto& [ports, place] : m_places) {
            if (place.run && place.run->pid == pid) {
                place.run->exited = true;
                place.run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
    }
}

void Station::stepEnded(Place& place)
{
    Run& run = *place.run;
    const Step& step = m_steps[run.step];
    const int status = run.status;
    const std::string stepText = "step " + std::to_string(run.step + 1) + "/" + std::to_string(m_steps.size());
    const double seconds = seconds_since(run.stepStart);
    run.pid = -1;
    recordStepEnd(place, status);
    logLine(run, "zqstation: " + stepText + " ended with exit status " + std::to_string(status) + " after " +
                     seconds_text(seconds) + " s");
    if (!m_tty)
        human(tag(place) + " " + stepText + " " + (status == 0 ? "ok" : "failed") + ": " + join_words(run.words) +
              ", status " + std::to_string(status) + ", " + seconds_text(seconds) + " s");
    m_dirty = true;

    if (status == 0) {
        ++run.step;
        run.attempt = 1;
        if (run.step >= m_steps.size()) {
            endRun(place, Outcome::Ok, 0, -1, {});
            return;
        }
        if (m_stopping) {
            endRun(place, Outcome::Interrupted, m_steps[run.step].line, -1, "stopped before this step");
            return;
        }
        startStep(place);
        return;
    }
    if (m_stopping) {
        endRun(place, Outcome::Interrupted, step.line, status, {});
        return;
    }
    if (run.attempt <= m_opt.retries) {
        // Another attempt only while the board is still there (a DB only while it is still in
        // mask-ROM mode, as a board that took the loader is past that step).
        std::vector<BusBoard> boards;
        bool present = false;
        BoardMode mode = BoardMode::MaskRom;
        UINT location = 0;
        const std::string reason = m_bus.list(boards) ? checkPlace(place, boards, present, mode, location)
                                                      : std::string("the USB bus cannot be listed");
        Bus::release(boards);
        const bool again = reason.empty() && (step.command != "DB" || mode == BoardMode::MaskRom);
        if (again) {
            ++run.attempt;
            logLine(run, "zqstation: " + stepText + " failed; attempt " + std::to_string(run.attempt) + " of " +
                             std::to_string(m_opt.retries + 1));
            startStep(place);
            return;
        }
        logLine(run, "zqstation: no further attempt: " +
                         (reason.empty() ? std::string("the board is no longer in mask-ROM mode") : reason));
    }
    endRun(place, Outcome::Failed, step.line, status, {});
}

void Station::endRun(Place& place, Outcome outcome, int failedLine, int status, const std::string& reason)
{
    Run& run = *place.run;
    RunReport report;
    report.location = location_text(place.location);
    report.serial = place.serial;
    report.outcome = outcome;
    report.failedLine = failedLine;
    for (const Step& step : m_steps)
        if (step.line == failedLine)
            report.failedStep = join_words(step.words);
    report.status = status;
    report.reason = reason;
    report.seconds = seconds_since(run.start);
    report.log = run.logPath;
    recordRunEnd(place, report);
    const std::string line = result_line(report);
    if (run.logFd >= 0)
        logLine(run, "zqstation: result: " + line);
    place.run.reset();  // closes the log
    place.state = PlaceState::Done;
    // The settle time counts from the end of the run at the earliest.
    place.lastSeen = Clock::now();
    human(line);
    if (m_opt.json)
        write_all(STDOUT_FILENO, json_line(report) + "\n");
    ++m_ended;
    ++(outcome == Outcome::Ok ? m_ok : outcome == Outcome::Failed ? m_failed : m_interrupted);
    m_dirty = true;
    if (m_opt.count != 0 && m_ended >= m_opt.count)
        beginStop();
}

void Station::beginStop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_killAt = Clock::now() + kKillAfter;
    for (auto& [ports, place] : m_places) {
        if (place.state == PlaceState::Queued)
            place.state = PlaceState::Done;
        if (place.run && place.run->pid > 0)
            kill(-place.run->pid, SIGINT);
    }
}

int Station::run()
{
    if (!m_bus.ok()) {
        write_all(STDERR_FILENO, "zqstation: libusb cannot be initialised\n");
        return 1;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        write_all(STDERR_FILENO, std::string("zqstation: pipe: ") + std::strerror(errno) + "\n");
        return 1;
    }
    g_wakeFd = wake[1];
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);
    struct sigaction child {};
    child.sa_handler = on_child_signal;
    child.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Clock::time_point nextScan = Clock::now();
    for (;;) {
        if (g_stopSignal != 0)
            beginStop();
        auto now = Clock::now();
        if (!m_stopping && now >= nextScan) {
            scan();
            nextScan = now + kScanInterval;
        }
        startQueued();

        bool anyChild = false;
        for (auto& [ports, place] : m_places)
            anyChild = anyChild || (place.run && place.run->pid > 0);
        if (m_stopping && !anyChild)
            break;
        if (m_stopping && !m_killed && now >= m_killAt) {
            for (auto& [ports, place] : m_places)
                if (place.run && place.run->pid > 0)
                    kill(-place.run->pid, SIGKILL);
            m_killed = true;
        }

        std::vector<pollfd> fds = {{wake[0], POLLIN, 0}};
        std::vector<Place*> owners = {nullptr};
        for (auto& [ports, place] : m_places) {
            if (place.run && place.run->outFd >= 0) {
                fds.push_back({place.run->outFd, POLLIN, 0});
                owners.push_back(&place);
            }
        }
        int timeout = 100;
        if (m_stopping && !m_killed)
            timeout = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(m_killAt - now).count() + 1, 0, 100));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                readOutput(*owners[i]);
        reapChildren();
        // A step has ended once its child has exited and its output has been read to the end.
        for (auto& [ports, place] : m_places) {
            if (place.run && place.run->pid > 0 && place.run->exited) {
                if (place.run->outFd >= 0)
                    readOutput(place);
                if (place.run->outFd < 0)
                    stepEnded(place);
            }
        }
        showRecordMessages(false);
        redraw(false);
    }
    // Every run still open ends here (a run between steps when the stop came).
    for (auto& [ports, place] : m_places)
        if (place.run)
            endRun(place, Outcome::Interrupted,
                   place.run->step < m_steps.size() ? m_steps[place.run->step].line : 0, -1, "stopped");
    showRecordMessages(true);
    if (m_tty && m_drawn > 0) {
        write_all(m_humanFd, "\x1b[" + std::to_string(m_drawn) + "F\x1b[J");
        m_drawn = 0;
    }
    const std::string summary = "zqstation: " + std::to_string(m_ok) + " ok, " + std::to_string(m_failed) +
                                " failed, " + std::to_string(m_interrupted) + " interrupted";
    write_all(m_humanFd, summary + "\n");
    g_wakeFd = -1;
    close(wake[0]);
    close(wake[1]);
    return (m_failed == 0 && m_interrupted == 0) ? 0 : 1;
}

// ---- The record of every board ----

void Station::recordRunStart(Place& place)
{
    if (!m_opt.records)
        return;
    Run& run = *place.run;
    records::RunStart start;
    start.slot = place.ports;
    start.portPath = place.ports;
    start.location = location_text(place.location);
    if (!place.serial.empty())
        start.serial = place.serial;
    start.logPath = run.logPath;
    // The files the run's steps will read, placeholders filled in as the steps will have them.
    std::vector<std::string> inputs;
    const std::size_t first = place.arrivalMode == BoardMode::Loader ? first_step_for_loader(m_steps) : 0;
    for (std::size_t i = first; i < m_steps.size(); ++i)
        for (const std::string& file : step_input_files(m_steps[i], m_context)) {
            const std::string path = expand_word(file, location_text(place.location), sanitize_serial(place.serial));
            if (std::find(inputs.begin(), inputs.end(), path) == inputs.end())
                inputs.push_back(path);
        }
    run.recordId = m_opt.records->runStarted(start, inputs);
}

void Station::recordStepStart(Place& place)
{
    if (!m_opt.records)
        return;
    Run& run = *place.run;
    run.stepRecordId = m_opt.records->stepStarted(run.recordId, m_steps[run.step].line, join_words(run.words),
                                                  static_cast<int>(run.attempt));
}

void Station::recordStepEnd(Place& place, int status)
{
    if (!m_opt.records)
        return;
    m_opt.records->stepEnded(place.run->stepRecordId, status);
    place.run->stepRecordId = 0;
}

// Completes the run's record before its result line is printed; the line then carries its id.
void Station::recordRunEnd(Place& place, RunReport& report)
{
    if (!m_opt.records)
        return;
    Run& run = *place.run;
    records::RunEnd end;
    end.result = outcome_name(report.outcome);
    if (report.failedLine > 0)
        end.failedLine = report.failedLine;
    if (report.status >= 0)
        end.status = report.status;
    end.reason = report.reason;
    end.attempts = 1;
    m_opt.records->runEnded(run.recordId, end);
    report.id = run.recordId;
}

void Station::showRecordMessages(bool last)
{
    if (!m_opt.records)
        return;
    if (last)
        m_opt.records->finish();  // the queued hooks and the last delivery
    for (const std::string& message : m_opt.records->takeMessages())
        human("zqstation: " + message);
}

}  // namespace

int run_station(const Options& options, const std::vector<Step>& steps, const CheckContext& context,
                const IdTables& tables)
{
    Station station(options, steps, context, tables);
    return station.run();
}

bool prepare_log_dir(const std::string& path) { return make_directories(path); }

}  // namespace station
