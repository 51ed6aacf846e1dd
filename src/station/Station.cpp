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
#include <set>

#include "scan/Selector.h"
#include "station/Console.h"
#include "station/Report.h"
#include "station/page/State.h"
#include "station/records/Records.h"

extern char** environ;

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kScanInterval = std::chrono::milliseconds(100);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kKillAfter = std::chrono::seconds(30);
// Each step's child writes the tool's log lines to this descriptor, a pipe of the station's.
constexpr const char* kToolLogVariable = "ZQFLASHER_LOG_FD";
constexpr int kToolLogFd = 3;
// How those lines are marked in the board's log.
const std::string kToolLogMark = "zqflasher log: ";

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

enum class PlaceState {
    Queued,    // a board waits for a job slot
    Running,   // its run is going
    Done,      // its run has ended; the board there is that board until the slot has been empty for --settle
    SetAside,  // failed too often in a row: no run until another board comes or the slot stays empty
    Ignored,   // a board that is not run (mass storage, a loader board with nothing after DB)
};

struct Run {
    std::size_t step = 0;      // index of the current (or next) step
    std::size_t firstStep = 0;
    unsigned attempt = 1;      // attempt of the current step
    Clock::time_point start;
    std::chrono::system_clock::time_point startedAt;
    Clock::time_point stepStart;
    int logFd = -1;
    std::string logPath;
    pid_t pid = -1;           // the current step's child (and its process group), -1 when none
    int outFd = -1;           // the child's stdout and stderr
    int toolLogFd = -1;       // the child's log lines (ZQFLASHER_LOG_FD)
    bool exited = false;
    int status = 0;
    std::string pending;      // child output after its last newline
    std::string toolLogPending;
    int percent = -1;
    std::vector<std::string> words;  // the current step's words, placeholders filled in
    std::int64_t recordId = 0;       // the run's record, 0 when none
    std::int64_t stepRecordId = 0;   // the current step's record, 0 when none
    // A DB step's board may come back at the same ports on another bus (a board that changes
    // speed): followed there when no board was on that bus at those ports when the DB started.
    bool following = false;
    std::string followPorts;
    std::set<unsigned> occupiedBuses;

    ~Run()
    {
        for (int fd : {outFd, toolLogFd, logFd})
            if (fd >= 0)
                close(fd);
    }
};

struct Place {
    std::string name;                // the slot's name
    std::vector<std::string> paths;  // the port paths that are this slot
    std::string path;                // where its board is, or was last
    std::string ports;
    PlaceState state = PlaceState::Queued;
    UINT location = 0;
    BoardMode arrivalMode = BoardMode::MaskRom;
    std::string serial;
    unsigned address = 0;            // device number at the last scan
    unsigned long long arrival = 0;  // order of arrival
    bool present = true;
    Clock::time_point lastSeen;
    std::unique_ptr<Run> run;
    unsigned attempts = 1;           // runs in a row of this board here, the current or last one included
    bool lastFailed = false;
    std::string last;                // the last result, as the slot view shows it
    bool lastOk = false;
};

