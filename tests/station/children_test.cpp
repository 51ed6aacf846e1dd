// The children: real child processes (sh) whose two pipes are read, whose exit is reaped and
// whose group is signalled, driven by a poll loop like the station's.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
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
