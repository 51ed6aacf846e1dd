// RL stopped by a signal half-way (as a station stops its children): the new file beside the target
// is removed, the target stays as it was, and the tool ends with the signal's usual status.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReadInterrupted, SignalHalfWayLeavesNothingBesideTheTarget)
{
    struct Case {
        const char* name;
        int sig;
        bool targetExists;
    };
    const std::vector<Case> cases = {
        {"INT", SIGINT, true},
        {"TERM", SIGTERM, true},
        {"HUP", SIGHUP, true},
        {"INT", SIGINT, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + (tc.targetExists ? ", target exists" : ", no target"));
        zq::Bench b;
        b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\n");
        const std::string dir = b.workDir() + "/out";
        std::filesystem::create_directory(dir);
        const std::string target = dir + "/target.bin";
        const std::string old = "what the file held before\n";
        if (tc.targetExists)
            b.writeFile("out/target.bin", old);
        // 64 MiB, the whole board. A shell starts a background command with SIGINT ignored; env
        // puts it back to its default, as a station's child has it. The signal goes once the
        // progress reaches 50 %; the loop gives up after 60 s.
        const zq::RunResult r = b.runScript(
            "env --default-signal=INT \"$ZQ\" RL 0 131072 \"" + target + "\" >\"$WORK/rl.out\" 2>&1 &\n"
            "pid=$!\n"
            "n=0\n"
            "until grep -Eq '\\((5[0-9]|[6-9][0-9])%\\)' \"$WORK/rl.out\"; do\n"
            "  n=$((n+1)); [ $n -lt 6000 ] || break; sleep 0.01\n"
            "done\n"
            "kill -" + std::string(tc.name) + " $pid\n"
            "wait $pid\n"
            "echo $? >\"$WORK/rl.rc\"\n",
            90);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(zq::readFile(b.workDir() + "/rl.rc"), std::to_string(128 + tc.sig) + "\n");
        // Stopped half-way: the last line is a progress line short of 100 %.
        const std::string out = zq::readFile(b.workDir() + "/rl.out");
        const std::size_t last = out.rfind("Read LBA to file (");
        ASSERT_NE(last, std::string::npos) << out;
        const int percent = std::stoi(out.substr(last + 18));
        EXPECT_GE(percent, 50) << out;
        EXPECT_LT(percent, 100) << out;
        EXPECT_EQ(out.find("\r\n", last) + 2, out.size()) << out;
        if (tc.targetExists) {
            const std::string now = zq::readFile(target);
            EXPECT_TRUE(now == old) << "the target changed: " << now.size() << " bytes";
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"target.bin"});
        } else {
            EXPECT_TRUE(names_in(dir).empty());
        }
    }
}

// A signal that was ignored when RL started (a background job of a shell, nohup) stays ignored:
// RL reads on to the end and replaces the target.
TEST(ReadInterrupted, IgnoredSignalIsLeftIgnored)
{
    zq::Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nstorage_size=16777216\n");
    const std::string dir = b.workDir() + "/out";
    std::filesystem::create_directory(dir);
    const std::string target = dir + "/target.bin";
    b.writeFile("out/target.bin", "what the file held before\n");
    const zq::RunResult r = b.runScript(
        "\"$ZQ\" RL 0 32768 \"" + target + "\" >\"$WORK/rl.out\" 2>&1 &\n"
        "pid=$!\n"
        "n=0\n"
        "until grep -q '%)' \"$WORK/rl.out\"; do\n"
        "  n=$((n+1)); [ $n -lt 6000 ] || break; sleep 0.01\n"
        "done\n"
        "kill -INT $pid\n"
        "wait $pid\n"
        "echo $? >\"$WORK/rl.rc\"\n",
        90);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(zq::readFile(b.workDir() + "/rl.rc"), "0\n");
    const std::string out = zq::readFile(b.workDir() + "/rl.out");
    EXPECT_NE(out.find("Read LBA to file (100%)\r\n"), std::string::npos) << out;
    const std::string got = zq::readFile(target);
    EXPECT_TRUE(got == b.storage("board")) << "target of " << got.size() << " bytes differs from the board";
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"target.bin"});
}

}  // namespace

TEST(ReadInterrupted, OnlyTheMainThreadTakesSignals)
{
    // RL's handler runs on the thread that takes the signal; every other thread of the tool (those
    // libusb starts for it included) must block them. The board holds its first status for 3 s
    // while the threads' masks are read.
    zq::Bench b;
    b.addUsb("board", "vid=0x5a52\npid=0x0140\nbcdusb=0x0201\nfault=delay ms=3000 opcode=0x14 nth=1\n");
    const zq::RunResult r = b.runScript(
        "\"$ZQ\" RL 0 8 \"$WORK/x.bin\" >/dev/null 2>&1 &\n"
        "pid=$!\n"
        "n=0\n"
        "until [ $(ls /proc/$pid/task 2>/dev/null | wc -l) -ge 2 ]; do\n"
        "  n=$((n+1)); [ $n -lt 1000 ] || break; sleep 0.01\n"
        "done\n"
        "sleep 0.5\n"
        "echo pid=$pid\n"
        "for t in /proc/$pid/task/*; do echo \"task=${t##*/} $(grep SigBlk \"$t/status\")\"; done\n"
        "wait $pid\n",
        60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string pid = zq::word(r.out, "pid");
    int others = 0;
    bool sawMain = false;
    std::size_t pos = 0;
    while ((pos = r.out.find("task=", pos)) != std::string::npos) {
        const std::size_t end = r.out.find('\n', pos);
        const std::string line = r.out.substr(pos, end - pos);
        pos = end;
        const std::string tid = line.substr(5, line.find(' ') - 5);
        const unsigned long long mask = std::stoull(line.substr(line.rfind('\t') + 1), nullptr, 16);
        const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
        SCOPED_TRACE(line);
        if (tid == pid) {
            sawMain = true;
            EXPECT_EQ(mask & wanted, 0u) << "the main thread takes the signals";
        } else {
            ++others;
            EXPECT_EQ(mask & wanted, wanted);
        }
    }
    EXPECT_TRUE(sawMain) << r.out;
    EXPECT_GE(others, 1) << "libusb's event thread: " << r.out;
}