bool holds(const std::vector<std::string>& paths, const std::string& path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

class Station {
public:
    Station(const Options& options, const std::vector<Step>& steps, const CheckContext& context,
            const IdTables& tables)
        : m_opt(options), m_steps(steps), m_context(context), m_bus(tables)
    {
        m_humanFd = m_opt.json ? STDERR_FILENO : STDOUT_FILENO;
        m_tty = isatty(m_humanFd) == 1;
        m_slotView = m_tty && !m_opt.slots.empty();
        const char* noColor = std::getenv("NO_COLOR");
        const char* term = std::getenv("TERM");
        m_colour = m_tty && (!noColor || !*noColor) && term && *term && std::strcmp(term, "dumb") != 0;
        bool serial = false;
        for (const Step& step : m_steps) {
            bool uses = false;
            has_placeholder(step, &uses);
            serial = serial || uses;
        }
        m_needsSerial = serial;
        for (const Slot& slot : m_opt.slots)
            m_nameWidth = std::max(m_nameWidth, slot.name.size());
        m_begin = Clock::now();
    }

    int run();

private:
    // The bus and the places.
    void scan();
    const Slot* slotFor(const std::string& path) const;
    Place* placeFor(const std::string& path);
    Place* followerFor(const BusBoard& board);
    void arrived(Place& place, const BusBoard& board);
    void cameBack(Place& place, const BusBoard& board);
    void queue(Place& place, const BusBoard& board);
    std::string checkPlace(Place& place, const std::vector<BusBoard>& boards, BoardMode& mode);

    // A run's life: it starts, each step starts and ends, it ends.
    void startQueued();
    void runStarted(Place& place);
    bool startStep(Place& place);
    void startChild(Place& place);
    void useCachedImage(Run& run, const Step& step);
    void readOutput(Place& place);
    void readToolLog(Place& place);
    void reapChildren();
    void stepEnded(Place& place);
    void runEnded(Place& place, Outcome outcome, int failedLine, int status, const std::string& reason);
    void stopLine(int line);
    void beginStop();

    void logLine(Run& run, const std::string& text) { write_all(run.logFd, text + "\n"); }
    void human(const std::string& line);
    void redraw(bool force);
    void clearDrawn(std::string& out);
    std::string tag(const Place& place) const { return place.name + " " + shown_serial(place.serial); }
    std::size_t runningCount() const;
    std::size_t width() const;
    std::string stepWords(std::size_t step) const { return step < m_steps.size() ? join_words(m_steps[step].words) : ""; }

    // The record of every board (see records/Records.h); each does nothing without records.
    void recordRunStart(Place& place);
    void recordStepStart(Place& place);
    void recordStepEnd(Place& place, int status);
    void recordRunEnd(Place& place, RunReport& report);
    void showRecordMessages(bool last);

    // The live page (see page/State.h); each does nothing without --http.
    void publishPage(bool force);
    void pageRunEnded(const Place& place, const RunReport& report);
    page::Tile pageTile(const std::string& name, const Place* place) const;

    const Options& m_opt;
    const std::vector<Step>& m_steps;
    const CheckContext& m_context;
    Bus m_bus;
    std::map<std::string, Place> m_places;  // by slot name
    std::set<std::string> m_unlisted;       // port paths no slot lists with a board now (--only-slots)
    std::map<std::string, std::pair<std::string, bool>> m_lastBySlot;  // last result of an empty slot
    unsigned long long m_arrivals = 0;
    bool m_needsSerial = false;

    bool m_stopping = false;     // SIGINT, SIGTERM, --count: runs going are interrupted
    bool m_lineStopped = false;  // --stop-after: runs going end, no new one starts
    Clock::time_point m_killAt;
    bool m_killed = false;
    unsigned m_ended = 0;
    unsigned m_ok = 0;
    unsigned m_failed = 0;
    unsigned m_interrupted = 0;
    unsigned m_notStarted = 0;
    int m_failLine = 0;          // the recipe line of the last failures in a row, and how many
    unsigned m_failsInRow = 0;

    int m_humanFd = STDOUT_FILENO;
    bool m_tty = false;
    bool m_slotView = false;
    bool m_colour = false;
    std::size_t m_nameWidth = 0;
    Clock::time_point m_begin;
    std::size_t m_drawn = 0;
    Clock::time_point m_lastDraw;
    bool m_dirty = false;

    std::map<std::string, page::Result> m_pageLast;  // each slot's last result, for its tile
    std::deque<page::Result> m_pageResults;          // the last results, newest first
    Clock::time_point m_pagePublished;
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
    for (const auto& [name, place] : m_places)
        n += place.state == PlaceState::Running ? 1 : 0;
    return n;
}

void Station::clearDrawn(std::string& out)
{
    if (m_drawn > 0)
        out += "\x1b[" + std::to_string(m_drawn) + "F\x1b[J";
    m_drawn = 0;
}

void Station::human(const std::string& line)
{
    if (!m_tty) {
        write_all(m_humanFd, line + "\n");
        return;
    }
    std::string out;
    clearDrawn(out);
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
    const std::size_t columns = width();
    std::vector<std::string> rows;
    if (m_slotView) {
        // One row per slot of the file, in its order, then the unlisted ports that have a board.
        auto row = [&](const std::string& name, const Place* place) {
            SlotRow r;
            r.name = name;
            if (!place) {
                auto last = m_lastBySlot.find(name);
                if (last != m_lastBySlot.end()) {
                    r.last = last->second.first;
                    r.lastOk = last->second.second;
                }
                return slot_row(r, m_nameWidth, columns, m_colour);
            }
            r.serial = place->serial.empty() ? std::string() : place->serial;
            r.last = place->last;
            r.lastOk = place->lastOk;
            switch (place->state) {
            case PlaceState::Queued: r.state = RowState::Waiting; break;
            case PlaceState::Running:
                r.state = RowState::Running;
                r.step = place->run->step + 1;
                r.steps = m_steps.size();
                r.percent = place->run->percent;
                r.command = stepWords(place->run->step);
                break;
            case PlaceState::Done:
            case PlaceState::Ignored: r.state = place->present ? RowState::Done : RowState::Settling; break;
            case PlaceState::SetAside: r.state = RowState::SetAside; break;
            }
            return slot_row(r, m_nameWidth, columns, m_colour);
        };
        for (const Slot& slot : m_opt.slots) {
            auto it = m_places.find(slot.name);
            rows.push_back(row(slot.name, it == m_places.end() ? nullptr : &it->second));
        }
        for (const auto& [name, place] : m_places)
            if (!slotFor(place.path))
                rows.push_back(row(name, &place));
        const double hours = std::chrono::duration<double>(now - m_begin).count() / 3600.0;
        rows.push_back(totals_row(m_ok, m_failed, hours, columns, m_colour));
    } else {
        std::vector<const Place*> active;
        for (const auto& [name, place] : m_places)
            if (place.state == PlaceState::Running && place.run)
                active.push_back(&place);
        std::sort(active.begin(), active.end(),
                  [](const Place* a, const Place* b) { return a->arrival < b->arrival; });
        for (const Place* place : active) {
            const Run& run = *place->run;
            rows.push_back(status_line(place->name, place->serial, run.step + 1, m_steps.size(), stepWords(run.step),
                                       run.percent, columns));
        }
    }
    std::string out;
    clearDrawn(out);
    for (const std::string& row : rows)
        out += row + "\n";
    m_drawn = rows.size();
    write_all(m_humanFd, out);
    m_lastDraw = now;
    m_dirty = false;
}

const Slot* Station::slotFor(const std::string& path) const
{
    for (const Slot& slot : m_opt.slots)
        if (holds(slot.paths, path))
            return &slot;
    return nullptr;
}

Place* Station::placeFor(const std::string& path)
{
    for (auto& [name, place] : m_places)
        if (holds(place.paths, path))
            return &place;
    return nullptr;
}

// The run whose DB step's board this is: back at the ports it left, on a bus where no board was
// at those ports when the DB started, at a port no other slot names.
Place* Station::followerFor(const BusBoard& board)
{
    const Slot* slot = slotFor(board.path);
    for (auto& [name, place] : m_places) {
        if (!place.run || !place.run->following || place.run->followPorts != board.ports ||
            place.run->occupiedBuses.count(board.bus) != 0)
            continue;
        if (slot && slot->name != place.name)
            continue;
        if (placeFor(board.path) && placeFor(board.path) != &place)
            continue;
        return &place;
    }
    return nullptr;
}

void Station::scan()
{
    std::vector<BusBoard> boards;
    if (!m_bus.list(boards))
        return;
    const auto now = Clock::now();
    std::map<const Place*, int> seen;
    std::set<std::string> unlisted;
    for (const BusBoard& board : boards) {
        Place* place = placeFor(board.path);
        if (!place && (place = followerFor(board)) != nullptr)
            place->paths.push_back(board.path);
        if (!place) {
            const Slot* slot = slotFor(board.path);
            if (!slot && m_opt.onlySlots) {
                unlisted.insert(board.path);
                if (m_unlisted.count(board.path) == 0)
                    human(board.path + " " + mode_name(board.mode) +
                          " board at a port no slot lists: left alone (--only-slots)");
                continue;
            }
            if (m_stopping || m_lineStopped)
                continue;
            const std::string name = slot ? slot->name : board.path;
            Place& fresh = m_places[name];
            fresh.name = name;
            fresh.paths = slot ? slot->paths : std::vector<std::string> {board.path};
            fresh.path = board.path;
            fresh.ports = board.ports;
            fresh.location = board.location;
            fresh.address = board.address;
            fresh.lastSeen = now;
            seen[&fresh] = 1;
            arrived(fresh, board);
            m_dirty = true;
            continue;
        }
        if (++seen[place] > 1)
            continue;  // a second board in one slot: the check before a step refuses it
        const bool back = !place->present || place->address != board.address || place->path != board.path;
        if (place->run && place->path != board.path)
            logLine(*place->run, "zqstation: the board is now at port " + board.path);
        place->present = true;
        place->lastSeen = now;
        place->path = board.path;
        place->ports = board.ports;
        place->location = board.location;
        place->address = board.address;
        if (back && (place->state == PlaceState::Done || place->state == PlaceState::SetAside)) {
            cameBack(*place, board);
            m_dirty = true;
        }
    }
    m_unlisted = std::move(unlisted);
    for (auto& [name, place] : m_places) {
        if (seen.count(&place) == 0 && place.present) {
            place.present = false;
            m_dirty = true;
        }
    }
    Bus::release(boards);

    // A finished place is new again once it has been empty for the settle time; a waiting board
    // that leaves before its run starts is forgotten.
    for (auto it = m_places.begin(); it != m_places.end();) {
        Place& place = it->second;
        const bool settled = std::chrono::duration<double>(now - place.lastSeen).count() >= m_opt.settle;
        const bool forget = !place.present && (place.state == PlaceState::Queued ||
                                               (place.state != PlaceState::Running && settled));
        if (forget) {
            if (!place.last.empty())
                m_lastBySlot[place.name] = {place.last, place.lastOk};
            m_dirty = true;
        }
        it = forget ? m_places.erase(it) : std::next(it);
    }
}

// A board at a slot that had none.
void Station::arrived(Place& place, const BusBoard& board)
{
    place.attempts = 1;
    place.lastFailed = false;
    if (board.mode == BoardMode::MassStorage) {
        place.arrivalMode = board.mode;
        place.state = PlaceState::Ignored;
        place.last = "mass-storage board, not started";
        human(tag(place) + " mass-storage board at port " + board.path + ": not started");
        return;
    }
    // The one open of a board by the station: its serial, before its first step.
    place.serial = m_bus.readSerial(board);
    queue(place, board);
}

void Station::queue(Place& place, const BusBoard& board)
{
    place.arrivalMode = board.mode;
    place.arrival = ++m_arrivals;
    if (board.mode == BoardMode::Loader && first_step_for_loader(m_steps) >= m_steps.size()) {
        place.state = PlaceState::Ignored;
        place.last = shown_serial(place.serial) + " loader board, not started";
        human(tag(place) + " arrived in loader mode and the recipe has no step after DB: not started");
        return;
    }
    place.state = PlaceState::Queued;
}

// A board back at a slot whose run has ended, within the settle time: the same board (by its
// serial) is left as it is, unless its run failed; another board starts a run at once.
void Station::cameBack(Place& place, const BusBoard& board)
{
    if (board.mode == BoardMode::MassStorage)
        return;  // a board that came up as a disk after its run
    std::string serial = m_bus.readSerial(board);
    if (serial.empty()) {
        human(place.name + " board without a serial back within the settle time: taken as the same board (" +
              shown_serial(place.serial) + ")");
        serial = place.serial;
    }
    if (serial != place.serial) {
        place.serial = serial;
        place.attempts = 1;
        place.lastFailed = false;
        queue(place, board);
        return;
    }
    if (place.state == PlaceState::SetAside || !place.lastFailed)
        return;
    // A failed board that has left and come back runs again, --retries + 1 times in a row.
    if (place.attempts >= m_opt.retries + 2) {
        place.state = PlaceState::SetAside;
        human(tag(place) + " failed " + std::to_string(place.attempts) +
              " runs in a row here: set aside until another board comes or the slot stays empty for " +
              seconds_text(m_opt.settle) + " s");
        return;
    }
    ++place.attempts;
    queue(place, board);
}

// Whether the step at a place may start: exactly one of the tool's boards at its port (a board
// back at another port of its slot, or followed after a DB, moves the place there), and its port
// path names no other board by the tool's selector rule (a board whose serial is that port path).
// Empty when it may.
std::string Station::checkPlace(Place& place, const std::vector<BusBoard>& boards, BoardMode& mode)
{
    auto at = [&boards](const std::string& path) {
        std::vector<const BusBoard*> here;
        for (const BusBoard& board : boards)
            if (board.path == path)
                here.push_back(&board);
        return here;
    };
    std::vector<const BusBoard*> here = at(place.path);
    if (here.empty()) {
        std::vector<const BusBoard*> elsewhere;
        for (const BusBoard& board : boards) {
            if (board.path == place.path)
                continue;
            const bool ofSlot = holds(place.paths, board.path);
            const bool followed = !ofSlot && placeFor(board.path) == nullptr && followerFor(board) == &place;
            if (ofSlot || followed)
                elsewhere.push_back(&board);
        }
        if (elsewhere.size() == 1) {
            const BusBoard& board = *elsewhere[0];
            if (place.run)
                logLine(*place.run, "zqstation: the board is now at port " + board.path);
            place.path = board.path;
            place.ports = board.ports;
            place.address = board.address;
            if (!holds(place.paths, board.path))
                place.paths.push_back(board.path);
            here = at(place.path);
        }
    }
    if (here.empty())
        return "no board at port " + place.path;
    if (here.size() > 1)
        return std::to_string(here.size()) + " boards at port " + place.path;
    mode = here[0]->mode;
    place.location = here[0]->location;
    // The tool's own rule for -s PORTPATH, over every board with the serial the station read of it
    // (boards it never opens, at ports --only-slots leaves alone and in mass-storage mode, count
    // without one).
    std::vector<SelectCandidate> candidates;
    for (const BusBoard& board : boards) {
        const Place* known = placeFor(board.path);
        const bool same = known && known->present && known->path == board.path;
        candidates.push_back({board.location, board.path, same ? known->serial : std::string()});
    }
    return select_ambiguity(place.path, candidates);
}

void Station::startQueued()
{
    if (m_stopping || m_lineStopped)
        return;
    for (;;) {
        if (m_opt.jobs != 0 && runningCount() >= m_opt.jobs)
            return;
        Place* next = nullptr;
        for (auto& [name, place] : m_places)
            if (place.state == PlaceState::Queued && (!next || place.arrival < next->arrival))
                next = &place;
        if (!next)
            return;
        runStarted(*next);
    }
}

// A run starts: its log opens, and what can be known before its first step is checked.
void Station::runStarted(Place& place)
{
    place.state = PlaceState::Running;
    place.run = std::make_unique<Run>();
    Run& run = *place.run;
    run.start = Clock::now();
    run.startedAt = std::chrono::system_clock::now();

    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = m_opt.logDir + "/" + stamp + "-" + place.name + "-" +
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
        runEnded(place, Outcome::Failed, 0, -1, reason);
        return;
    }
    logLine(run, "zqstation: slot " + place.name + ", board at port " + place.path + ", location " +
                     location_text(place.location) + ", serial " + shown_serial(place.serial) + ", " +
                     mode_name(place.arrivalMode) + " mode" +
                     (place.attempts > 1 ? ", run " + std::to_string(place.attempts) + " in a row of this board here"
                                         : std::string()));
    recordRunStart(place);

    if (place.arrivalMode == BoardMode::Loader) {
        run.firstStep = first_step_for_loader(m_steps);
        if (run.firstStep > 0)
            logLine(run, "zqstation: the board runs a loader already: the recipe's leading DB step" +
                             std::string(run.firstStep > 1 ? "s are" : " is") + " skipped");
    }
    run.step = run.firstStep;

    // Two boards with one serial would write the same {serial} files: the later one is refused.
    if (m_needsSerial && !place.serial.empty()) {
        const std::string mine = sanitize_serial(place.serial);
        for (const auto& [name, other] : m_places) {
            const bool there = other.state == PlaceState::Running || other.present;
            if (&other == &place || !there || other.serial.empty() || other.state == PlaceState::Ignored ||
                (other.state == PlaceState::Queued && other.arrival > place.arrival))
                continue;
            if (sanitize_serial(other.serial) == mine) {
                const std::string reason = "serial " + place.serial + " is also on slot " + other.name;
                logLine(run, "zqstation: not started: " + reason);
                runEnded(place, Outcome::Failed, 0, -1, reason);
                return;
            }
        }
    }

    // Steps whose words name the board: a serial must exist, and the files they read must open.
    const std::string serial = sanitize_serial(place.serial);
    for (std::size_t i = run.firstStep; i < m_steps.size(); ++i) {
        bool usesSerial = false;
        if (!has_placeholder(m_steps[i], &usesSerial))
            continue;
        if (usesSerial && place.serial.empty()) {
            runEnded(place, Outcome::Failed, m_steps[i].line, -1, "the board has no serial, which {serial} needs");
            return;
        }
        Step filled = m_steps[i];
        for (std::string& word : filled.words)
            word = expand_word(word, location_text(place.location), serial);
        const std::string reason = check_step_files(filled, m_context);
        if (!reason.empty()) {
            runEnded(place, Outcome::Failed, m_steps[i].line, -1, reason);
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
    BoardMode mode = BoardMode::MaskRom;
    std::string reason =
        m_bus.list(boards) ? checkPlace(place, boards, mode) : std::string("the USB bus cannot be listed");
    run.following = false;
    if (reason.empty() && step.command == "DB") {
        run.following = true;
        run.followPorts = place.ports;
        run.occupiedBuses.clear();
        for (const BusBoard& board : boards)
            if (board.ports == place.ports)
                run.occupiedBuses.insert(board.bus);
    }
    Bus::release(boards);
    if (!reason.empty()) {
        logLine(run, "zqstation: step " + std::to_string(run.step + 1) + " (line " + std::to_string(step.line) +
                         ") not started: " + reason);
        runEnded(place, Outcome::Failed, step.line, -1, reason);
        return false;
    }
    run.words.clear();
    const std::string locationText = location_text(place.location);
    const std::string serial = sanitize_serial(place.serial);
    for (const std::string& word : step.words)
        run.words.push_back(expand_word(word, locationText, serial));
    useCachedImage(run, step);
    startChild(place);
    return place.run && place.run->pid > 0;
}

// A WI or VI step whose image the station expanded: the child reads the cached raw image and map
// (a raw image with a map, so unmapped blocks are left as the board holds them).
void Station::useCachedImage(Run& run, const Step& step)
{
    const auto cached = m_opt.cachedImages.find(step.line);
    if (cached == m_opt.cachedImages.end())
        return;
    const CachedImage& files = cached->second;
    run.words.resize(4);
    run.words[2] = files.image;
    run.words[3] = files.map;
    logLine(run, "zqstation: image " + files.userImage +
                     (files.userMap.empty() ? std::string(" (no map)") : " with map " + files.userMap) +
                     " is read from the cache: " + files.image + (files.map == "-" ? "" : " with map " + files.map));
}

void Station::startChild(Place& place)
{
    Run& run = *place.run;
    const Step& step = m_steps[run.step];
    // The child picks its board by port path: boards behind deep hubs can share a location id.
    std::vector<std::string> argv = {m_opt.tool, "-s", place.path};
    argv.insert(argv.end(), run.words.begin(), run.words.end());
    const std::string stepText = "step " + std::to_string(run.step + 1) + "/" + std::to_string(m_steps.size());
    logLine(run, "zqstation: " + stepText + " (line " + std::to_string(step.line) + ")" +
                     (run.attempt > 1 ? ", attempt " + std::to_string(run.attempt) : std::string()) + ": " +
                     join_words(argv));

    int pipeFds[2];
    int logFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        runEnded(place, Outcome::Failed, step.line, -1, std::string("can't start the step: ") + std::strerror(errno));
        return;
    }
    if (pipe2(logFds, O_CLOEXEC) != 0) {
        const int err = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        runEnded(place, Outcome::Failed, step.line, -1, std::string("can't start the step: ") + std::strerror(err));
        return;
    }
    std::vector<char*> cargv;
    for (std::string& arg : argv)
        cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    // The tool writes its log lines to this descriptor instead of its day file.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, kToolLogVariable, std::strlen(kToolLogVariable)) != 0 ||
            (*e)[std::strlen(kToolLogVariable)] != '=')
            env.emplace_back(*e);
    env.push_back(std::string(kToolLogVariable) + "=" + std::to_string(kToolLogFd));
    std::vector<char*> cenv;
    for (std::string& entry : env)
        cenv.push_back(entry.data());
    cenv.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the parent has threads (libusb's).
        setpgid(0, 0);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        if (logFds[1] == kToolLogFd)
            fcntl(kToolLogFd, F_SETFD, 0);
        else
            dup2(logFds[1], kToolLogFd);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        static const char kFailed[] = "zqstation: can't run the tool\n";
        (void)!write(STDOUT_FILENO, kFailed, sizeof kFailed - 1);
        _exit(127);
    }
    const int forkErrno = errno;
    close(pipeFds[1]);
    close(logFds[1]);
    if (devNull >= 0)
        close(devNull);
    if (pid < 0) {
        close(pipeFds[0]);
        close(logFds[0]);
        runEnded(place, Outcome::Failed, step.line, -1, std::string("can't start the step: ") + std::strerror(forkErrno));
        return;
    }
    // Both sides set the group, so a signal sent right after the fork reaches the child's group.
    setpgid(pid, pid);
    for (int fd : {pipeFds[0], logFds[0]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    run.pid = pid;
    run.outFd = pipeFds[0];
    recordStepStart(place);
    run.toolLogFd = logFds[0];
    run.exited = false;
    run.pending.clear();
    run.toolLogPending.clear();
    run.percent = -1;
    run.stepStart = Clock::now();
    if (!m_tty)
        human(tag(place) + " " + stepText + " started: " + join_words(run.words));
    m_dirty = true;
}

// Reads what a child's non-blocking pipe holds: each chunk goes to onChunk, each whole line
// (without its newline) to onLine. At the pipe's end a last line without its newline goes to
// onLast, and the pipe is closed.
template <class OnChunk, class OnLine, class OnLast>
static void drain_pipe(int& fd, std::string& pending, OnChunk onChunk, OnLine onLine, OnLast onLast)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            if (!pending.empty())
                onLast(pending);
            pending.clear();
            close(fd);
            fd = -1;
            return;
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        onChunk(chunk);
        pending.append(chunk);
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            onLine(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
}

// The child's console output: copied to the board's log as it comes, its progress lines read for
// the slot's percentage; a last line without its newline is ended in the log.
void Station::readOutput(Place& place)
{
    Run& run = *place.run;
    drain_pipe(
        run.outFd, run.pending, [&](std::string_view chunk) { write_all(run.logFd, std::string(chunk)); },
        [&](const std::string& line) {
            const int percent = progress_percent(line);
            if (percent >= 0 && percent != run.percent) {
                run.percent = percent;
                m_dirty = true;
            }
        },
        [&](const std::string&) { write_all(run.logFd, "\n"); });
}

// The tool's own log lines of this step, each marked in the board's log.
void Station::readToolLog(Place& place)
{
    Run& run = *place.run;
    drain_pipe(
        run.toolLogFd, run.toolLogPending, [](std::string_view) {},
        [&](std::string line) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            logLine(run, kToolLogMark + line);
        },
        [&](const std::string& last) { logLine(run, kToolLogMark + last); });
}

void Station::reapChildren()
{
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (auto& [name, place] : m_places) {
            if (place.run && place.run->pid == pid) {
                place.run->exited = true;
                place.run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
    }
}

// A step's child has exited and its output is read: the run goes on, tries again or ends.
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
            runEnded(place, Outcome::Ok, 0, -1, {});
            return;
        }
        if (m_stopping) {
            runEnded(place, Outcome::Interrupted, m_steps[run.step].line, -1, "stopped before this step");
            return;
        }
        startStep(place);
        return;
    }
    if (m_stopping) {
        runEnded(place, Outcome::Interrupted, step.line, status, {});
        return;
    }
    if (run.attempt <= m_opt.retries) {
        // Another attempt only while the board is still there (a DB only while it is still in
        // mask-ROM mode, as a board that took the loader is past that step).
        std::vector<BusBoard> boards;
        BoardMode mode = BoardMode::MaskRom;
        const std::string reason =
            m_bus.list(boards) ? checkPlace(place, boards, mode) : std::string("the USB bus cannot be listed");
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
    runEnded(place, Outcome::Failed, step.line, status, {});
}

