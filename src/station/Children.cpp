/*
 * Runs child processes for a poll loop and turns signals into something that loop can wait for.
 * Children::start forks a child with its output on pipes, addPollFds and readReady pass what
 * arrives to the child's ChildOutput, and reap records how each child exited. takeEnded then
 * forgets a child only when it has exited and its pipes are closed, so the loop has to keep both
 * reading and reaping. The signal handlers share the file's counters and wake descriptor with
 * Signals, which owns the pipe behind that descriptor.
 */
#include "station/Children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace station {

namespace {

// Each step's child writes the tool's log lines to this descriptor, a pipe of the station's.
constexpr const char* kToolLogVariable = "ZQFLASHER_LOG_FD";
constexpr int kToolLogFd = 3;

// Written by the signal handlers, read by the loop: SIGINT, SIGTERM and SIGHUP, counted.
volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_terminations = 0;
volatile sig_atomic_t g_hangups = 0;
// Write end of the pipe that Signals owns. While it is -1 the handlers still count but wake
// nobody.
int g_wakeFd = -1;

void on_stop_signal(int sig)
{
    if (sig == SIGINT)
        g_interrupts = g_interrupts + 1;
    else if (sig == SIGTERM)
        g_terminations = g_terminations + 1;
    else
        g_hangups = g_hangups + 1;
    // A handler can run between a failed call and the check of its errno, so the value that write
    // may change is put back at the end.
    const int saved = errno;
    // The count is raised before this write, so a loop woken by the byte already finds it. A
    // failed write on a full pipe does no harm, since the bytes already in it wake poll.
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

// Reads what a child's non-blocking pipe holds: each chunk goes to onChunk, each whole line
// (without its newline) to onLine. At the pipe's end a last line without its newline goes to
// onLast, and the pipe is closed.
template <class OnChunk, class OnLine, class OnLast>
void drain_pipe(int& fd, std::string& pending, OnChunk onChunk, OnLine onLine, OnLast onLast)
{
    char buffer[16384];
    for (;;) {
        // The loop reads until nothing is left, which relies on the O_NONBLOCK that start sets: on
        // a blocking pipe this call would hang after the last chunk.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Zero means that no process holds the write end any more, and other read errors are
        // treated the same way. Setting fd to -1 through the reference is how addPollFds and
        // takeEnded learn that the pipe is finished.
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
        // A chunk "ab\ncd" hands over "ab" and leaves "cd" pending; a following "e\n" then
        // completes the line "cde".
        while ((newline = pending.find('\n')) != std::string::npos) {
            onLine(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
}

}  // namespace

Children::~Children()
{
    for (auto& [owner, child] : m_children)
        for (int fd : {child.outFd, child.toolLogFd})
            if (fd >= 0)
                close(fd);
}

std::string Children::start(const std::string& owner, std::vector<std::string> argv, const ChildSetup& setup)
{
    int pipeFds[2];
    int logFds[2] = {-1, -1};
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::strerror(errno);
    if (setup.toolLog && pipe2(logFds, O_CLOEXEC) != 0) {
        // The two close calls may change errno, so the reason is kept first.
        const int err = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return std::strerror(err);
    }
    // Both pointer arrays are built before the fork, because allocating memory in the child is not
    // async-signal-safe. They point into argv and env, which must not change before execve.
    std::vector<char*> cargv;
    for (std::string& arg : argv)
        cargv.push_back(arg.data());
    cargv.push_back(nullptr);
    // The tool writes its log lines to this descriptor instead of its day file; the setup's
    // entries replace those of the same name.
    auto replaced = [&setup](const char* entry) {
        // Compares the whole name: for NAME, "NAME=1" matches and "NAMES=1" does not.
        const auto named = [entry](const std::string& name) {
            return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
        };
        if (named(kToolLogVariable))
            return true;
        for (const std::string& e : setup.env)
            if (named(e.substr(0, e.find('='))))
                return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!replaced(*e))
            env.emplace_back(*e);
    // An inherited value of this variable has been dropped in either case, so a child started
    // without a log pipe is not pointed at a descriptor it does not have.
    if (setup.toolLog)
        env.push_back(std::string(kToolLogVariable) + "=" + std::to_string(kToolLogFd));
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    std::vector<char*> cenv;
    for (std::string& entry : env)
        cenv.push_back(entry.data());
    cenv.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t station = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the parent has threads (libusb's).
        // Killed when the forking thread ends (the station's main thread: the station), and gone
        // at once when the station died before this was set.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != station)
            _exit(127);
        setpgid(0, 0);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        // The copies that dup2 makes lose close-on-exec, so they survive execve. They come before
        // the log pipe is put on descriptor 3, as pipeFds[1] may itself have that number and would
        // be overwritten.
        dup2(pipeFds[1], STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        // Nothing else of the station's (its database lock, sockets of its libraries) reaches
        // the child, nor what the child leaves behind.
        close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        // When the log pipe already is descriptor 3, dup2 onto itself would do nothing and leave
        // close-on-exec set, so the flag is cleared by hand.
        if (logFds[1] == kToolLogFd)
            fcntl(kToolLogFd, F_SETFD, 0);
        else if (logFds[1] >= 0)
            dup2(logFds[1], kToolLogFd);
        // The handlers Signals installs, and its mask, are not the tool's.
        struct sigaction dfl {};
        // execve resets handled signals by itself but keeps ignored ones ignored, and
        // Signals::install ignores SIGPIPE.
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD})
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve failed. The message goes down the console pipe like the tool's
        // own output, and _exit avoids running the station's exit handlers in the child.
        static const char kFailed[] = "zqstation: can't run the tool\n";
        (void)!write(STDOUT_FILENO, kFailed, sizeof kFailed - 1);
        _exit(127);
    }
    const int forkErrno = errno;
    // The parent has to give up its write ends, or its reads would never see the end of the pipes.
    close(pipeFds[1]);
    if (logFds[1] >= 0)
        close(logFds[1]);
    if (devNull >= 0)
        close(devNull);
    if (pid < 0) {
        close(pipeFds[0]);
        if (logFds[0] >= 0)
            close(logFds[0]);
        return std::strerror(forkErrno);
    }
    // Both sides set the group, so a signal sent right after the fork reaches the child's group.
    setpgid(pid, pid);
    // Only the read ends become non-blocking; the child's write ends are separate open files and
    // keep blocking when a pipe is full.
    for (int fd : {pipeFds[0], logFds[0]})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // An entry still present under this owner would be overwritten along with its pid and
    // descriptors, so an owner is started again only after takeEnded has dropped its child.
    Child& child = m_children[owner];
    child = Child {};
    child.pid = pid;
    child.outFd = pipeFds[0];
    child.toolLogFd = logFds[0];
    child.output = setup.output ? setup.output : &m_output;
    child.interruptible = setup.interruptible;
    return {};
}

bool Children::anyInterruptible() const
{
    for (const auto& [owner, child] : m_children)
        if (child.interruptible)
            return true;
    return false;
}

void Children::addPollFds(std::vector<pollfd>& fds) const
{
    for (const auto& [owner, child] : m_children) {
        if (child.outFd >= 0)
            fds.push_back({child.outFd, POLLIN, 0});
        if (child.toolLogFd >= 0)
            fds.push_back({child.toolLogFd, POLLIN, 0});
    }
}

void Children::readReady(const std::vector<pollfd>& fds)
{
    for (const pollfd& ready : fds) {
        // The end of a pipe can be reported as POLLHUP without POLLIN, and only a read finds it
        // and closes the descriptor.
        if (!(ready.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        for (auto& [owner, child] : m_children) {
            if (ready.fd == child.outFd) {
                readOutput(owner, child);
                break;
            }
            if (ready.fd == child.toolLogFd) {
                readToolLog(owner, child);
                break;
            }
        }
    }
}

void Children::readOutput(const std::string& owner, Child& child)
{
    // The unterminated last line is announced without its text, since console has already received
    // those bytes as part of a chunk.
    drain_pipe(
        child.outFd, child.pending, [&](std::string_view chunk) { child.output->console(owner, chunk); },
        [&](const std::string& line) { child.output->consoleLine(owner, line); },
        [&](const std::string&) { child.output->consoleUnterminated(owner); });
}

void Children::readToolLog(const std::string& owner, Child& child)
{
    drain_pipe(
        child.toolLogFd, child.toolLogPending, [](std::string_view) {},
        [&](std::string line) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            child.output->toolLogLine(owner, line);
        },
        [&](const std::string& last) { child.output->toolLogLine(owner, last); });
}

void Children::reap()
{
    for (;;) {
        int status = 0;
        // Several exits can merge into one SIGCHLD, so this goes on until no exited child is left:
        // 0 means the others still run, -1 that there are none.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (auto& [owner, child] : m_children) {
            if (child.pid == pid) {
                child.exited = true;
                // An exit with 3 is stored as 3, a death by SIGKILL (9) as 137.
                child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
    }
}

// A step has ended once its child has exited and both its pipes have been read to the end.
void Children::takeEnded(const std::function<void(const std::string& owner, int status)>& ended)
{
    for (auto it = m_children.begin(); it != m_children.end();) {
        Child& child = it->second;
        if (!child.exited) {
            ++it;
            continue;
        }
        // Output written just before the exit may still be in the pipes, so they are read once
        // more here.
        if (child.outFd >= 0)
            readOutput(it->first, child);
        if (child.toolLogFd >= 0)
            readToolLog(it->first, child);
        // A pipe is still open when a process the child left behind holds it; the entry then waits
        // for that process or for closePipes.
        if (child.outFd >= 0 || child.toolLogFd >= 0) {
            ++it;
            continue;
        }
        // The entry is erased before the callback, which may start a child under the same owner.
        // The iterator already stands on the next entry, and inserting into a map does not
        // invalidate it.
        const std::string owner = it->first;
        const int status = child.status;
        it = m_children.erase(it);
        ended(owner, status);
    }
}

void Children::signalAll(int sig)
{
    // A negative pid addresses the process group, whose id is the child's pid because start made
    // it the group's leader.
    for (const auto& [owner, child] : m_children)
        if (child.interruptible)
            kill(-child.pid, sig);
}

void Children::signal(const std::string& owner, int sig)
{
    const auto it = m_children.find(owner);
    if (it != m_children.end())
        kill(-it->second.pid, sig);
}

void Children::closePipes(const std::string& owner)
{
    const auto it = m_children.find(owner);
    if (it == m_children.end())
        return;
    Child& child = it->second;
    if (child.outFd >= 0)
        readOutput(owner, child);
    if (child.toolLogFd >= 0)
        readToolLog(owner, child);
    // The reads above may have reached the end and closed a pipe themselves, so each descriptor is
    // checked again. The entry stays in the map for takeEnded to hand over.
    if (child.outFd >= 0) {
        if (!child.pending.empty())
            child.output->consoleUnterminated(owner);
        close(child.outFd);
        child.outFd = -1;
    }
    if (child.toolLogFd >= 0) {
        if (!child.toolLogPending.empty())
            child.output->toolLogLine(owner, child.toolLogPending);
        close(child.toolLogFd);
        child.toolLogFd = -1;
    }
    child.pending.clear();
    child.toolLogPending.clear();
}

Signals::~Signals()
{
    if (m_wake[0] < 0)
        return;
    // The handlers stay installed, so the descriptor is withdrawn before the pipe is closed;
    // otherwise a late signal could write to a closed or reused number.
    g_wakeFd = -1;
    close(m_wake[0]);
    close(m_wake[1]);
}

std::string Signals::install()
{
    // Non-blocking at both ends: drain stops when the pipe is empty, and a handler cannot hang on
    // a full one.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wake[0] = m_wake[1] = -1;
        return std::string("pipe: ") + std::strerror(errno);
    }
    // Set before the handlers are installed, so that the first signal already wakes the loop.
    g_wakeFd = m_wake[1];
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);
    struct sigaction child {};
    child.sa_handler = on_child_signal;
    // Only a child's end raises the signal, not its being stopped or continued.
    child.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of killing the station.
    signal(SIGPIPE, SIG_IGN);
    return {};
}

void Signals::drain()
{
    char drain[64];
    // The bytes only wake the loop and their values are dropped. A signal that arrives after this
    // writes a new byte, so draining before reading the counts and reaping misses nothing.
    while (read(m_wake[0], drain, sizeof drain) > 0) {
    }
}

int Signals::received(int sig)
{
    return sig == SIGINT ? g_interrupts : sig == SIGTERM ? g_terminations : sig == SIGHUP ? g_hangups : 0;
}

}  // namespace station
