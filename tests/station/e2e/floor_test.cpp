// zqstation on a factory floor: slots, serials that must not collide, checks before any board,
// the line stopped after failures in a row, and the slot view of a terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "station_support.h"

using namespace stationtest;
using zq::Bench;
using zq::RunResult;

namespace {

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

// What a terminal shows after the bytes were written to it: cursor movement up to a line's start
// (ESC [ n F), erasing to the end of the screen (ESC [ J), CR and LF. Colour sequences are
// dropped, or kept when asked. Each frame drawn is also kept: every line the screen ever held.
struct Screen {
    std::vector<std::string> lines{""};
    std::vector<std::string> everShown;
    std::size_t row = 0;
    std::size_t sgr = 0;  // colour sequences seen

    explicit Screen(const std::string& bytes)
    {
        std::size_t col = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t end = i + 2;
                while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';'))
                    ++end;
                const std::string arg = bytes.substr(i + 2, end - i - 2);
                const char op = end < bytes.size() ? bytes[end] : '?';
                if (op == 'F') {
                    keep();
                    row -= std::min<std::size_t>(row, arg.empty() ? 1 : std::stoul(arg));
                    col = 0;
                } else if (op == 'J') {
                    keep();
                    lines[row].resize(std::min(col, lines[row].size()));
                    lines.resize(row + 1);
                } else if (op == 'm') {
                    ++sgr;
                } else {
                    ADD_FAILURE() << "unexpected sequence ESC [" << arg << op;
                }
                i = end;
            } else if (c == '\r') {
                col = 0;
            } else if (c == '\n') {
                ++row;
                col = 0;
                if (lines.size() <= row)
                    lines.emplace_back();
            } else {
                std::string& line = lines[row];
                if (line.size() <= col)
                    line.resize(col + 1, ' ');
                line[col++] = c;
            }
        }
        keep();
    }
    void keep() { everShown.insert(everShown.end(), lines.begin(), lines.end()); }
};

}  // namespace

