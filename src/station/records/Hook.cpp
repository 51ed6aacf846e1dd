#include "station/records/Hook.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "station/records/Format.h"

extern char** environ;

namespace records {

namespace {

double monotonic_seconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string text_of(const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

std::vector<std::string> record_environment(const RunRecord& r)
{
    return {
        "ZQ_RECORD_ID=" + std::to_string(r.id),
        "ZQ_RUN_UID=" + r.uid,
        "ZQ_STATION=" + r.station,
        "ZQ_STATION_ID=" + r.stationId,
        "ZQ_HOST=" + r.host,
        "ZQ_OPERATOR=" + r.operatorName,
        "ZQ_SLOT=" + r.slot,
        "ZQ_PORT_PATH=" + r.portPath,
        "ZQ_LOCATION=" + r.location,
        "ZQ_SERIAL=" + r.serial.value_or(""),
        "ZQ_STARTED_AT=" + r.startedAt,
        "ZQ_ENDED_AT=" + r.endedAt,
        "ZQ_RESULT=" + r.result,
        "ZQ_FAILED_LINE=" + text_of(r.failedLine),
        "ZQ_STATUS=" + text_of(r.status),
        "ZQ_REASON=" + r.reason,
        "ZQ_ATTEMPTS=" + std::to_string(r.attempts),
        "ZQ_LOG=" + r.logPath,
        "ZQ_RECIPE=" + r.recipePath,
        "ZQ_RECIPE_SHA256=" + r.recipeSha256,
        "ZQ_TOOL_VERSION=" + r.toolVersion,
        "ZQ_RECORD=" + json_record(r),
    };
}

HookOutcome run_hook(const std::string& command, const std::vector<std::string>& extra, double timeoutSeconds)
{
    HookOutcome outcome;
    // Everything the children need is made before the fork: after it, in a process with
    // threads, only async-signal-safe calls.
    std::set<std::string> names;
    for (const std::string& e : extra)
        names.insert(e.substr(0, e.find('=')));
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (names.count(entry.substr(0, entry.find('='))) == 0)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", dashC = "-c", cmd = command;
    char* argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};

    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0)
        return outcome;
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const long long timeoutNs = static_cast<long long>(timeoutSeconds * 1e9);

    const pid_t supervisor = fork();
    if (supervisor == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Out of the station's group: a Ctrl-C meant for the station does not cut a hook short.
        setpgid(0, 0);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        // Only stdin, stdout, stderr and the result pipe stay open: the supervisor does not exec,
        // and must not keep the station's pipes or its database lock.
        if (result[1] != 3)
            dup2(result[1], 3);
        close_range(4, ~0U, 0);
        const pid_t hook = fork();
        if (hook == 0) {
            setpgid(0, 0);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            close(3);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        int report[3] = {hook > 0 ? 1 : 0, 0, -1};
        if (hook > 0) {
            setpgid(hook, hook);
            timespec start {};
            clock_gettime(CLOCK_MONOTONIC, &start);
            int status = 0;
            for (;;) {
                const pid_t done = waitpid(hook, &status, WNOHANG);
                if (done == hook)
                    break;
                if (done < 0 && errno != EINTR) {
                    status = -1;
                    break;
                }
                timespec now {};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const long long elapsed =
                    (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
                if (elapsed >= timeoutNs) {
                    kill(-hook, SIGKILL);
                    while (waitpid(hook, &status, 0) < 0 && errno == EINTR) {
                    }
                    report[1] = 1;
                    break;
                }
                const timespec pause {0, 10 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            report[2] = status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        (void)!write(3, report, sizeof report);
        _exit(0);
    }
    close(result[1]);
    if (devNull >= 0)
        close(devNull);
    if (supervisor < 0) {
        close(result[0]);
        return outcome;
    }
    int report[3] = {0, 0, -1};
    std::size_t got = 0;
    const double deadline = monotonic_seconds() + timeoutSeconds + 30;
    while (got < sizeof report && monotonic_seconds() < deadline) {
        const ssize_t n = read(result[0], reinterpret_cast<char*>(report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(result[0]);
    // The station's own reaping may have taken it already (ECHILD then).
    while (waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof report) {
        outcome.started = report[0] != 0;
        outcome.timedOut = report[1] != 0;
        outcome.status = report[2];
    }
    return outcome;
}

HookRunner::HookRunner(std::string command, double timeoutSeconds, std::function<void(const std::string&)> say)
    : m_command(std::move(command)), m_timeout(timeoutSeconds), m_say(std::move(say))
{
    m_thread = quiet_thread([this] { loop(); });
}

HookRunner::~HookRunner() { finish(); }

void HookRunner::post(const RunRecord& run)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(run);
    }
    m_cv.notify_one();
}

void HookRunner::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void HookRunner::loop()
{
    for (;;) {
        RunRecord run;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            run = std::move(m_queue.front());
            m_queue.pop_front();
        }
        const HookOutcome outcome = run_hook(m_command, record_environment(run), m_timeout);
        const std::string what = "--on-result for record " + std::to_string(run.id);
        if (!outcome.started) {
            m_say(what + " could not be started");
        } else if (outcome.timedOut) {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%g", m_timeout);
            m_say(what + " ran longer than its time limit (" + limit + " s) and was killed");
        } else if (outcome.status != 0) {
            m_say(what + " failed with exit status " + std::to_string(outcome.status));
        }
    }
}

}  // namespace records
