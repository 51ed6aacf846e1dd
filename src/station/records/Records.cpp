/*
 * Follows each run from start to end and writes it to the local store. A run is first only a
 * handle in m_open; its first step, or else its end, makes the row, and runEnded completes it,
 * wakes the deliverer and queues the record for the hook. Input files are remembered in m_taken
 * with the digest they had when taken, and runs are recorded with that digest. Messages, conflicts
 * and the alert are shared with the deliverer's callbacks under m_messagesMutex; the other state
 * has no lock, so calls that use it must not overlap. The reports at the end read the runs without
 * a Records object.
 */
#include "station/records/Records.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "station/records/Format.h"
#include "station/records/Remote.h"

namespace records {

namespace {

std::string host_name()
{
    // Zeroed and filled to one byte less than its size, so the name is terminated even when it is
    // cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !*name)
        return "localhost";
    return name;
}

// The key of the mark a started station keeps in its database until it ends cleanly.
constexpr const char* kRunningKey = "running";

// The password database comes first, then USER, then the bare user id, so the name is never empty.
std::string user_name()
{
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    if (const char* user = std::getenv("USER"); user && *user)
        return user;
    return std::to_string(getuid());
}

}  // namespace

// With a server URI the records still need a local file: localFile, or for a logDir of "logs" the
// file logs/station.db. When db is itself a file, localFile is ignored.
std::string local_path(const Settings& settings)
{
    if (!settings.db.empty() && !is_postgres_uri(settings.db))
        return settings.db;
    return settings.localFile.empty() ? settings.logDir + "/station.db" : settings.localFile;
}

// Runs the tool with -v in a child process and reads its standard output through a pipe. A failed
// pipe, fork or exec ends as "unknown", never as an exception.
std::string tool_version(const std::string& tool)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "unknown";
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Built before the fork, so that the child allocates no memory: another thread could have held
    // the allocator's lock at the fork.
    std::string path = tool, flag = "-v";
    char* argv[] = {path.data(), flag.data(), nullptr};
    const pid_t station = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The death signal is not sent for a parent that died before this call; comparing the
        // parent's pid with the one taken before the fork covers that gap.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the station
        if (getppid() != station)
            _exit(127);
        // A process group of its own lets the kill below reach whatever the tool has started as
        // well.
        setpgid(0, 0);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        // The pipe is close-on-exec, but the copy dup2 makes is not, so the tool keeps only its
        // standard output.
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv);
        // _exit, not exit: the copied process must not run the station's exit handlers or flush
        // its buffers.
        _exit(127);
    }
    // While the station held this end open, the read below would never see the end of the output.
    close(out[1]);
    if (devNull >= 0)
        close(devNull);
    std::string text;
    if (pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Computed anew each round, so output that trickles in can't stretch the wait beyond
            // the one deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p {out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0)
                break;
            char buffer[512];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Checked before the append, so the text holds at most 65536 + 512 bytes.
            if (n <= 0 || text.size() > 65536)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // Sent whether the tool has ended or not: after a timeout it is what ends it. The wait
        // then collects the child, so no zombie stays; its exit status is not used.
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(out[0]);
    // The text searched for is 10 characters long, hence at + 10. "Zqflasher 1.2.3 " and a line
    // break give "1.2.3".
    const std::size_t at = text.find("Zqflasher ");
    if (at == std::string::npos)
        return "unknown";
    std::string version = text.substr(at + 10);
    version = version.substr(0, version.find_first_of("\r\n"));
    while (!version.empty() && version.back() == ' ')
        version.pop_back();
    return version.empty() ? "unknown" : version;
}