TEST(StationFloor, TwoBoardsWithOneSerialAndASerialOutputTheLaterIsRefused)
{
    Bench b;
    b.addUsb("first", kLoader + "ports=1\nserial=DUP-1\n");
    b.addUsb("second", kLoader + "ports=2\nserial=DUP-1\n");
    b.addUsb("third", kLoader + "ports=3\nserial=OWN-3\n");
    b.writeFile("image.bin", zq::noise(64 * 1024, 8));
    RunResult r = RunStation(b, "WL 0x40 image.bin\nRL 0x40 128 copy-{serial}.bin\n", {"--count", "3", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(3u, results.size()) << r.out;
    std::size_t ok = 0;
    std::string refusedSlot;
    std::string reason;
    for (const auto& result : results) {
        if (Str(result, "result") == "ok") {
            ++ok;
            continue;
        }
        refusedSlot = Str(result, "slot");
        reason = Str(result, "reason");
        EXPECT_EQ(-1, Num(result, "failed_step")) << "refused before its first step";
    }
    EXPECT_EQ(2u, ok) << r.out;
    ASSERT_TRUE(refusedSlot == "1-1" || refusedSlot == "1-2") << r.out;
    const std::string other = refusedSlot == "1-1" ? "1-2" : "1-1";
    EXPECT_EQ("serial DUP-1 is also on slot " + other, reason);
    const std::string refused = refusedSlot == "1-1" ? "first" : "second";
    const std::string earlier = refusedSlot == "1-1" ? "second" : "first";
    EXPECT_TRUE(r.events("cbw", refused).empty()) << "nothing sent to the later board";
    EXPECT_TRUE(zq::noise(64 * 1024, 8) == b.storage(earlier).substr(0x40 * 512, 64 * 1024));
    EXPECT_TRUE(zq::noise(64 * 1024, 8) == zq::readFile(b.workDir() + "/copy-DUP-1.bin")) << "the earlier board's copy";
    EXPECT_TRUE(Contains(r.err, refusedSlot + " DUP-1 failed: serial DUP-1 is also on slot " + other + ", ")) << r.err;
}

TEST(StationFloor, BoardsThereAtTheStartRunInPortOrderThenArrivalsAndTheFirstOfADuplicateSerialIsKept)
{
    // Four boards on the bus at the start (ports 2 to 5, added newest port first), two of them with
    // one serial, and one plugged in at port 1 while they run; two jobs at a time. Port 3's run
    // ends before port 2's.
    Bench b;
    const auto slow = [](int ms) { return "fault=delay ms=" + std::to_string(ms) + " opcode=0x15\n"; };
    b.addUsb("p5", kLoader + "ports=5\nserial=DUP\n");
    b.addUsb("p4", kLoader + "ports=4\nserial=S4\n");
    b.addUsb("p3", kLoader + "ports=3\nserial=DUP\n" + slow(100));
    b.addUsb("p2", kLoader + "ports=2\nserial=S2\n" + slow(150));
    b.addUsb("late", kLoader + "ports=1\nserial=L1\nplug_at_ms=1000\n");
    b.writeFile("image.bin", zq::noise(1024 * 1024, 8));
    RunResult r = RunStation(b, "WL 0x40 image.bin\nRL 0x40 8 copy-{serial}.bin\n", {"--count", "5", "--jobs", "2", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(5u, results.size()) << r.out;
    auto first = [&](const std::string& dev) {
        const auto cbws = r.events("cbw", dev);
        return cbws.empty() ? -1.0 : cbws.front().real("t");
    };
    auto last = [&](const std::string& dev) {
        const auto cbws = r.events("cbw", dev);
        return cbws.empty() ? -1.0 : cbws.back().real("t");
    };
    for (const std::string dev : {"p2", "p3", "p4", "late"})
        ASSERT_GE(first(dev), 0) << dev;
    const auto plugged = r.events("enumerate", "late");
    ASSERT_EQ(1u, plugged.size());
    ASSERT_GT(plugged[0].real("t"), first("p2")) << "the late board came after the station's start";
    ASSERT_LT(plugged[0].real("t"), first("p4")) << "and while port 4 waited for a job";

    // Ports 2 and 3 first; port 4 when port 3 has ended; port 5 is refused; port 1 last.
    EXPECT_GT(first("p4"), last("p3"));
    EXPECT_GT(first("late"), last("p4"));
    EXPECT_TRUE(r.events("cbw", "p5").empty()) << "nothing sent to the second board with the serial";
    for (const auto& [slot, result] : std::vector<std::pair<std::string, std::string>> {
             {"1-2", "ok"}, {"1-3", "ok"}, {"1-4", "ok"}, {"1-5", "failed"}, {"1-1", "ok"}}) {
        const zq::JsonValue* found = nullptr;
        for (const auto& object : results)
            if (Str(object, "slot") == slot)
                found = &object;
        ASSERT_TRUE(found) << slot << "\n" << r.out;
        EXPECT_EQ(result, Str(*found, "result")) << slot;
        if (result == "failed") {
            EXPECT_EQ("serial DUP is also on slot 1-3", Str(*found, "reason"));
        }
    }
}

TEST(StationFloor, WhatWouldFailEveryBoardIsRefusedAtStart)
{
    Bench b;
    b.addUsb("board", kLoader + "ports=1\nserial=SN1\n");
    b.writeFile("image.bin", "image");
    const std::string w = b.workDir();
    std::filesystem::create_directories(w + "/sealed");
    std::filesystem::create_directories(w + "/ro-logs");
    // Root writes into a directory of mode 0555: an immutable one takes no file, even from root.
    const bool root = geteuid() == 0;
    for (const char* dir : {"/sealed", "/ro-logs"}) {
        const std::string path = w + dir;
        if (root)
            ASSERT_EQ(0, std::system(("chattr +i '" + path + "'").c_str())) << "chattr +i " << path;
        else
            ASSERT_EQ(0, chmod(path.c_str(), 0555));
    }
    struct Case {
        std::string recipe;
        std::vector<std::string> options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"TD\n", {"--log-dir", w + "/ro-logs"},
         "zqstation: can't write into the log directory " + w + "/ro-logs: Operation not permitted\n"},
        {"TD\nRL 0 1 out-{serail}.img\n", {},
         w + "/recipe.txt:2: unknown placeholder {serail} in \"out-{serail}.img\" (known: {location}, {serial})\n"},
        {"RL 0 1 sealed/out.img\n", {},
         w + "/recipe.txt:1: can't write \"sealed/out.img\": the directory \"sealed\": Operation not permitted\n"},
        {"RL 0 1 none/out-{serial}.img\n", {"--slots", w + "/missing.txt"},
         w + "/missing.txt: can't open the slots file: No such file or directory\n"},
        {"TD\n", {"--only-slots"}, "zqstation: --only-slots needs --slots\n"},
        {"TD\n", {"--stop-after", "0"}, "zqstation: --stop-after takes a whole number from 1, not \"0\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> options = c.options;
        options.push_back("--count=1");
        // The station runs in the work directory, where the recipe's relative paths are.
        const std::string args = [&] {
            std::string text;
            for (const std::string& a : StationArgs(b, c.recipe, options))
                text += " '" + a + "'";
            return text;
        }();
        RunResult r = b.runScript("cd \"$WORK\" && '" + StationPath() + "'" + args + "\n", 60);
        EXPECT_EQ(2, r.exitCode) << r.err;
        std::string expected = c.error;
        if (!root)
            for (const char* from : {"Operation not permitted"}) {
                const std::size_t at = expected.find(from);
                if (at != std::string::npos)
                    expected.replace(at, std::string(from).size(), "Permission denied");
            }
        EXPECT_TRUE(Contains(r.err, expected)) << r.err;
        EXPECT_TRUE(r.events("control").empty()) << "no board touched, not even its serial read";
        EXPECT_TRUE(r.events("cbw").empty());
    }
    if (root)
        for (const char* dir : {"/sealed", "/ro-logs"})
            std::system(("chattr -i '" + w + dir + "'").c_str());
    EXPECT_TRUE(std::filesystem::is_empty(w + "/ro-logs"));
}

TEST(StationFloor, SlotsNameEveryLineAndOnlySlotsLeavesTheOtherPortsAlone)
{
    Bench b;
    b.addUsb("a", kLoader + "bus=1\nports=1.4\nserial=SA\n");
    b.addUsb("b", kLoader + "bus=2\nports=1.5\nserial=SB\n");
    b.addUsb("stray", kLoader + "bus=1\nports=3\nserial=SX\n");
    const std::string slots = b.writeFile("slots.txt", "# bench\nA1 1-1.4 2-1.4\nA2 1-1.5 2-1.5\n");
    RunResult r = RunStation(b, "TD\n", {"--slots", slots, "--only-slots", "--count", "2", "--json"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(2u, results.size()) << r.out;
    for (const auto& result : results) {
        const std::string slot = Str(result, "slot");
        const std::string dev = slot == "A1" ? "a" : "b";
        EXPECT_TRUE(slot == "A1" || slot == "A2") << slot;
        EXPECT_EQ("ok", Str(result, "result"));
        EXPECT_EQ(1, Num(result, "attempts"));
        EXPECT_TRUE(Contains(Str(result, "started_at"), "T")) << Str(result, "started_at");
        EXPECT_LE(Str(result, "started_at"), Str(result, "ended_at"));
        const std::string log = zq::readFile(b.workDir() + "/" + Str(result, "log"));
        EXPECT_TRUE(Contains(Str(result, "log"), "-" + slot + "-S")) << Str(result, "log");
        EXPECT_EQ(0u, log.rfind("zqstation: slot " + slot + ", board at port " + (slot == "A1" ? "1-1.4" : "2-1.5"), 0))
            << log;
        EXPECT_EQ(1u, r.events("cbw", dev).size());
    }
    // Every line on the console starts with a slot's name, but the stray board's one report.
    for (const std::string& line : Lines(r.err)) {
        if (line.empty() || line.rfind("zqstation: ", 0) == 0)
            continue;
        EXPECT_TRUE(line.rfind("A1 ", 0) == 0 || line.rfind("A2 ", 0) == 0 || line.rfind("1-3 ", 0) == 0) << line;
    }
    EXPECT_EQ(1u, Count(r.err, "1-3 Loader board at a port no slot lists: left alone (--only-slots)\n")) << r.err;
    EXPECT_TRUE(r.events("cbw", "stray").empty());
}

TEST(StationFloor, StopAfterFailuresInARowAtOneLineStopsTheLine)
{
    Bench b;
    // Four boards, one job at a time; every write fails. After two failures at line 2 nothing new
    // starts: the boards still waiting are reported not started.
    for (int i = 1; i <= 4; ++i)
        b.addUsb("b" + std::to_string(i),
                 kLoader + "ports=" + std::to_string(i) + "\nserial=S" + std::to_string(i) + "\nfault=status opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(8 * 1024, 2));
    RunResult r = RunStation(b, "TD\nWL 0 image.bin\n", {"--jobs", "1", "--stop-after", "2", "--json"});
    EXPECT_EQ(3, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(4u, results.size()) << r.out;
    std::size_t failed = 0;
    std::size_t notStarted = 0;
    for (const auto& result : results) {
        if (Str(result, "result") == "failed") {
            ++failed;
            EXPECT_EQ(2, Num(result, "failed_step"));
        } else {
            EXPECT_EQ("not_started", Str(result, "result"));
            EXPECT_EQ(-1, Num(result, "started_at"));
            EXPECT_EQ("", Str(result, "log"));
            ++notStarted;
        }
    }
    EXPECT_EQ(2u, failed);
    EXPECT_EQ(2u, notStarted);
    EXPECT_TRUE(Contains(r.err, "zqstation: 2 boards in a row failed at line 2 (WL 0 image.bin): the line stops "
                                "(--stop-after 2)\n"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "zqstation: 0 ok, 2 failed, 0 interrupted, 2 not started\n")) << r.err;
    std::size_t touched = 0;
    for (int i = 1; i <= 4; ++i)
        touched += r.events("cbw", "b" + std::to_string(i)).empty() ? 0 : 1;
    EXPECT_EQ(2u, touched);
}

TEST(StationFloor, ARunFollowsItsBoardBackOnAnotherBusAfterDb)
{
    Bench b;
    // The board leaves bus 1 after DB's download and comes back at the same ports on bus 2, where
    // no board was: the run goes on there. A board that stays on bus 3 at those ports is its own.
    b.addUsb("mover", kMaskRom + "bus=1\nports=1.2\nserial=MV\nreenum_bus=2\n");
    b.addUsb("still", kLoader + "bus=3\nports=1.2\nserial=ST\n");
    SignedLoader(b, "loader.bin", dbtest::Pattern(4096, 5));
    RunResult r = RunStation(b, "DB loader.bin\nTD\n", {"--count", "2", "--json"}, 120);
    EXPECT_EQ(0, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(2u, results.size()) << r.out;
    for (const auto& result : results) {
        EXPECT_EQ("ok", Str(result, "result"));
        const std::string log = zq::readFile(b.workDir() + "/" + Str(result, "log"));
        const auto steps = StepLines(log);
        if (Str(result, "slot") == "1-1.2") {
            ASSERT_EQ(2u, steps.size()) << log;
            EXPECT_TRUE(Contains(steps[0], " -s 1-1.2 DB loader.bin")) << steps[0];
            EXPECT_TRUE(Contains(steps[1], " -s 2-1.2 TD")) << steps[1];
            EXPECT_TRUE(Contains(log, "zqstation: the board is now at port 2-1.2\n")) << log;
        } else {
            EXPECT_EQ("3-1.2", Str(result, "slot"));
            ASSERT_EQ(1u, steps.size()) << log;
            EXPECT_TRUE(Contains(steps[0], " -s 3-1.2 TD")) << steps[0];
        }
    }
    EXPECT_EQ(1u, r.events("cbw", "still").size());
}

TEST(StationFloor, AFailedWriteHasItsReasonInItsBoardsLogAndNoOther)
{
    Bench b;
    b.addUsb("good", kLoader + "ports=1\nserial=G1\n");
    b.addUsb("bad", kLoader + "ports=2\nserial=B2\nfault=status opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(128 * 1024, 6));
    RunResult r = RunStation(b, "TD\nWL 0x100 image.bin\n", {"--count", "2", "--json"});
    EXPECT_EQ(1, r.exitCode) << r.err;
    const auto results = JsonResults(r.out);
    ASSERT_EQ(2u, results.size()) << r.out;
    const auto* good = ResultOf(results, "101");
    const auto* bad = ResultOf(results, "102");
    ASSERT_TRUE(good && bad);
    const std::string badLog = zq::readFile(b.workDir() + "/" + Str(*bad, "log"));
    const std::string goodLog = zq::readFile(b.workDir() + "/" + Str(*good, "log"));
    // The tool's own log line, marked as one, between the step's start and its end.
    const std::size_t reason = badLog.find("\nzqflasher log: ");
    ASSERT_NE(std::string::npos, reason) << badLog;
    EXPECT_TRUE(Contains(badLog, "ZQU_WriteLBA failed")) << badLog;
    EXPECT_LT(badLog.find("step 2/2 (line 2)"), badLog.find("ZQU_WriteLBA failed"));
    EXPECT_LT(badLog.find("ZQU_WriteLBA failed"), badLog.find("step 2/2 ended with exit status 255"));
    EXPECT_FALSE(Contains(goodLog, "ZQU_WriteLBA failed")) << goodLog;
    EXPECT_TRUE(Contains(goodLog, "\nzqflasher log: ")) << "the good board's own log lines: " << goodLog;
    // Nothing went to the tool's day file instead.
    for (const std::string& line : b.logLines())
        EXPECT_FALSE(Contains(line, "ZQU_WriteLBA failed")) << line;
}

TEST(StationFloor, ASerialWithControlCharactersReachesNoConsoleLineAsThey)
{
    // ESC [2J, an OSC title ended by BEL, a tab, DEL and the 8-bit CSI (U+009B); two
    // boards with it, so that the second's refusal quotes it too. Off a terminal and on one.
    const std::string shown = "E\\x1b[2J\\x1b]0;t\\x07\\x09\\x7f\\xc2\\x9bZ";
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        Bench b;
        // The emulator's scenario file reads \t as a tab.
        const std::string keyed = "E\x1b[2J\x1b]0;t\x07\\t\x7f\xc2\x9bZ";
        b.addUsb("a", kLoader + "ports=1\nserial=" + keyed + "\n");
        b.addUsb("b", kLoader + "ports=2\nserial=" + keyed + "\n");
        const std::string recipe = "TD\nRL 0 1 copy-{serial}.bin\n";
        RunResult r;
        std::vector<std::string> lines;
        if (!terminal) {
            r = RunStation(b, recipe, {"--count", "2"});
            lines = Lines(r.out);
        } else {
            const std::string slots = b.writeFile("slots.txt", "A1 1-1\nA2 1-2\n");
            const std::string station = StationCommand(b, recipe, "--slots '" + slots + "' --count 2");
            r = b.runScript("cd \"$WORK\"\nscript -qec \"stty cols 200 rows 30; env TERM=xterm " + station +
                                "\" /dev/null\n",
                            120);
            lines = Screen(r.out).everShown;  // the view's own sequences taken out
        }
        EXPECT_EQ(1, r.exitCode) << r.err;
        std::string all;
        for (const std::string& line : lines) {
            const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
            EXPECT_EQ(line.end(), std::find_if(line.begin(), line.end(), control)) << line;
            all += line + "\n";
        }
        const std::string first = terminal ? "A1 " : "1-1 ";
        const std::string second = terminal ? "A2 " : "1-2 ";
        EXPECT_TRUE(Contains(all, first + shown + " ok, ")) << all;
        EXPECT_TRUE(Contains(all, second + shown + " failed: serial " + shown + " is also on slot " +
                                      (terminal ? "A1" : "1-1")))
            << all;
    }
}

TEST(StationFloor, TwentyEightSlotsOnAnEightyByTwentyFourTerminalAreAllShown)
{
    // The station in tmux, whose screen is read back as the operator sees it: 28 slots, a slow
    // board at the first, a quick one at the last.
    Bench b;
    b.addUsb("first", kLoader + "ports=1\nserial=F1\nfault=delay ms=40 opcode=0x15\n");
    b.addUsb("last", kLoader + "ports=28\nserial=L28\n");
    b.writeFile("image.bin", zq::noise(2 * 1024 * 1024, 3));
    std::string slots;
    std::vector<std::string> names;
    for (int i = 1; i <= 28; ++i) {
        names.push_back((i < 10 ? "S0" : "S") + std::to_string(i));
        slots += names.back() + " 1-" + std::to_string(i) + "\n";
    }
    const std::string slotsFile = b.writeFile("slots.txt", slots);
    b.writeFile("station.sh", "TERM=xterm " + StationCommand(b, "TD\nWL 0x10 image.bin\n", "--slots '" + slotsFile +
                                                             "' --count 2") + "\necho $? > \"$WORK/status\"\nsleep 60\n");
    const std::string tmux = "tmux -S \"$WORK/tmux.sock\" -f /dev/null ";
    RunResult r = b.runScript("cd \"$WORK\"\n" + tmux + "new-session -d -x 80 -y 24 \"sh '$WORK/station.sh'\"\n" +
                                  "n=0\nwhile [ ! -e status ] && [ $n -lt 600 ]; do\n"
                                  "  " + tmux + "capture-pane -p > screen-$n.txt; n=$((n+1)); sleep 0.1\ndone\n" +
                                  tmux + "capture-pane -p > screen-end.txt\n" + tmux + "kill-server\ncat status\n",
                              120);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("0\n", r.out) << "the station's exit status";

    // Every screen that shows the view shows every slot once (result lines aside); one of them
    // showed the first slot's board running; the last also has the totals and the summary at its
    // foot.
    auto everySlotOnce = [&](const std::string& screen) {
        std::string rows;
        for (const std::string& line : Lines(screen))
            if (!Contains(line, ", log ") && line.rfind("zqstation: ", 0) != 0)
                rows += line + "\n";
        for (const std::string& name : names) {
            const std::size_t at = rows.find(name + " ");
            EXPECT_NE(std::string::npos, at) << name << " missing from\n" << screen;
            EXPECT_EQ(std::string::npos, rows.find(name + " ", at + 1)) << name << " twice in\n" << screen;
        }
    };
    std::size_t viewScreens = 0;
    bool firstRunning = false;
    for (int n = 0; std::filesystem::exists(b.workDir() + "/screen-" + std::to_string(n) + ".txt"); ++n) {
        const std::string screen = zq::readFile(b.workDir() + "/screen-" + std::to_string(n) + ".txt");
        if (!Contains(screen, "boards/h"))
            continue;  // before the view's first drawing
        ++viewScreens;
        everySlotOnce(screen);
        firstRunning = firstRunning || Contains(screen, "S01 2/2 ");
    }
    EXPECT_GT(viewScreens, 0u);
    EXPECT_TRUE(firstRunning) << "the slow board's step seen while it ran";
    const std::string end = zq::readFile(b.workDir() + "/screen-end.txt");
    everySlotOnce(end);
    std::vector<std::string> tail;
    for (const std::string& line : Lines(end))
        if (!line.empty())
            tail.push_back(line);
    ASSERT_GE(tail.size(), 2u) << end;
    EXPECT_EQ(0u, tail[tail.size() - 2].rfind("ok 2  failed 0  yield 100.0%", 0)) << end;
    EXPECT_EQ("zqstation: 2 ok, 0 failed, 0 interrupted, 0 not started", tail.back()) << end;
    EXPECT_TRUE(Contains(end, "S01 ok F1")) << end;
    EXPECT_TRUE(Contains(end, "S28 ok L28")) << end;
}

TEST(StationFloor, TheSlotViewOnATerminalAt80And40Columns)
{
    for (const int columns : {80, 40}) {
        SCOPED_TRACE(columns);
        Bench b;
        // A1 writes slowly enough to show its percent; A2 fails its write; A3 stays empty.
        b.addUsb("a", kLoader + "bus=1\nports=1\nserial=S1\nfault=delay ms=15 opcode=0x15\n");
        b.addUsb("b", kLoader + "bus=1\nports=2\nserial=S2\nfault=status opcode=0x15\n");
        b.writeFile("image.bin", zq::noise(2 * 1024 * 1024, 11));
        const std::string slots = b.writeFile("slots.txt", "A1 1-1 2-1\nA2 1-2\nA3 1-3\n");
        const std::string station = StationCommand(b, "TD\nWL 0x10 image.bin\n", "--slots '" + slots + "' --count 2");
        // Colour at 80 columns; NO_COLOR at 40.
        const std::string env = columns == 80 ? "TERM=xterm" : "TERM=xterm NO_COLOR=1";
        RunResult r = b.runScript("cd \"$WORK\"\nscript -qec \"stty cols " + std::to_string(columns) + " rows 30; env " +
                                      env + " " + station + "\" /dev/null\n",
                                  120);
        EXPECT_EQ(1, r.exitCode) << r.err;
        const Screen screen(r.out);
        EXPECT_EQ(columns == 80, screen.sgr > 0) << "colour unless NO_COLOR";
        // Rows of the view (a slot's name and two blanks, or the totals) never wrap; result lines
        // scroll above them as any line does.
        for (const std::string& line : screen.everShown) {
            if (line.rfind("A1  ", 0) == 0 || line.rfind("A2  ", 0) == 0 || line.rfind("A3  ", 0) == 0 ||
                line.rfind("ok ", 0) == 0) {
                EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << "no row wraps: " << line;
            }
        }

        // While A1 wrote, its row showed the step and its percent before the command words.
        bool percentShown = false;
        for (const std::string& line : screen.everShown) {
            if (line.rfind("A1  step 2/2 ", 0) == 0 && line.size() > 17 && line[16] == '%') {
                percentShown = true;
                EXPECT_EQ(0u, line.find("A1  step 2/2 ")) << line;
                EXPECT_TRUE(Contains(line, "% S1 WL 0x10 image.bin")) << line;
            }
        }
        EXPECT_TRUE(percentShown) << r.out;

        // The screen at the end: the result lines, one row per slot, the totals, the summary.
        const auto& lines = screen.lines;
        std::vector<std::string> tail;
        for (const std::string& line : lines)
            if (!line.empty())
                tail.push_back(line);
        ASSERT_GE(tail.size(), 5u) << r.out;
        tail.erase(tail.begin(), tail.end() - 5);
        EXPECT_EQ(0u, tail[0].rfind("A1  S1 ok, ", 0)) << tail[0];
        EXPECT_EQ(0u, tail[1].rfind(std::string("A2  S2 failed at line 2, ").substr(0, columns - 1), 0)) << tail[1];
        EXPECT_EQ("A3  empty", tail[2]);
        EXPECT_EQ(0u, tail[3].rfind(std::string("ok 1  failed 1  yield 50.0%  ").substr(0, columns - 1), 0)) << tail[3];
        EXPECT_EQ("zqstation: 1 ok, 1 failed, 0 interrupted, 0 not started", tail[4]);
        EXPECT_EQ(1u, Count(r.out, "A2 S2 failed at line 2 (WL 0x10 image.bin) status 255: Write LBA failed!; "
                                   "Error: ZQU_WriteLBA failed, err=-8, "))
            << "one result line, with the tool's own words";
    }
}