// A run ends (or a waiting board is given up): its result is reported, and the place is done.
void Station::runEnded(Place& place, Outcome outcome, int failedLine, int status, const std::string& reason)
{
    RunReport report;
    report.slot = place.name;
    report.location = location_text(place.location);
    report.serial = place.serial;
    report.outcome = outcome;
    report.failedLine = failedLine;
    for (const Step& step : m_steps)
        if (step.line == failedLine)
            report.failedStep = join_words(step.words);
    report.status = status;
    report.reason = reason;
    report.attempts = place.attempts;
    report.endedAt = std::chrono::system_clock::now();
    if (place.run) {
        report.seconds = seconds_since(place.run->start);
        report.startedAt = place.run->startedAt;
        report.log = place.run->logPath;
    }
    recordRunEnd(place, report);
    pageRunEnded(place, report);
    const std::string line = result_line(report);
    if (place.run && place.run->logFd >= 0)
        logLine(*place.run, "zqstation: result: " + line);
    place.run.reset();  // closes the log
    place.state = PlaceState::Done;
    place.lastFailed = outcome == Outcome::Failed;
    place.lastOk = outcome == Outcome::Ok;
    place.last = shown_serial(place.serial) + " " +
                 (outcome == Outcome::NotStarted ? "not started" : outcome_name(outcome)) +
                 (failedLine > 0 ? " at line " + std::to_string(failedLine) : std::string()) +
                 (outcome == Outcome::NotStarted ? std::string() : ", " + seconds_text(report.seconds) + " s");
    // The settle time counts from the end of the run at the earliest.
    place.lastSeen = Clock::now();
    ++m_ended;
    switch (outcome) {
    case Outcome::Ok: ++m_ok; break;
    case Outcome::Failed: ++m_failed; break;
    case Outcome::Interrupted: ++m_interrupted; break;
    case Outcome::NotStarted: ++m_notStarted; break;
    }
    human(line);  // redraws the totals too
    if (m_opt.json)
        write_all(STDOUT_FILENO, json_line(report) + "\n");
    m_dirty = true;

    // Failures in a row at one recipe line: the line stops after --stop-after of them.
    if (outcome == Outcome::Ok) {
        m_failsInRow = 0;
    } else if (outcome == Outcome::Failed && failedLine > 0) {
        m_failsInRow = failedLine == m_failLine ? m_failsInRow + 1 : 1;
        m_failLine = failedLine;
        if (m_opt.stopAfter != 0 && m_failsInRow >= m_opt.stopAfter)
            stopLine(failedLine);
    }
    if (m_opt.count != 0 && m_ended >= m_opt.count)
        beginStop();
}