// The order matters: the lock is taken before the store is opened, and the deliverer starts last,
// when all that its callbacks use is ready. As the last member it is also destroyed first.
Records::Records(const Settings& settings) : m_settings(settings), m_localPath(local_path(settings))
{
    m_lock = std::make_unique<StoreLock>(m_localPath);
    m_store = std::make_unique<Store>(m_localPath);
    m_who.stationId = m_store->stationId();
    m_who.station = settings.station.empty() ? host_name() : settings.station;
    m_who.host = host_name();
    m_who.operatorName = settings.operatorName.empty() ? user_name() : settings.operatorName;
    m_who.recipePath = m_hasher.hash(settings.recipePath).path;
    m_who.recipeSha256 = m_hasher.hash(settings.recipePath).sha256;
    m_who.toolVersion = settings.toolVersion;
    // Read here, before started() writes this start's own mark over it.
    m_previousUnclean = m_store->value(kRunningKey).has_value();
    m_interruptedAtStart = m_store->markInterrupted(m_who.stationId, "the station ended during the run");
    if (m_interruptedAtStart > 0)
        say(std::to_string(m_interruptedAtStart) + " run" + (m_interruptedAtStart == 1 ? "" : "s") +
            " left open by an earlier start of this station marked interrupted");
    if (is_postgres_uri(settings.db))
        m_deliverer = std::make_unique<Deliverer>(
            m_localPath, m_who.stationId, settings.db, [this](const std::string& line) { say(line); },
            [this](const RunRecord& run) { conflict(run); });
}

Records::~Records() { finish(); }

void Records::say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_messagesMutex);
    m_messages.push_back(line);
}

std::vector<std::string> Records::takeMessages()
{
    std::lock_guard<std::mutex> lock(m_messagesMutex);
    std::vector<std::string> out;
    out.swap(m_messages);
    return out;
}

// Hashed before m_who is touched, so an unreadable file leaves the old recipe in place. m_who is
// read when a run's row is made, so a run begun but still without a row gets the new recipe.
void Records::useRecipe(const std::string& path)
{
    const FileHash recipe = m_hasher.hash(path);
    m_who.recipePath = recipe.path;
    m_who.recipeSha256 = recipe.sha256;
}

// Replaces the whole set: a file not in the list is no longer watched by changedInputs.
void Records::takeInputs(const std::vector<std::pair<std::string, FileHash>>& inputs)
{
    m_taken.clear();
    for (const auto& [name, hash] : inputs)
        m_taken[absolute_path(name)] = {name, hash};
}

void Records::started()
{
    try {
        m_store->setValue(kRunningKey, "pid " + std::to_string(getpid()) + " since " + utc_now());
    } catch (const std::exception& e) {
        say(std::string("can't mark the start in the records: ") + e.what());
    }
}

void Records::endedCleanly()
{
    try {
        m_store->eraseValue(kRunningKey);
    } catch (const std::exception& e) {
        say(std::string("can't mark the clean end in the records: ") + e.what());
    }
}

