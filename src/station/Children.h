// The children: each step's zqflasher runs as a child of the station in a process group of its
// own, its console output and its log lines come through two pipes, and it is reaped when it
// exits. Also the station's signal handlers, which wake the loop's poll through a pipe.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace station {

// Where the children's output goes; owner is the name a child was started under.
class ChildOutput {
public:
    virtual ~ChildOutput() = default;
    // The child's stdout and stderr, as they come.
    virtual void console(const std::string& owner, std::string_view chunk) = 0;
    // Each whole line of it, without its newline.
    virtual void consoleLine(const std::string& owner, const std::string& line) = 0;
    // The console pipe ended after a last line without its newline.
    virtual void consoleUnterminated(const std::string& owner) = 0;
    // Each of the tool's log lines: a whole line without its newline and the '\r' before it, or a
    // last line without its newline as it stands.
    virtual void toolLogLine(const std::string& owner, const std::string& line) = 0;
};

class Children {
public:
    explicit Children(ChildOutput& output) : m_output(output) {}
    ~Children();
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Forks and runs argv (argv[0] a path) under the owner's name, in a process group of its own,
    // stdin from /dev/null, its log lines to a descriptor named by ZQFLASHER_LOG_FD. Call it from
    // the station's main thread only: a parent-death signal set in the child follows the thread
    // that forked it. Empty when started, else why not (strerror text).
    std::string start(const std::string& owner, std::vector<std::string> argv);

    bool any() const { return !m_children.empty(); }

    // The descriptors to poll (appended to fds), and the reading of those that poll marked.
    void addPollFds(std::vector<pollfd>& fds) const;
    void readReady(const std::vector<pollfd>& fds);

    // Reaps every child that has exited (waitpid on any child, without waiting).
    void reap();

    // Each child that has exited and whose pipes are read to the end is forgotten here and handed
    // to ended with its exit status (128+N for signal N), in the owners' order; ended may start a
    // child again under the same owner.
    void takeEnded(const std::function<void(const std::string& owner, int status)>& ended);

    // A signal to every child's process group.
    void signalAll(int sig);

private:
    struct Child {
        pid_t pid = -1;
        int outFd = -1;       // stdout and stderr
        int toolLogFd = -1;   // the tool's log lines
        bool exited = false;
        int status = 0;
        std::string pending;  // output after its last newline
        std::string toolLogPending;
    };
    void readOutput(const std::string& owner, Child& child);
    void readToolLog(const std::string& owner, Child& child);

    ChildOutput& m_output;
    std::map<std::string, Child> m_children;  // by owner
};

// SIGINT, SIGTERM and SIGHUP are counted for the loop to act on; they and SIGCHLD wake the loop's
// poll through a pipe. SIGPIPE is ignored. The handlers stay for the life of the object.
class Signals {
public:
    Signals() = default;
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Makes the pipe and installs the handlers; empty when done, else why not.
    std::string install();
    int wakeFd() const { return m_wake[0]; }
    // Reads what the handlers wrote.
    void drain();
    // How many times SIGINT, SIGTERM or SIGHUP has come since the handlers were installed.
    static int received(int sig);

private:
    int m_wake[2] = {-1, -1};
};

}  // namespace station
