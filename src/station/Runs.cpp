/*
 * Takes each waiting board through the recipe, one child process per step, and reports how it
 * ended. startQueued picks a place and runStarted opens its log and checks it; startStep and
 * startChild then launch the step, and stepEnded, called when the child exits, moves on, tries
 * again or finishes. Every run, and every waiting board given up, ends in runEnded, which frees
 * place.run, so a Run reference must not be used after a call that can reach it. The flags
 * m_stopping, m_draining and m_lineStopped decide whether further runs start.
 */
#include "station/Runs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "station/records/Hash.h"
#include "station/records/Records.h"

namespace station {

namespace {

// How the tool's own log lines are marked in the board's log.
const std::string kToolLogMark = "zqflasher log: ";

std::string changed_text(const std::string& name)
{
    return name + " changed since the station started: restart or reload the station to use it";
}

}  // namespace

Runs::Runs(const Options& options, const std::vector<Step>& steps, const CheckContext& context, Places& places,
           RunHooks& hooks, bool stepLines)
    : m_opt(options),
      m_steps(steps),
      m_context(context),
      m_places(places),
      m_hooks(hooks),
      m_records(options.records, steps, context, options.cachedImages),
      m_stepLines(stepLines)
{
}

int Runs::exitStatus() const
{
    // A stopped line has its own exit status, which takes precedence over the 1 for failed,
    // interrupted or unstarted boards.
    if (m_lineStopped)
        return kLineStopped;
    return (m_tally.failed == 0 && m_tally.interrupted == 0 && m_tally.notStarted == 0) ? 0 : 1;
}

Run* Runs::runOf(const std::string& owner)
{
    auto it = m_places.all().find(owner);
    // Null once the run has ended, so the callers below drop output that arrives after that.
    return it == m_places.all().end() ? nullptr : it->second.run.get();
}

void Runs::boardsAtStart()
{
    if (!m_opt.records)
        return;
    if (m_opt.records->previousStartUnclean() && !m_opt.rerunDone)
        m_hooks.say("zqstation: the station's previous start did not end cleanly: a board still here whose latest "
                    "run here was ok, with this recipe and these inputs, is not run again (--rerun-done runs it)",
                    Priority::Notice);
    for (auto& [name, place] : m_places.all()) {
        if (place.state != PlaceState::Queued)
            continue;
        const AtStart verdict = m_records.atStart(place, m_opt.rerunDone);
        if (!verdict.done) {
            // The reason is kept with the arrival it belongs to, so that runStarted can tell this
            // board from a later one in the same slot.
            m_whyRun[name] = {place.arrival, verdict.why};
            continue;
        }
        // The board goes straight to Done without runEnded, so it counts neither towards --count
        // nor in the exit status.
        place.state = PlaceState::Done;
        place.lastOk = true;
        place.lastFailed = false;
        place.last = shown_serial(place.serial) + " ok: pull the board";
        place.lastSeen = m_hooks.now();
        m_hooks.say(tag(place) + " ok: pull the board (record " + std::to_string(verdict.record) +
                        ", before the restart)",
                    Priority::Notice);
        m_hooks.changed();
    }
}

void Runs::checkInputs()
{
    if (!m_opt.records)
        return;
    for (const records::Records::ChangedInput& input : m_opt.records->changedInputs()) {
        // insert reports whether the path is new, so each changed file is announced once however
        // often this is called. The joined text then makes startQueued refuse every board until
        // reloaded() clears it.
        if (!m_changedInputs.insert(input.path).second)
            continue;
        m_hooks.say("zqstation: " + changed_text(input.name), Priority::Warning);
        m_inputsChanged += (m_inputsChanged.empty() ? "" : "; ") + changed_text(input.name);
        m_hooks.changed();
    }
}

// A step that reads a file the station took at its start, which has changed since: the file's
// message, empty when none (a cached image's step reads the cache, not the file).
std::string Runs::changedInputOf(const Place& place, const Step& step)
{
    if ((place.run ? place.run->cachedImages : m_opt.cachedImages).count(step.line) != 0)
        return {};
    checkInputs();
    if (m_changedInputs.empty())
        return {};
    for (const std::string& file : step_input_files(step, m_context)) {
        const std::string filled = expand_word(file, location_text(place.location), sanitize_serial(place.serial));
        // The path is made absolute to match the form kept in m_changedInputs, while the message
        // shows the name as the step would use it.
        if (m_changedInputs.count(records::absolute_path(filled)) != 0)
            return changed_text(filled);
    }
    return {};
}

void Runs::startQueued()
{
    if (m_draining && !m_stopping) {
        // A board back in its slot while the runs drain waits for no run.
        for (auto& [name, place] : m_places.all())
            if (place.state == PlaceState::Queued)
                runEnded(place, Outcome::NotStarted, 0, -1, "the station stopped before its run");
    }
    if (m_stopping || m_lineStopped || m_draining)
        return;
    for (;;) {
        // A limit of 0 means any number of boards at once. The loop moves on because both branches
        // below take the board out of Queued: it is either ended or running, and a run that fails
        // its checks frees its place again for the next board.
        if (m_opt.jobs != 0 && m_places.running() >= m_opt.jobs)
            return;
        Place* next = m_places.nextQueued();
        if (!next)
            return;
        // The files the records name are the files the board gets: none that changed since the start.
        checkInputs();
        if (!m_inputsChanged.empty()) {
            runEnded(*next, Outcome::NotStarted, 0, -1, m_inputsChanged);
            continue;
        }
        runStarted(*next);
    }
}

// A run starts: its log opens, and what can be known before its first step is checked.
void Runs::runStarted(Place& place)
{
    place.state = PlaceState::Running;
    place.run = std::make_unique<Run>();
    Run& run = *place.run;
    // Durations are measured on the steady clock, which a change of the system time does not
    // disturb; the system clock gives the start time that the records and the JSON line show.
    run.start = m_hooks.now();
    run.startedAt = std::chrono::system_clock::now();
    run.steps = m_steps;
    run.cachedImages = m_opt.cachedImages;
    run.retries = m_opt.retries;

    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = m_opt.logDir + "/" + stamp + "-" + place.name + "-" +
                             (place.serial.empty() ? std::string("noserial") : sanitize_serial(place.serial));
    // O_EXCL refuses a name that exists, so two runs of one board within a second get separate
    // logs: the second is tried with "-2" before ".log", and so on up to "-99". An error other
    // than an existing file ends the search, since another name would not help.
    for (int n = 1; run.logFd < 0 && n < 100; ++n) {
        run.logPath = base + (n > 1 ? "-" + std::to_string(n) : "") + ".log";
        run.logFd = open(run.logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (run.logFd < 0 && errno != EEXIST)
            break;
    }
    if (run.logFd < 0) {
        const std::string reason = "can't create the log file " + run.logPath + ": " + std::strerror(errno);
        // The path is cleared before the record is made, so that neither the record nor the result
        // names a log that was never opened. The record still gets its start, as the run counts as
        // started and failed.
        run.logPath.clear();
        m_records.runStarted(place, run);
        runEnded(place, Outcome::Failed, 0, -1, reason);
        return;
    }
    log_line(run, "zqstation: slot " + place.name + ", board at port " + place.path + ", location " +
                      location_text(place.location) + ", serial " + shown_serial(place.serial) + ", " +
                      mode_name(place.arrivalMode) + " mode" +
                      (place.attempts > 1 ? ", run " + std::to_string(place.attempts) + " in a row of this board here"
                                          : std::string()));
    if (const auto why = m_whyRun.find(place.name); why != m_whyRun.end()) {
        // The reason is logged only for the same arrival; a board put in the slot later has
        // another one. The entry is erased either way, so it is used at most once.
        if (why->second.first == place.arrival)
            log_line(run, "zqstation: the board was here when the station started; it runs because " +
                              why->second.second);
        m_whyRun.erase(why);
    }
    m_records.runStarted(place, run);

    if (place.arrivalMode == BoardMode::Loader) {
        // Skipped steps stay in run.steps, so step numbers still count from the top of the recipe:
        // with one leading DB step of four, the first child is shown as step 2/4.
        run.firstStep = first_step_for_loader(run.steps);
        if (run.firstStep > 0)
            log_line(run, "zqstation: the board runs a loader already: the recipe's leading DB step" +
                              std::string(run.firstStep > 1 ? "s are" : " is") + " skipped");
    }
    run.step = run.firstStep;

    // Two boards with one serial would write the same {serial} files: the later one is refused.
    bool needsSerial = false;
    for (const Step& step : run.steps) {
        bool uses = false;
        has_placeholder(step, &uses);
        // One step that uses the serial is enough, so the result is gathered over the whole
        // recipe.
        needsSerial = needsSerial || uses;
    }
    if (needsSerial && !place.serial.empty()) {
        const std::string mine = sanitize_serial(place.serial);
        for (const auto& [name, other] : m_places.all()) {
            const bool there = other.state == PlaceState::Running || other.present;
            // A finished board still in its slot counts as well as a running one. A queued board
            // that arrived later is passed over, so of two waiting boards the earlier starts and
            // the later is refused: with arrivals 3 and 5, 3 ignores 5, and 5 then finds 3 running
            // or still present.
            if (&other == &place || !there || other.serial.empty() || other.state == PlaceState::Ignored ||
                (other.state == PlaceState::Queued && other.arrival > place.arrival))
                continue;
            // The comparison uses the sanitized form because that is what goes into file names:
            // two serials that differ only in replaced characters would still collide.
            if (sanitize_serial(other.serial) == mine) {
                const std::string reason = "serial " + place.serial + " is also on slot " + other.name;
                log_line(run, "zqstation: not started: " + reason);
                runEnded(place, Outcome::Failed, 0, -1, reason);
                return;
            }
        }
    }

    // Steps whose words name the board: a serial must exist, and the files they read must open.
    const std::string serial = sanitize_serial(place.serial);
    // Starts at firstStep, so a skipped DB step cannot fail the run for a missing file or serial.
    for (std::size_t i = run.firstStep; i < run.steps.size(); ++i) {
        bool usesSerial = false;
        if (!has_placeholder(run.steps[i], &usesSerial))
            continue;
        if (usesSerial && place.serial.empty()) {
            runEnded(place, Outcome::Failed, run.steps[i].line, -1, "the board has no serial, which {serial} needs");
            return;
        }
        // A copy is filled in, as run.steps must keep its placeholders for the result line, which
        // shows the step as written in the recipe.
        Step filled = run.steps[i];
        for (std::string& word : filled.words)
            word = expand_word(word, location_text(place.location), serial);
        const std::string reason = check_step_files(filled, m_context);
        if (!reason.empty()) {
            runEnded(place, Outcome::Failed, run.steps[i].line, -1, reason);
            return;
        }
    }
    // False means that the run has already ended and place.run is gone, so nothing may follow here
    // that uses run.
    if (startStep(place))
        m_hooks.changed();
}

// The place check on the bus as it is now; empty when the step may start.
std::string Runs::boardCheck(Place& place, BoardMode& mode)
{
    std::vector<BusBoard> boards;
    const std::string reason =
        m_hooks.listBus(boards) ? m_places.check(place, boards, mode) : std::string("the USB bus cannot be listed");
    // The list is released whether or not the check passed. mode keeps the caller's value when the
    // bus cannot be listed.
    Bus::release(boards);
    return reason;
}

// Starts the run's current step after the place check; ends the run when the check fails.
bool Runs::startStep(Place& place)
{
    Run& run = *place.run;
    const Step& step = run.steps[run.step];
    std::vector<BusBoard> boards;
    BoardMode mode = BoardMode::MaskRom;
    std::string reason =
        m_hooks.listBus(boards) ? m_places.check(place, boards, mode) : std::string("the USB bus cannot be listed");
    // Whatever was followed for an earlier step is dropped first, and only a DB step follows the
    // board anew. follow needs the bus list, so the release comes after it.
    m_places.unfollow(place);
    if (reason.empty() && step.command == "DB")
        m_places.follow(place, boards);
    Bus::release(boards);
    if (!reason.empty()) {
        // Logged before runEnded, which closes the log.
        log_line(run, "zqstation: step " + std::to_string(run.step + 1) + " (line " + std::to_string(step.line) +
                          ") not started: " + reason);
        runEnded(place, Outcome::Failed, step.line, -1, reason);
        return false;
    }
    // The words are rebuilt from the recipe at each attempt, because useCachedImage may have
    // replaced some of them the time before.
    run.words.clear();
    const std::string locationText = location_text(place.location);
    const std::string serial = sanitize_serial(place.serial);
    for (const std::string& word : step.words)
        run.words.push_back(expand_word(word, locationText, serial));
    useCachedImage(run, step);
    // Checked at each step as well as in startQueued, since a file can change while earlier steps
    // run.
    const std::string changed = changedInputOf(place, step);
    if (!changed.empty()) {
        log_line(run, "zqstation: step " + std::to_string(run.step + 1) + " (line " + std::to_string(step.line) +
                          ") not started: " + changed);
        runEnded(place, Outcome::Failed, step.line, -1, changed);
        return false;
    }
    return startChild(place);
}

// A WI or VI step whose image the station expanded: the child reads the cached raw image and map
// (a raw image with a map, so unmapped blocks are left as the board holds them).
void Runs::useCachedImage(Run& run, const Step& step)
{
    const auto cached = run.cachedImages.find(step.line);
    if (cached == run.cachedImages.end())
        return;
    const CachedImage& files = cached->second;
    // Words 0 and 1 stay as they are and words 2 and 3 are replaced. resize makes room for the map
    // when the recipe names only an image, and drops anything after the fourth word.
    run.words.resize(4);
    run.words[2] = files.image;
    run.words[3] = files.map;
    log_line(run, "zqstation: image " + files.userImage +
                      (files.userMap.empty() ? std::string(" (no map)") : " with map " + files.userMap) +
                      " is read from the cache: " + files.image + (files.map == "-" ? "" : " with map " + files.map));
}

bool Runs::startChild(Place& place)
{
    Run& run = *place.run;
    const Step& step = run.steps[run.step];
    // The child picks its board by port path: boards behind deep hubs can share a location id.
    std::vector<std::string> argv = {m_opt.tool, "-s", place.path};
    argv.insert(argv.end(), run.words.begin(), run.words.end());
    const std::string stepText = "step " + std::to_string(run.step + 1) + "/" + std::to_string(run.steps.size());
    log_line(run, "zqstation: " + stepText + " (line " + std::to_string(step.line) + ")" +
                      (run.attempt > 1 ? ", attempt " + std::to_string(run.attempt) : std::string()) + ": " +
                      join_words(argv));
    // argv is moved away here, so the log line above has to come first. The place's name given
    // here is the owner by which the callbacks below find the run again.
    const std::string error = m_hooks.startChild(place.name, std::move(argv));
    if (!error.empty()) {
        runEnded(place, Outcome::Failed, step.line, -1, "can't start the step: " + error);
        return false;
    }
    // The step gets its row only once the child runs; a child that could not be started leaves
    // none.
    m_records.stepStarted(run);
    // Cleared for each child, so that a failure is not explained with words from an earlier step
    // or attempt.
    run.failure.reset();
    run.percent = -1;
    run.stepStart = m_hooks.now();
    if (m_stepLines)
        m_hooks.say(tag(place) + " " + stepText + " started: " + join_words(run.words));
    m_hooks.changed();
    return true;
}

void Runs::console(const std::string& owner, std::string_view chunk)
{
    if (Run* run = runOf(owner))
        write_all(run->logFd, std::string(chunk));
}

// The child's progress lines give the slot's percentage.
void Runs::consoleLine(const std::string& owner, const std::string& line)
{
    Run* run = runOf(owner);
    if (run)
        run->failure.consoleLine(line);
    const int percent = progress_percent(line);
    // The display is refreshed only when the number changes, not for each repeated progress line.
    if (run && percent >= 0 && percent != run->percent) {
        run->percent = percent;
        m_hooks.changed();
    }
}

// A last line without its newline is ended in the log.
void Runs::consoleUnterminated(const std::string& owner)
{
    if (Run* run = runOf(owner))
        write_all(run->logFd, "\n");
}

void Runs::toolLogLine(const std::string& owner, const std::string& line)
{
    if (Run* run = runOf(owner)) {
        // The mark tells the tool's log lines from its console output, as both go into the same
        // file.
        log_line(*run, kToolLogMark + line);
        run->failure.logLine(line);
    }
}

void Runs::stepEnded(const std::string& owner, int status)
{
    auto it = m_places.all().find(owner);
    // The run may have been ended already, for example by endOpenRuns; the child's exit is then
    // ignored.
    if (it == m_places.all().end() || !it->second.run)
        return;
    Place& place = it->second;
    Run& run = *place.run;
    const Step& step = run.steps[run.step];
    const std::string stepText = "step " + std::to_string(run.step + 1) + "/" + std::to_string(run.steps.size());
    const double seconds = secondsSince(run.stepStart);
    // The row is closed before anything below can start another step, which would overwrite
    // run.stepRecordId.
    m_records.stepEnded(run, status);
    log_line(run, "zqstation: " + stepText + " ended with exit status " + std::to_string(status) + " after " +
                      seconds_text(seconds) + " s");
    if (m_stepLines)
        m_hooks.say(tag(place) + " " + stepText + " " + (status == 0 ? "ok" : "failed") + ": " +
                        join_words(run.words) + ", status " + std::to_string(status) + ", " + seconds_text(seconds) +
                        " s",
                    status == 0 ? Priority::Info : Priority::Warning);
    m_hooks.changed();

    if (status == 0) {
        ++run.step;
        run.attempt = 1;
        // Tested before m_stopping, so a board whose last step succeeds during a stop still counts
        // as ok.
        if (run.step >= run.steps.size()) {
            runEnded(place, Outcome::Ok, 0, -1, {});
            return;
        }
        if (m_stopping) {
            // run.step already points at the next step, so the result names the first step that
            // was not run. It has no status, as no child of that step ever ran.
            runEnded(place, Outcome::Interrupted, run.steps[run.step].line, -1, "stopped before this step");
            return;
        }
        startStep(place);
        return;
    }
    // A failure during a stop counts as interrupted and is not tried again, but keeps the child's
    // status.
    if (m_stopping) {
        runEnded(place, Outcome::Interrupted, step.line, status, {});
        return;
    }
    // Attempts count from 1, so 2 retries allow 3 attempts: a failure of attempt 1 or 2 passes
    // this test and one of attempt 3 does not.
    if (run.attempt <= run.retries) {
        // Another attempt only while the board is still there (a DB only while it is still in
        // mask-ROM mode, as a board that took the loader is past that step).
        BoardMode mode = BoardMode::MaskRom;
        const std::string reason = boardCheck(place, mode);
        const bool again = reason.empty() && (step.command != "DB" || mode == BoardMode::MaskRom);
        if (again) {
            ++run.attempt;
            log_line(run, "zqstation: " + stepText + " failed; attempt " + std::to_string(run.attempt) + " of " +
                              std::to_string(run.retries + 1));
            // Goes through the whole of startStep again, so the board and the input files are
            // checked once more before the new child.
            startStep(place);
            return;
        }
        log_line(run, "zqstation: no further attempt: " +
                          (reason.empty() ? std::string("the board is no longer in mask-ROM mode") : reason));
    }
    // The tool's own words on what failed (its console's failure line and its last log line).
    runEnded(place, Outcome::Failed, step.line, status, run.failure.reason());
}

// A run ends (or a waiting board is given up): its result is reported, and the place is done.
void Runs::runEnded(Place& place, Outcome outcome, int failedLine, int status, const std::string& reason)
{
    RunReport report;
    report.slot = place.name;
    report.location = location_text(place.location);
    report.serial = place.serial;
    report.outcome = outcome;
    report.failedLine = failedLine;
    // A board given up while waiting has no run, so the current recipe is searched instead. A
    // failedLine of 0 is meant to match no step and leaves failedStep empty.
    for (const Step& step : place.run ? place.run->steps : m_steps)
        if (step.line == failedLine)
            report.failedStep = join_words(step.words);
    report.status = status;
    report.reason = reason;
    report.attempts = place.attempts;
    report.endedAt = std::chrono::system_clock::now();
    if (place.run) {
        report.seconds = secondsSince(place.run->start);
        report.startedAt = place.run->startedAt;
        report.log = place.run->logPath;
    }
    // Comes before the result is reported, because it sets the report's id and uid, and before
    // place.run is reset, because it reads the run's recordId.
    m_records.runEnded(place, report);
    m_hooks.ended(place, report);
    const std::string line = result_line(report);
    if (place.run && place.run->logFd >= 0)
        log_line(*place.run, "zqstation: result: " + line);
    place.run.reset();  // closes the log
    m_places.unfollow(place);
    place.state = PlaceState::Done;
    // Both flags end up false for a board that was interrupted or not started.
    place.lastFailed = outcome == Outcome::Failed;
    place.lastOk = outcome == Outcome::Ok;
    place.last = shown_serial(place.serial) + " " +
                 (outcome == Outcome::NotStarted ? "not started" : outcome_name(outcome)) +
                 (failedLine > 0 ? " at line " + std::to_string(failedLine) : std::string()) +
                 (outcome == Outcome::NotStarted ? std::string() : ", " + seconds_text(report.seconds) + " s");
    // The settle time counts from the end of the run at the earliest.
    place.lastSeen = m_hooks.now();
    // Boards that were not started count as ended too, and so count towards --count.
    ++m_tally.ended;
    switch (outcome) {
    case Outcome::Ok: ++m_tally.ok; break;
    case Outcome::Failed: ++m_tally.failed; break;
    case Outcome::Interrupted: ++m_tally.interrupted; break;
    case Outcome::NotStarted: ++m_tally.notStarted; break;
    }
    m_hooks.result(line, report);
    m_hooks.changed();

    // Failures in a row at one recipe line: the line stops after --stop-after of them.
    if (outcome == Outcome::Ok) {
        m_tally.failsInRow = 0;
    } else if (outcome == Outcome::Failed && failedLine > 0) {
        m_tally.failsInRow = failedLine == m_tally.failLine ? m_tally.failsInRow + 1 : 1;
        m_tally.failLine = failedLine;
        if (m_opt.stopAfter != 0 && m_tally.failsInRow >= m_opt.stopAfter)
            stopLine(failedLine, report.failedStep);
    }
    // A count of 0 means no limit. stop() ends the waiting boards through this method again, and
    // its own flag makes those inner calls return at once.
    if (m_opt.count != 0 && m_tally.ended >= m_opt.count)
        stop();
}

// --stop-after: no run starts any more; the runs going end as they would, waiting boards are
// reported not started.
void Runs::stopLine(int line, const std::string& words)
{
    if (m_lineStopped || m_stopping)
        return;
    // Set before the loop, so that no waiting board can start from here on. Runs in progress
    // continue, since stepEnded does not look at this flag.
    m_lineStopped = true;
    m_hooks.say("zqstation: " + std::to_string(m_tally.failsInRow) + " boards in a row failed at line " +
                    std::to_string(line) + " (" + words + "): the line stops (--stop-after " +
                    std::to_string(m_opt.stopAfter) + ")",
                Priority::Err);
    for (auto& [name, place] : m_places.all())
        if (place.state == PlaceState::Queued)
            runEnded(place, Outcome::NotStarted, 0, -1, "the line stopped before its run");
}

void Runs::stop()
{
    if (m_stopping)
        return;
    // Set before the boards are ended, because runEnded can call stop() again. Running boards are
    // not ended here: stepEnded closes each when its current child exits.
    m_stopping = true;
    m_hooks.stopping();
    for (auto& [name, place] : m_places.all())
        if (place.state == PlaceState::Queued)
            runEnded(place, Outcome::NotStarted, 0, -1, "the station stopped before its run");
}

void Runs::endOpenRuns()
{
    // A run whose step index is past the recipe's end has no line to name and reports 0. The
    // status is -1, as no exit of the child was seen.
    for (auto& [name, place] : m_places.all())
        if (place.run)
            runEnded(place, Outcome::Interrupted,
                     place.run->step < place.run->steps.size() ? place.run->steps[place.run->step].line : 0, -1,
                     "stopped");
}

void Runs::drain()
{
    if (m_draining || m_stopping)
        return;
    // Unlike stop(), this leaves m_stopping unset, so boards already running go on through their
    // remaining steps and retries. Boards queued later are ended by startQueued.
    m_draining = true;
    for (auto& [name, place] : m_places.all())
        if (place.state == PlaceState::Queued)
            runEnded(place, Outcome::NotStarted, 0, -1, "the station stopped before its run");
}

void Runs::reloaded()
{
    // Line numbers may mean other steps in the new recipe, so the row of failures starts afresh.
    // m_lineStopped is not cleared, so a stopped line stays stopped after a reload.
    m_tally.failsInRow = 0;
    m_tally.failLine = 0;
    // The records took the files again as they are now.
    m_changedInputs.clear();
    // Must be cleared together with the set: startQueued refuses boards for as long as this text
    // is not empty.
    m_inputsChanged.clear();
}

}  // namespace station
