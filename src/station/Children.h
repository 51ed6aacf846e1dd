// The children: each step's zqflasher (and each result hook) runs as a child of the station in a
// process group of its own, its console output and its log lines come through pipes, and it is
// reaped when it exits. A child never outlives the station: it is killed when the station's
// thread that forked it ends, which is the main thread. Also the station's signal handlers,
// which wake the loop's poll through a pipe.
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

// How a child is started.
struct ChildSetup {
    ChildOutput* output = nullptr;  // where its output goes; null: the Children's own
    bool toolLog = true;            // a pipe for the tool's log lines, named by ZQFLASHER_LOG_FD
    bool interruptible = true;      // signalAll reaches it (a step); false: only signal() does (a hook)
    std::vector<std::string> env;   // "NAME=VALUE" entries set in its environment
};

class Children {
public:
    explicit Children(ChildOutput& output) : m_output(output) {}
    ~Children();
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Forks and runs argv (argv[0] a path) under the owner's name, in a process group of its own,
    // stdin from /dev/null, stdout and stderr to one pipe, its log lines to a descriptor named by
    // ZQFLASHER_LOG_FD (unless setup says otherwise). The child is killed (SIGKILL) when the
    // thread that forked it ends, and does not run at all when the station is gone before it is
    // set up: call it from the station's main thread only. Empty when started, else why not
    // (strerror text).
    std::string start(const std::string& owner, std::vector<std::string> argv, const ChildSetup& setup = {});

    bool any() const { return !m_children.empty(); }
    // Whether a child that signalAll reaches (a step) is still there.
    bool anyInterruptible() const;

    // The descriptors to poll (appended to fds), and the reading of those that poll marked.
    void addPollFds(std::vector<pollfd>& fds) const;
    void readReady(const std::vector<pollfd>& fds);

    // Reaps every child that has exited (waitpid on any child, without waiting).
    void reap();

    // Each child that has exited and whose pipes are read to the end is forgotten here and handed
    // to ended with its exit status (128+N for signal N), in the owners' order; ended may start a
    // child again under the same owner.
    void takeEnded(const std::function<void(const std::string& owner, int status)>& ended);

    // A signal to the process group of every interruptible child.
    void signalAll(int sig);
    // A signal to the process group of the owner's child, when it has one.
    void signal(const std::string& owner, int sig);
    // Stops reading the owner's child: what its pipes hold is read, then they are closed, so that
    // a child that has exited ends although a process it left behind holds them.
    void closePipes(const std::string& owner);

private:
    struct Child {
        pid_t pid = -1;
        int outFd = -1;       // stdout and stderr
        int toolLogFd = -1;   // the tool's log lines
        bool exited = false;
        int status = 0;
        ChildOutput* output = nullptr;
        bool interruptible = true;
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
