// --on-result hooks as the station's loop runs them: real `sh -c` children of the loop's thread,
// their output into the logs and never to the terminal, one line when one fails, the time limit,
// and the station's stop leaving them alone.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "station/Hooks.h"

using namespace station;

namespace {

// Runs Hooks and Children on one thread against real shell commands, then checks the log files,
// the reported lines and the processes left behind. The fixture owns a temporary folder, the
// Children and the lines handed to the callback; a test builds a Hooks over them, posts records
// and turns loop(). That loop joins the two sides: it ticks the hooks, polls and reads the
// children, and passes an ended child's status on by owner. The sink here keeps only console
// chunks.
struct Steps : ChildOutput {
    void console(const std::string& owner, std::string_view chunk) override { out[owner] += chunk; }
    void consoleLine(const std::string&, const std::string&) override {}
    void consoleUnterminated(const std::string&) override {}
    void toolLogLine(const std::string&, const std::string&) override {}
    std::map<std::string, std::string> out;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zqhooksXXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<Hooks> make(const std::string& command, double timeout)
    {
        return std::make_unique<Hooks>(children, command, timeout, dir + "/station.log",
                                       [this](const std::string& line) { said.push_back(line); });
    }
    records::RunRecord record(const std::string& slot, std::int64_t id, const std::string& log)
    {
        records::RunRecord r;
        r.id = id;
        r.slot = slot;
        r.logPath = log;
        return r;
    }
    // Turns of a loop like the station's until the hooks are idle and no child is left (at most
    // 20 s); the steps' exit statuses by owner.
    std::map<std::string, int> loop(Hooks& hooks, const std::function<void()>& eachTurn = {})
    {
        std::map<std::string, int> ended;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((!hooks.idle() || children.any()) && std::chrono::steady_clock::now() < deadline) {
            hooks.tick(Clock::now());
            if (eachTurn)
                eachTurn();
            std::vector<pollfd> fds;
            children.addPollFds(fds);
            // Waits at most 20 ms even when no child writes, so tick() soon sees a time limit that
            // has passed.
            poll(fds.data(), fds.size(), 20);
            children.readReady(fds);
            children.reap();
            children.takeEnded([&](const std::string& owner, int status) {
                // A hook's status goes back to Hooks; a step's goes into the map, so a step that
                // has not ended is missing there and at() throws.
                if (owner == Hooks::owner())
                    hooks.ended(status, Clock::now());
                else
                    ended[owner] = status;
            });
        }
        return ended;
    }

    std::string dir;
    Steps steps;
    Children children {steps};
    std::vector<std::string> said;
};

}  // namespace

TEST_F(HooksTest, OutputGoesToTheLogsAndTheTerminalGetsOneLineWhenAHookFails)
{
    const std::string boardLog = dir + "/board.log";
    std::ofstream(boardLog) << "zqstation: result: 1-3 SN1 ok\n";
    // The counting loop alone writes 3000 lines (28,890 bytes); then come a line on stderr and a
    // last piece without a newline. Only slot 1-3 leaves with 7, the other falls through to exit
    // 0.
    auto hooks = make("echo \"record $ZQ_RECORD_ID at $ZQ_SLOT\"; i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; "
                      "i=$((i+1)); done; echo err >&2; printf last; [ \"$ZQ_SLOT\" = 1-3 ] && exit 7; exit 0",
                      10);
    hooks->post(record("1-3", 12, boardLog));
    hooks->post(record("1-4", 13, ""));  // ok, and without a board log
    loop(*hooks);
    EXPECT_EQ(std::vector<std::string> {"hook for 1-3 failed with exit status 7, output in " + boardLog}, said);
    EXPECT_TRUE(steps.out.empty()) << "no hook output reaches the steps' side";

    const std::string board = slurp(boardLog);
    // The last pattern spans two lines: the unterminated piece must get its newline before the
    // closing line is written.
    for (const char* line : {"zqstation: result: 1-3 SN1 ok\n", "hook: record 12 at 1-3\n", "hook: line 2999\n",
                                    "hook: err\n", "hook: last\nzqstation: hook ended with exit status 7 after "})
        EXPECT_TRUE(has(board, line)) << line;
    EXPECT_FALSE(has(board, "1-4")) << "the other hook's output is not this board's";
    const std::string station = slurp(dir + "/station.log");
    for (const char* line : {" 1-3 record 12 hook started: sh -c ", " 1-3 record 12 hook: line 0\n",
                                    " 1-3 record 12 hook ended with exit status 7 after ",
                                    " 1-4 record 13 hook: record 13 at 1-4\n", " 1-4 record 13 hook ended with exit status 0 "})
        EXPECT_TRUE(has(station, line)) << line;
}

