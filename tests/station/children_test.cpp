// The children: real child processes (sh) whose two pipes are read, whose exit is reaped and
// whose group is signalled, driven by a poll loop like the station's.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "station/Children.h"

using namespace station;

namespace {

struct Recorder : ChildOutput {
    void console(const std::string& owner, std::string_view chunk) override { out[owner] += chunk; }
    void consoleLine(const std::string& owner, const std::string& line) override { lines[owner].push_back(line); }
    void consoleUnterminated(const std::string& owner) override { ++unterminated[owner]; }
    void toolLogLine(const std::string& owner, const std::string& line) override { toolLog[owner].push_back(line); }

    std::map<std::string, std::string> out;
    std::map<std::string, std::vector<std::string>> lines;
    std::map<std::string, int> unterminated;
    std::map<std::string, std::vector<std::string>> toolLog;
};

// Turns of the loop until every child has ended (at most 20 s): each owner's exit status.
std::map<std::string, int> run_until_ended(Children& children)
{
    std::map<std::string, int> ended;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (children.any() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        children.addPollFds(fds);
        poll(fds.data(), fds.size(), 50);
        children.readReady(fds);
        children.reap();
        children.takeEnded([&](const std::string& owner, int status) { ended[owner] = status; });
    }
    return ended;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(Children, PipesAreReadToTheirEndAndTheExitStatusIsTaken)
{
    Recorder output;
    Children children(output);
    // The console's last line has no newline; the tool's log lines end in CRLF but for the last.
    ASSERT_EQ("", children.start("A1", {"/bin/sh", "-c",
                                        "printf 'one (5%%)\\ntwo'; printf 'log1\\r\\nlog2\\r' >&$ZQFLASHER_LOG_FD; "
                                        "read x && echo stdin; exit 3"}));
    ASSERT_EQ("", children.start("B2", {"/bin/sh", "-c", "echo $ZQFLASHER_LOG_FD; exec 3>&-; sleep 0.2; echo late"}));
    EXPECT_TRUE(children.any());
    const auto ended = run_until_ended(children);
    EXPECT_FALSE(children.any());
    EXPECT_EQ((std::map<std::string, int> {{"A1", 3}, {"B2", 0}}), ended);
    EXPECT_EQ("one (5%)\ntwo", output.out["A1"]) << "stdin is empty (/dev/null)";
    EXPECT_EQ(Lines({"one (5%)"}), output.lines["A1"]);
    EXPECT_EQ(1, output.unterminated["A1"]);
    EXPECT_EQ(Lines({"log1", "log2\r"}), output.toolLog["A1"]) << "a last line stands as it is";
    EXPECT_EQ("3\nlate\n", output.out["B2"]) << "read to its end after the log pipe closed";
    EXPECT_EQ(0, output.unterminated["B2"]);
}

TEST(Children, SignalsReachTheGroupAndNameTheStatus)
{
    Recorder output;
    Children children(output);
    // The shell's own child holds the pipes too: only a signal to the group ends both.
    ASSERT_EQ("", children.start("A1", {"/bin/sh", "-c", "sleep 30 & wait"}));
    ASSERT_EQ("", children.start("B2", {"/nonexistent/zqflasher", "TD"}));
    children.signalAll(SIGKILL);
    const auto ended = run_until_ended(children);
    EXPECT_EQ(128 + SIGKILL, ended.at("A1"));
    // A child killed before its exec, or one that cannot exec ("can't run the tool", 127).
    const int b2 = ended.at("B2");
    EXPECT_TRUE(b2 == 128 + SIGKILL || (b2 == 127 && output.out["B2"] == "zqstation: can't run the tool\n")) << b2;

    ASSERT_EQ("", children.start("C3", {"/nonexistent/zqflasher", "TD"}));
    EXPECT_EQ(127, run_until_ended(children).at("C3"));
    EXPECT_EQ("zqstation: can't run the tool\n", output.out["C3"]);
}

// A station killed (here a process of the test's that started a child, then SIGKILL): its child
// goes with it at once, instead of going on writing a board nobody watches.
TEST(Children, AChildDoesNotOutliveItsStation)
{
    char tmpl[] = "/tmp/zqchildXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string pidFile = dir + "/child.pid";
    const pid_t station = fork();
    ASSERT_GE(station, 0);
    if (station == 0) {
        Recorder output;
        Children children(output);
        children.start("A1", {"/bin/sh", "-c", "echo $$ > '" + pidFile + "'.tmp; mv '" + pidFile + "'.tmp '" +
                                                   pidFile + "'; exec sleep 30"});
        pause();
        _exit(0);
    }
    pid_t child = 0;
    for (int i = 0; i < 500 && child <= 0; ++i) {
        std::ifstream in(pidFile);
        if (!(in >> child))
            usleep(10000);
    }
    kill(station, SIGKILL);
    waitpid(station, nullptr, 0);
    ASSERT_GT(child, 0) << "the child never started";
    // Gone, or a zombie its new parent has yet to reap.
    auto gone = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        return text.empty() || text.find(") Z ") != std::string::npos;
    };
    const auto killed = std::chrono::steady_clock::now();
    while (!gone() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2))
        usleep(10000);
    EXPECT_TRUE(gone()) << "the child outlived its station";
    kill(child, SIGKILL);
    std::filesystem::remove_all(dir);
}