// --stop-after: no run starts any more; the runs going end as they would, waiting boards are
// reported not started.
void Station::stopLine(int line)
{
    if (m_lineStopped || m_stopping)
        return;
    m_lineStopped = true;
    human("zqstation: " + std::to_string(m_failsInRow) + " boards in a row failed at line " + std::to_string(line) +
          " (" + stepWords(static_cast<std::size_t>(std::find_if(m_steps.begin(), m_steps.end(),
                                                                   [line](const Step& s) { return s.line == line; }) -
                                                      m_steps.begin())) +
          "): the line stops (--stop-after " + std::to_string(m_opt.stopAfter) + ")");
    for (auto& [name, place] : m_places)
        if (place.state == PlaceState::Queued)
            runEnded(place, Outcome::NotStarted, 0, -1, "the line stopped before its run");
}

void Station::beginStop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_killAt = Clock::now() + kKillAfter;
    for (auto& [name, place] : m_places) {
        if (place.state == PlaceState::Queued)
            runEnded(place, Outcome::NotStarted, 0, -1, "the station stopped before its run");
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
        for (auto& [name, place] : m_places)
            anyChild = anyChild || (place.run && place.run->pid > 0);
        if ((m_stopping || m_lineStopped) && !anyChild)
            break;
        if (m_stopping && !m_killed && now >= m_killAt) {
            for (auto& [name, place] : m_places)
                if (place.run && place.run->pid > 0)
                    kill(-place.run->pid, SIGKILL);
            m_killed = true;
        }

        std::vector<pollfd> fds = {{wake[0], POLLIN, 0}};
        std::vector<std::pair<Place*, bool>> owners = {{nullptr, false}};  // the place, and whether its tool log
        for (auto& [name, place] : m_places) {
            if (place.run && place.run->outFd >= 0) {
                fds.push_back({place.run->outFd, POLLIN, 0});
                owners.push_back({&place, false});
            }
            if (place.run && place.run->toolLogFd >= 0) {
                fds.push_back({place.run->toolLogFd, POLLIN, 0});
                owners.push_back({&place, true});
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
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (owners[i].second)
                readToolLog(*owners[i].first);
            else
                readOutput(*owners[i].first);
        }
        reapChildren();
        // A step has ended once its child has exited and both its pipes have been read to the end.
        for (auto& [name, place] : m_places) {
            if (place.run && place.run->pid > 0 && place.run->exited) {
                if (place.run->outFd >= 0)
                    readOutput(place);
                if (place.run->toolLogFd >= 0)
                    readToolLog(place);
                if (place.run->outFd < 0 && place.run->toolLogFd < 0)
                    stepEnded(place);
            }
        }
        showRecordMessages(false);
        publishPage(false);
        redraw(m_slotView && Clock::now() - m_lastDraw >= std::chrono::seconds(1));
    }
    // Every run still open ends here (a run between steps when the stop came).
    for (auto& [name, place] : m_places)
        if (place.run)
            runEnded(place, Outcome::Interrupted,
                     place.run->step < m_steps.size() ? m_steps[place.run->step].line : 0, -1, "stopped");
    showRecordMessages(true);
    publishPage(true);
    if (m_slotView)
        redraw(true);  // the slots as they end stay on the screen
    else if (m_tty && m_drawn > 0) {
        std::string out;
        clearDrawn(out);
        write_all(m_humanFd, out);
    }
    m_drawn = 0;
    const std::string summary = "zqstation: " + std::to_string(m_ok) + " ok, " + std::to_string(m_failed) +
                                " failed, " + std::to_string(m_interrupted) + " interrupted, " +
                                std::to_string(m_notStarted) + " not started";
    write_all(m_humanFd, summary + "\n");
    g_wakeFd = -1;
    close(wake[0]);
    close(wake[1]);
    if (m_lineStopped)
        return kLineStopped;
    return (m_failed == 0 && m_interrupted == 0 && m_notStarted == 0) ? 0 : 1;
}