std::optional<RunRecord> Records::latestOfSerial(const std::string& serial) const
{
    try {
        return m_store->latestOfSerial(m_who.stationId, serial);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Records::prepareInputs(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        try {
            fileSha256(path);
        } catch (const std::exception&) {
            // Reported when a run reads it.
        }
    }
}

// Once taken, the digest stays the same even if the file changes on disk. Lookup is by absolute
// path, so a relative and an absolute name can share an entry, which keeps the name given first.
std::string Records::fileSha256(const std::string& path)
{
    const std::string absolute = absolute_path(path);
    if (const auto it = m_taken.find(absolute); it != m_taken.end())
        return it->second.hash.sha256;
    const FileHash hash = m_hasher.hash(path);
    m_taken[absolute] = {path, hash};
    return hash.sha256;
}

// Goes from cheap to costly: a file with the same identity, size and time is passed over, one that
// is gone or has another size is reported unread, and only the rest are hashed.
std::vector<Records::ChangedInput> Records::changedInputs()
{
    std::vector<ChangedInput> changed;
    for (auto& [path, taken] : m_taken) {
        FileHash& was = taken.hash;
        struct stat st {};
        const bool there = stat(path.c_str(), &st) == 0;
        if (there && st.st_dev == was.dev && st.st_ino == was.ino && st.st_size == was.size &&
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == was.mtimeNs)
            continue;
        if (!there || st.st_size != was.size) {
            changed.push_back({taken.name, path});
            continue;
        }
        // Moved, touched or rewritten: the same content is the same input.
        bool same = false;
        // A file that can't be read here leaves same at false and so counts as changed.
        try {
            const FileHash now = m_hasher.hash(path);
            same = now.size == was.size && now.sha256 == was.sha256;
            // The new identity is kept so that a file merely touched passes the cheap test next
            // time and is not hashed again.
            if (same) {
                was.dev = now.dev;
                was.ino = now.ino;
                was.mtimeNs = now.mtimeNs;
            }
        } catch (const std::exception&) {
        }
        if (!same)
            changed.push_back({taken.name, path});
    }
    return changed;
}

// Unlike fileSha256, this does not add the file to m_taken: one not taken before is looked at
// afresh on each call.
FileHash Records::inputHash(const std::string& path)
{
    if (const auto it = m_taken.find(absolute_path(path)); it != m_taken.end())
        return it->second.hash;
    return m_hasher.hash(path);
}

std::vector<RunRecord> Records::takeHookRecords()
{
    std::vector<RunRecord> out;
    out.swap(m_hookRecords);
    return out;
}

// The handle is not a row id. Counting starts at 1, and the start's data wait in memory until a
// row is made.
std::int64_t Records::runStarted(const RunStart& start)
{
    const std::int64_t handle = ++m_handles;
    m_open[handle].start = start;
    return handle;
}

// Writes the run's row if it has none yet, the step's row and the step's new input files as one
// unit. An unknown handle gives 0 without a message.
std::int64_t Records::stepStarted(std::int64_t run, int line, const std::string& words, int attempt)
{
    const auto it = m_open.find(run);
    if (it == m_open.end())
        return 0;
    OpenRun& open = it->second;
    // The files this step reads, hashed before the transaction (hashing a new image takes a while).
    std::vector<std::pair<std::string, FileHash>> inputs;
    if (const auto files = open.start.inputs.find(line); files != open.start.inputs.end()) {
        for (const std::string& path : files->second) {
            // Skips a path listed twice for this step or recorded by an earlier one: a file read
            // by steps 3 and 5, or by a second attempt of step 3, gets one input row. Paths are
            // compared as given.
            const bool taken = std::any_of(inputs.begin(), inputs.end(), [&](const auto& in) { return in.first == path; });
            if (taken || open.recorded.count(path))
                continue;
            // An unreadable input is only left out with a message; the step itself is still
            // recorded.
            try {
                inputs.emplace_back(path, inputHash(path));
            } catch (const std::runtime_error& e) {
                say(std::string("input file not recorded: ") + e.what());
            }
        }
    }
    try {
        Store::Transaction transaction(*m_store);
        const std::int64_t row = open.row ? open.row : m_store->beginRun(m_who, open.start);
        const std::int64_t step = m_store->beginStep(m_who.stationId, row, line, words, attempt);
        for (const auto& [path, h] : inputs)
            m_store->addInput(m_who.stationId, row, h.path, h.size, h.sha256);
        transaction.commit();
        // Set only after the commit. If the write fails, the run still counts as having no row and
        // the files as not recorded, so the next step makes the row again.
        open.row = row;
        for (const auto& input : inputs)
            open.recorded.insert(input.first);
        return step;
    } catch (const std::exception& e) {
        say(std::string("can't write the step's record: ") + e.what());
        return 0;
    }
}

void Records::stepEnded(std::int64_t stepId, int status)
{
    // 0 is what stepStarted returns for a step it could not write, so there is no row to complete.
    if (stepId == 0)
        return;
    try {
        m_store->endStep(stepId, status);
    } catch (const std::exception& e) {
        say(std::string("can't write the step's record: ") + e.what());
    }
}

RecordIds Records::runEnded(std::int64_t run, const RunEnd& end)
{
    const auto it = m_open.find(run);
    if (it == m_open.end())
        return {};
    // Taken out of m_open before the write: the handle is used up even if the write fails, and a
    // second call with it returns empty ids.
    const OpenRun open = std::move(it->second);
    m_open.erase(it);
    RecordIds ids;
    try {
        Store::Transaction transaction(*m_store);
        ids.id = open.row ? open.row : m_store->beginRun(m_who, open.start);
        m_store->endRun(ids.id, end);
        transaction.commit();
    } catch (const std::exception& e) {
        say("can't write the record of the run at " + open.start.slot + ": " + e.what());
        return {};
    }
    // Only after the commit, as the deliverer works from the same local file.
    if (m_deliverer)
        m_deliverer->wake();
    // Read back because the uid is not known here until the stored row is loaded. If that fails
    // the id is still returned, since the run is written; only the uid and the hook's record are
    // lacking.
    try {
        RunRecord record = m_store->run(ids.id);
        ids.uid = record.uid;
        if (!m_settings.onResult.empty())
            m_hookRecords.push_back(std::move(record));
    } catch (const std::exception& e) {
        say("can't read back record " + std::to_string(ids.id) +
            (m_settings.onResult.empty() ? ": " : ", --on-result not run: ") + e.what());
    }
    return ids;
}

std::size_t Records::conflicts() const
{
    std::lock_guard<std::mutex> lock(m_messagesMutex);
    return m_conflicts;
}

// Storing the callback and reading the alert under one lock means that a conflict found at the
// same moment is reported either here or by conflict(), never missed. The call comes after the
// lock is released, so the callback may itself use conflicts() or takeMessages().
void Records::onAlert(std::function<void(const std::string&)> callback)
{
    std::string alert;
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        m_onAlert = callback;
        alert = m_alert;
    }
    if (callback && !alert.empty())
        callback(alert);
}

