#include "station/records/Records.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "station/records/Format.h"
#include "station/records/Hook.h"
#include "station/records/Remote.h"

namespace records {

namespace {

std::string host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !*name)
        return "localhost";
    return name;
}

std::string user_name()
{
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name)
        return pw->pw_name;
    if (const char* user = std::getenv("USER"); user && *user)
        return user;
    return std::to_string(getuid());
}

}  // namespace

std::string local_path(const Settings& settings)
{
    if (!settings.db.empty() && !is_postgres_uri(settings.db))
        return settings.db;
    return settings.localFile.empty() ? settings.logDir + "/station.db" : settings.localFile;
}

std::string tool_version(const std::string& tool)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "unknown";
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string path = tool, flag = "-v";
    char* argv[] = {path.data(), flag.data(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    close(out[1]);
    if (devNull >= 0)
        close(devNull);
    std::string text;
    if (pid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd p {out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0)
                break;
            char buffer[512];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || text.size() > 65536)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(out[0]);
    const std::size_t at = text.find("Zqflasher ");
    if (at == std::string::npos)
        return "unknown";
    std::string version = text.substr(at + 10);
    version = version.substr(0, version.find_first_of("\r\n"));
    while (!version.empty() && version.back() == ' ')
        version.pop_back();
    return version.empty() ? "unknown" : version;
}

Records::Records(const Settings& settings) : m_settings(settings), m_localPath(local_path(settings))
{
    m_lock = std::make_unique<StoreLock>(m_localPath);
    m_store = std::make_unique<Store>(m_localPath);
    m_who.stationId = station_id_for(m_localPath);
    m_who.station = settings.station.empty() ? host_name() : settings.station;
    m_who.host = host_name();
    m_who.operatorName = settings.operatorName.empty() ? user_name() : settings.operatorName;
    m_who.recipePath = m_hasher.hash(settings.recipePath).path;
    m_who.recipeSha256 = m_hasher.hash(settings.recipePath).sha256;
    m_who.toolVersion = settings.toolVersion;
    m_interruptedAtStart = m_store->markInterrupted(m_who.stationId, "the station ended during the run");
    if (m_interruptedAtStart > 0)
        say(std::to_string(m_interruptedAtStart) + " run" + (m_interruptedAtStart == 1 ? "" : "s") +
            " left open by an earlier start of this station marked interrupted");
    if (is_postgres_uri(settings.db))
        m_deliverer = std::make_unique<Deliverer>(m_localPath, m_who.stationId, settings.db,
                                                  [this](const std::string& line) { say(line); });
    if (!settings.onResult.empty())
        m_hooks = std::make_unique<HookRunner>(settings.onResult, settings.onResultTimeout,
                                               [this](const std::string& line) { say(line); });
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

void Records::useRecipe(const std::string& path)
{
    const FileHash recipe = m_hasher.hash(path);
    m_who.recipePath = recipe.path;
    m_who.recipeSha256 = recipe.sha256;
}

void Records::prepareInputs(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        try {
            m_hasher.hash(path);
        } catch (const std::exception&) {
            // Reported when a run reads it.
        }
    }
}

std::int64_t Records::runStarted(const RunStart& start, const std::vector<std::string>& inputFiles)
{
    try {
        const std::int64_t id = m_store->beginRun(m_who, start);
        for (const std::string& path : inputFiles) {
            try {
                const FileHash h = m_hasher.hash(path);
                m_store->addInput(m_who.stationId, id, h.path, h.size, h.sha256);
            } catch (const std::runtime_error& e) {
                say(std::string("record ") + std::to_string(id) + ": input file not recorded: " + e.what());
            }
        }
        return id;
    } catch (const std::exception& e) {
        say(std::string("can't write the run's record: ") + e.what());
        return 0;
    }
}

std::int64_t Records::stepStarted(std::int64_t runId, int line, const std::string& words, int attempt)
{
    if (runId == 0)
        return 0;
    try {
        return m_store->beginStep(m_who.stationId, runId, line, words, attempt);
    } catch (const std::exception& e) {
        say(std::string("can't write the step's record: ") + e.what());
        return 0;
    }
}

void Records::stepEnded(std::int64_t stepId, int status)
{
    if (stepId == 0)
        return;
    try {
        m_store->endStep(stepId, status);
    } catch (const std::exception& e) {
        say(std::string("can't write the step's record: ") + e.what());
    }
}

void Records::runEnded(std::int64_t runId, const RunEnd& end)
{
    if (runId == 0)
        return;
    try {
        m_store->endRun(runId, end);
    } catch (const std::exception& e) {
        say(std::string("can't complete record ") + std::to_string(runId) + ": " + e.what());
        return;
    }
    if (m_deliverer)
        m_deliverer->wake();
    if (m_hooks) {
        try {
            m_hooks->post(m_store->run(runId));
        } catch (const std::exception& e) {
            say(std::string("--on-result for record ") + std::to_string(runId) + " not run: " + e.what());
        }
    }
}

void Records::finish()
{
    if (m_hooks)
        m_hooks->finish();
    if (m_deliverer)
        m_deliverer->finish();
}

void print_report(const Settings& settings, const std::string& since, const std::string& format, std::FILE* out)
{
    std::vector<RunRecord> runs;
    if (is_postgres_uri(settings.db)) {
        Remote remote(settings.db);
        runs = remote.runs(since);
    } else {
        const std::string path = local_path(settings);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            throw std::runtime_error("no records at " + path + ": " + std::strerror(errno));
        Store store(path);
        runs = store.runs(since);
    }
    if (format == "csv")
        std::fputs(csv_header().c_str(), out);
    for (const RunRecord& run : runs) {
        const std::string line = format == "csv" ? csv_line(run) : json_record(run) + "\n";
        std::fputs(line.c_str(), out);
    }
}

}  // namespace records