// ---- The record of every board ----

void Station::recordRunStart(Place& place)
{
    if (!m_opt.records)
        return;
    records::RunStart start;
    start.slot = place.name;
    start.portPath = place.path;
    start.location = location_text(place.location);
    if (!place.serial.empty())
        start.serial = place.serial;
    Run& run = *place.run;
    start.logPath = run.logPath;
    start.startedAt = utc_text(run.startedAt);
    // The files each step reads, placeholders filled in as the step will have them: recorded when
    // the step starts.
    for (const Step& step : m_steps)
        for (const std::string& file : step_input_files(step, m_context))
            start.inputs[step.line].push_back(
                expand_word(file, location_text(place.location), sanitize_serial(place.serial)));
    run.recordId = m_opt.records->runStarted(start);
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

// Completes the run's record before its result line is printed; the line then carries its id. A
// board given up before its run started (not_started) gets its row here.
void Station::recordRunEnd(Place& place, RunReport& report)
{
    if (!m_opt.records)
        return;
    std::int64_t id = place.run ? place.run->recordId : 0;
    if (!place.run) {
        records::RunStart start;  // never started: no started_at
        start.slot = place.name;
        start.portPath = place.path;
        start.location = location_text(place.location);
        if (!place.serial.empty())
            start.serial = place.serial;
        id = m_opt.records->runStarted(start);
    }
    records::RunEnd end;
    end.endedAt = utc_text(report.endedAt);
    end.result = outcome_name(report.outcome);
    if (report.failedLine > 0)
        end.failedLine = report.failedLine;
    if (report.status >= 0)
        end.status = report.status;
    end.reason = report.reason;
    end.attempts = static_cast<int>(report.attempts);
    const records::RecordIds ids = m_opt.records->runEnded(id, end);
    report.id = ids.id;
    report.uid = ids.uid;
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


// ---- The live page ----

constexpr auto kPageInterval = std::chrono::milliseconds(100);
constexpr std::size_t kPageResults = 20;

// A slot's tile: what the slot view shows, with a finished run's line, reason and log.
page::Tile Station::pageTile(const std::string& name, const Place* place) const
{
    page::Tile tile;
    tile.slot = name;
    const auto last = m_pageLast.find(name);
    const page::Result* result = last == m_pageLast.end() ? nullptr : &last->second;
    if (result) {
        tile.last = result->result;
        tile.failedLine = result->failedLine;
        tile.reason = result->reason;
        tile.elapsed = result->seconds;
        tile.log = result->log;
        tile.serial = result->serial;
    }
    if (!place) {
        tile.state = "empty";
        tile.serial.clear();
        return tile;
    }
    tile.serial = place->serial;
    switch (place->state) {
    case PlaceState::Queued:
        tile.state = "waiting";
        tile.failedLine = 0;
        tile.reason.clear();
        tile.elapsed = 0;
        break;
    case PlaceState::Running:
        tile.state = "running";
        tile.step = place->run->step + 1;
        tile.steps = m_steps.size();
        tile.percent = place->run->percent;
        tile.words = stepWords(place->run->step);
        tile.elapsed = seconds_since(place->run->start);
        tile.log = page::base_name(place->run->logPath);
        tile.failedLine = 0;
        tile.reason.clear();
        break;
    case PlaceState::Done:
        tile.state = !place->present ? "settling" : result ? result->result : "ok";
        break;
    case PlaceState::Ignored:
        tile.state = place->present ? "not_run" : "settling";
        tile.reason = place->last;
        break;
    case PlaceState::SetAside:
        tile.state = "set_aside";
        tile.reason = "failed " + std::to_string(place->attempts) + " runs in a row here" +
                      (result && !result->reason.empty() ? ": " + result->reason : std::string());
        break;
    }
    return tile;
}

// Publishes a copy of the state at most every 100 ms (the page's server only reads copies).
void Station::publishPage(bool force)
{
    if (!m_opt.page)
        return;
    const auto now = Clock::now();
    if (!force && now - m_pagePublished < kPageInterval)
        return;
    m_pagePublished = now;
    page::Snapshot snapshot;
    std::set<std::string> shown;
    auto add = [&](const std::string& name) {
        if (!shown.insert(name).second)
            return;
        const auto it = m_places.find(name);
        snapshot.tiles.push_back(pageTile(name, it == m_places.end() ? nullptr : &it->second));
    };
    // The slots of the file in its order (empty ones too), then every other place seen.
    for (const Slot& slot : m_opt.slots)
        add(slot.name);
    std::set<std::string> others;
    for (const auto& [name, place] : m_places)
        others.insert(name);
    for (const auto& [name, result] : m_pageLast)
        others.insert(name);
    for (const std::string& name : others)
        add(name);
    snapshot.ok = m_ok;
    snapshot.failed = m_failed;
    snapshot.interrupted = m_interrupted;
    snapshot.hours = std::chrono::duration<double>(now - m_begin).count() / 3600.0;
    if (m_lineStopped)
        snapshot.stopped = std::to_string(m_failsInRow) + " boards in a row failed at line " +
                           std::to_string(m_failLine) + " (--stop-after " + std::to_string(m_opt.stopAfter) + ")";
    snapshot.results.assign(m_pageResults.begin(), m_pageResults.end());
    m_opt.page->publish(std::move(snapshot));
}

void Station::pageRunEnded(const Place& place, const RunReport& report)
{
    if (!m_opt.page)
        return;
    page::Result result;
    result.id = report.id;
    result.slot = place.name;
    result.serial = place.serial;
    result.result = outcome_name(report.outcome);
    result.failedLine = report.failedLine;
    result.reason = report.reason;
    if (result.reason.empty() && report.status >= 0)
        result.reason = report.failedStep + ": exit status " + std::to_string(report.status);
    result.seconds = report.seconds;
    if (report.startedAt != std::chrono::system_clock::time_point {})
        result.startedAt = utc_text(report.startedAt);
    result.endedAt = utc_text(report.endedAt);
    result.log = page::base_name(report.log);
    m_opt.page->addLog(report.log);
    m_pageLast[place.name] = result;
    m_pageResults.push_front(std::move(result));
    if (m_pageResults.size() > kPageResults)
        m_pageResults.pop_back();
    m_pagePublished = {};  // the next turn of the loop publishes the slot as it is after the run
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