// A run the server holds other content for: said loudly, kept undelivered.
void Records::conflict(const RunRecord& run)
{
    // say() locks m_messagesMutex itself, so it must come before the block below that holds it;
    // the mutex is not recursive.
    say("RECORD NOT DELIVERED: the database server already holds run " + run.uid +
        " with other content; record " + std::to_string(run.id) + " (" + run.slot + ", started " +
        (run.startedAt.empty() ? std::string("never") : run.startedAt) + ") stays only in " + m_localPath +
        ". Two stations may share one station database (a cloned computer?)");
    std::function<void(const std::string&)> callback;
    std::string alert;
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        ++m_conflicts;
        // The text is made anew from the total: "1 record is not delivered", then "2 records are
        // not delivered".
        m_alert = std::to_string(m_conflicts) + (m_conflicts == 1 ? " record is" : " records are") +
                  " not delivered: the database server holds other runs under their uids (see " + m_localPath + ")";
        callback = m_onAlert;
        alert = m_alert;
    }
    if (callback)
        callback(alert);
}

// The deliverer finishes before the lock is taken: its callbacks need the same mutex, and
// conflicts from the last delivery must be counted. m_finished keeps the destructor's call from
// repeating the alert.
void Records::finish()
{
    if (m_deliverer)
        m_deliverer->finish();
    std::lock_guard<std::mutex> lock(m_messagesMutex);
    // Said again last, beside the totals.
    if (m_conflicts > 0 && !m_finished)
        m_messages.push_back(m_alert);
    m_finished = true;
}

namespace {

// With a server URI the runs come from the server, so those still waiting in the local file are
// not among them. A local file is opened without the StoreLock that Records takes.
std::vector<RunRecord> read_runs(const Settings& settings, const std::string& since)
{
    if (is_postgres_uri(settings.db)) {
        Remote remote(settings.db);
        return remote.runs(since);
    }
    const std::string path = local_path(settings);
    struct stat st {};
    // Checked first so that a missing file gives an error with its path and the reason.
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("no records at " + path + ": " + std::strerror(errno));
    Store store(path);
    return store.runs(since);
}

}  // namespace

// The runs are read before anything is printed, so a failed read leaves no lone header. A format
// other than "csv" gives JSON, one object a line; without runs, CSV still prints its header and
// JSON prints nothing.
void print_report(const Settings& settings, const std::string& since, const std::string& format, std::FILE* out)
{
    const std::vector<RunRecord> runs = read_runs(settings, since);
    if (format == "csv")
        std::fputs(csv_header().c_str(), out);
    for (const RunRecord& run : runs) {
        const std::string line = format == "csv" ? csv_line(run) : json_record(run) + "\n";
        std::fputs(line.c_str(), out);
    }
}

// Without runs this is still a valid array, "[]" and a line break.
std::string report_array(const Settings& settings, const std::string& since)
{
    return json_array(read_runs(settings, since)) + "\n";
}

}  // namespace records