TEST_F(HooksTest, AHookThatHangsIsKilledWithItsGroupAndTheStationsStopLeavesItAlone)
{
    const std::string pidFile = dir + "/child.pid";
    // The shell waits on a background sleep, so killing the shell alone would leave that sleep
    // running; its process id goes to the file for the check at the end.
    auto hooks = make("sleep 30 & echo $! > '" + pidFile + "'; wait", 0.5);
    hooks->post(record("1-3", 12, ""));
    ASSERT_EQ("", children.start("A1", {"/bin/sh", "-c", "sleep 30"}));
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    const auto ended = loop(*hooks, [&] {
        // The 100 ms give the hook and A1 time to start, and the flag sends the signal once.
        if (!stopped && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) {
            children.signalAll(SIGINT);  // the station stops
            stopped = true;
        }
    });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(128 + SIGINT, ended.at("A1"));
    EXPECT_EQ(std::vector<std::string> {"hook for 1-3 ran longer than its time limit (0.5 s) and was killed, output in " +
                                        dir + "/station.log"},
              said);
    // Had the stop at 100 ms ended the hook too, the loop would have finished well before 0.5 s.
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(has(slurp(dir + "/station.log"), " 1-3 record 12 hook killed after its time limit, "));
    const pid_t child = static_cast<pid_t>(std::atoi(slurp(pidFile).c_str()));
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Signal 0 only probes. A killed orphan still answers it until its new parent reaps it, so
        // state Z after the bracketed name in stat, as in "(sleep) Z 1", counts as gone too.
        gone = kill(child, 0) != 0 || has(slurp("/proc/" + std::to_string(child) + "/stat"), ") Z ");
        if (!gone)
            usleep(20000);
    }
    EXPECT_TRUE(gone) << "the hook's own child outlived its time limit";
}

// A hook that leaves a process in a session of its own holding its output: it ends at its time
// limit all the same, and the hooks after it run.
TEST_F(HooksTest, AHookWhoseOutputOutlivesItEndsAtItsTimeLimit)
{
    const std::string pidFile = dir + "/daemon.pid";
    // setsid takes the process out of the hook's group, so a kill of the group misses it while it
    // holds the inherited output open. The inner sh gets the file name as $0 and writes its own id
    // there; exec keeps that id for the sleep.
    auto hooks = make("if [ \"$ZQ_SLOT\" = 1-3 ]; then setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + pidFile +
                          "' & fi; echo done",
                      0.5);
    hooks->post(record("1-3", 12, ""));
    hooks->post(record("1-4", 13, ""));
    const auto start = std::chrono::steady_clock::now();
    loop(*hooks);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const pid_t daemon = static_cast<pid_t>(std::atoi(slurp(pidFile).c_str()));
    // The test ends this process itself, before the ASSERT below can return. The guard matters: an
    // empty file gives 0, and kill(0, SIGKILL) would hit the test's own process group.
    if (daemon > 0)
        kill(daemon, SIGKILL);
    EXPECT_TRUE(hooks->idle());
    // Well under the 30 s sleep, so the end can't have come from the output closing.
    EXPECT_LT(took, 10.0);
    ASSERT_EQ(1u, said.size());
    EXPECT_TRUE(has(said[0], "hook for 1-3 ran longer than its time limit (0.5 s) and was killed")) << said[0];
    EXPECT_TRUE(has(slurp(dir + "/station.log"), " 1-4 record 13 hook ended with exit status 0 "));
}
