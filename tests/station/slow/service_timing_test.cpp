// zqstation as a service, cases that wait on slow boards and on time: a reload while a board runs,
// SIGTERM's drain and its time limit, and what the service manager's notify socket hears.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "page/http.h"
#include "service_support.h"
#include "station_support.h"

using namespace stationtest;
using namespace servicetest;
using zq::Bench;
using zq::RunResult;

namespace {

// How many board logs of a folder show a WL under way.
std::size_t Writing(Bench& b, const std::string& logs)
{
    // grep -l names a log once however many lines match, so the number of lines is the number of
    // logs. The glob stays outside the quotes for the shell to expand. While no log exists yet,
    // grep's complaint is dropped and the count is 0, so callers can poll this from the start.
    return Lines(Shell("grep -l 'Write LBA from file' '" + b.workDir() + "/" + logs + "'/*.log 2>/dev/null")).size();
}

// Replaces a file whole (written beside it, then renamed), as an editor or a deployment does.
void Replace(Bench& b, const std::string& name, const std::string& text)
{
    // The new file lies in the same folder, so the rename swaps the name in one step: a reader
    // opens either the old file or the new one, and not a half-written one. Writing in place would
    // let the station read part of a recipe or image.
    b.writeFile(name + ".new", text);
    std::filesystem::rename(b.workDir() + "/" + name + ".new", b.workDir() + "/" + name);
}

// The station started in the background by a script that waits for the file "stop", then sends it
// SIGTERM; its pid in station.pid.
class Background {
public:
    // Returns at once while runScript blocks in a thread. The command gets " &" appended, so it
    // has to bring its own redirections and be one simple command: $! must be the station's own
    // pid, since both the test and the script send signals to it. The Bench must outlive this
    // object.
    Background(Bench& b, const std::string& command, unsigned watchdog = 240) : m_b(b)
    {
        // The thread writes m_run through this, so nothing may read m_run before the join in
        // finish().
        m_thread = std::thread([this, command, watchdog] {
            m_run = m_b.runScript("cd \"$WORK\"\n" + command + " &\necho $! >station.pid\n"
                                  "while [ ! -e stop ]; do sleep 0.1; done\n"
                                  "kill -TERM $(cat station.pid); wait $(cat station.pid); echo rc=$?\n",
                                  watchdog);
        });
    }
    // Also covers a test that an ASSERT leaves early: the station is stopped and the thread
    // joined, where destroying a joinable std::thread would end the whole test program.
    ~Background() { finish(); }
    // Blocks until the script has written the pid, for up to 30 s, and gives 0 when it never did.
    pid_t pid()
    {
        WaitFor([this] { return !zq::readFile(m_b.workDir() + "/station.pid").empty(); }, std::chrono::seconds(30));
        // The leading "0" makes an empty file parse as 0, where std::stol would throw; "01234\n"
        // gives 1234.
        return static_cast<pid_t>(std::stol("0" + zq::readFile(m_b.workDir() + "/station.pid")));
    }
    // Creates the file "stop", which the script looks for every 0.1 s, then joins once the station
    // has exited. A later call finds nothing to join and returns the same result, so a test may
    // call it before the destructor does.
    const RunResult& finish()
    {
        if (m_thread.joinable()) {
            m_b.writeFile("stop", "");
            m_thread.join();
        }
        return m_run;
    }

private:
    Bench& m_b;
    std::thread m_thread;
    RunResult m_run;
};

// The nth result by start time, counted from 0, or null when there are fewer. The pointers lead
// into the caller's vector, which must outlive them. The times are compared as text, and the
// vector itself keeps its order.
const zq::JsonValue* Started(const std::vector<zq::JsonValue>& results, std::size_t nth)
{
    std::vector<const zq::JsonValue*> order;
    for (const auto& r : results)
        order.push_back(&r);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return Str(*a, "started_at") < Str(*b, "started_at"); });
    return nth < order.size() ? order[nth] : nullptr;
}

}  // namespace

// Two reloads arrive while the first board writes: a good recipe, then a broken one. Logs,
// storage, records, metrics and notify messages must then agree that the first board kept the old
// recipe and the second got the good new one.
TEST(ServiceSlow, SighupGivesTheNextBoardTheNewRecipeWhileTheRunningOneKeepsItsOwnAndABrokenFileChangesNothing)
{
    Bench b;
    // Each WRITE_LBA is answered 80 ms late: a 2 MiB write takes some 2.6 s. One job at a time: the
    // second board waits for the first.
    for (const char* name : {"x", "y"})
        b.addUsb(name, kLoader + "ports=" + std::string(name[0] == 'x' ? "1" : "2") + "\nserial=SN-" + name +
                           "\nfault=delay ms=80 opcode=0x15\n");
    const std::string a = zq::noise(2 * 1024 * 1024, 1);
    const std::string bb = zq::noise(2 * 1024 * 1024, 2);
    b.writeFile("a.bin", a);
    b.writeFile("b.bin", bb);
    // The running board is in the old recipe's first step when the new one comes: its second step
    // is still the old recipe's.
    const std::string oldRecipe = "WL 0 a.bin\nTD\n";
    // The steps are in the opposite order and name another image, so a run that changed recipe
    // midway would show in its step lines as well as in the board's storage.
    const std::string newRecipe = "TD\nWL 0 b.bin\n";
    // recipe.txt is overwritten twice below; this copy keeps the old text so that its hash can be
    // compared with the records at the end.
    b.writeFile("old.txt", oldRecipe);
    b.writeFile("recipe.txt", oldRecipe);
    // Port 0 lets the system pick a free port, which the test reads from the station's output
    // further down.
    b.writeFile("station.conf", "recipe = recipe.txt\njobs = 1\njson = yes\nhttp = 127.0.0.1:0\n");
    // Bound before the station starts, or its first READY=1 would find no socket. Being declared
    // before the station, it is also destroyed after it, so the socket is read until the station
    // has exited.
    NotifySocket manager(b.workDir() + "/notify");
    Background station(b, "NOTIFY_SOCKET=\"$WORK/notify\" '" + StationPath() +
                              "' --tool \"$ZQ\" --log-dir logs --config \"$WORK/station.conf\" >out.json 2>err.txt");
    const pid_t pid = station.pid();
    // Must stop the test here: kill() with pid 0 would signal the test's own process group.
    ASSERT_GT(pid, 0);
    const auto err = [&b] { return zq::readFile(b.workDir() + "/err.txt"); };
    const auto results = [&b] { return Lines(zq::readFile(b.workDir() + "/out.json")).size(); };

    ASSERT_TRUE(WaitFor([&] { return Writing(b, "logs") == 1; }, std::chrono::seconds(60))) << err();
    Replace(b, "recipe.txt", newRecipe);
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(WaitFor([&] { return Contains(err(), "zqstation: reloaded: "); }, std::chrono::seconds(30))) << err();
    // Without this the test could pass for the wrong reason: a reload taken after the first board
    // had ended would say nothing about a running board.
    EXPECT_EQ(0u, results()) << "the first board was still writing when the new recipe was taken";

    // A recipe whose file is missing: refused whole, said on the console and the page.
    Replace(b, "recipe.txt", "TD\nWL 0 missing.bin\n");
    ASSERT_EQ(0, kill(pid, SIGHUP));
    // err.txt still holds the line of the first reload, so the wait is for words that line does
    // not have. The ":2: " expected next is the recipe line with the missing file.
    ASSERT_TRUE(WaitFor([&] { return Contains(err(), "reload refused"); }, std::chrono::seconds(30))) << err();
    EXPECT_TRUE(Contains(err(), "zqstation: reload refused, the station keeps its configuration: " + b.workDir() +
                                    "/recipe.txt:2: "))
        << err();
    std::smatch m;
    // The match results point into the searched string, so err() is kept in a variable that lives
    // as long as m is used.
    const std::string printed = err();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex("page at http://127\\.0\\.0\\.1:([0-9]+)/"))) << printed;
    const unsigned port = static_cast<unsigned>(std::stoul(m[1]));
    ASSERT_TRUE(WaitFor([&] { return Contains(pagetest::Get(port, "/api/state").body, "Reload refused"); },
                        std::chrono::seconds(5)));
    const std::string metrics = pagetest::Get(port, "/metrics").body;
    EXPECT_TRUE(Contains(metrics, "\nzqstation_config_last_reload_successful 0\n")) << metrics;
    // recipe.txt holds the refused text by now, so the accepted recipe is written again to be
    // hashed. The metrics must show a failed reload and, beside it, the hash of the recipe still
    // in force.
    b.writeFile("new.txt", newRecipe);
    EXPECT_TRUE(Contains(metrics, "sha256=\"" + Sha256(b.workDir() + "/new.txt") + "\"} 1\n")) << metrics;

    // Both boards must be done before finish() sends SIGTERM, or the second could be left
    // unstarted and the exit status would not be 0.
    ASSERT_TRUE(WaitFor([&] { return results() >= 2; }, std::chrono::seconds(90))) << err();
    const RunResult& r = station.finish();
    EXPECT_EQ("rc=0\n", r.out) << r.err << err();

    const auto json = JsonResults(zq::readFile(b.workDir() + "/out.json"));
    ASSERT_EQ(2u, json.size());
    const zq::JsonValue* first = Started(json, 0);
    const zq::JsonValue* second = Started(json, 1);
    EXPECT_EQ("ok", Str(*first, "result"));
    EXPECT_EQ("ok", Str(*second, "result"));
    // The log path in a result is relative to the folder the station was started in, the work
    // folder.
    const auto steps = [&b](const zq::JsonValue* result) {
        return StepLines(zq::readFile(b.workDir() + "/" + Str(*result, "log")));
    };
    ASSERT_EQ(2u, steps(first).size());
    ASSERT_EQ(2u, steps(second).size());
    EXPECT_TRUE(Contains(steps(first)[0], " WL 0 a.bin")) << steps(first)[0];
    EXPECT_TRUE(Contains(steps(first)[1], " TD")) << steps(first)[1];
    EXPECT_TRUE(Contains(steps(second)[0], " TD")) << steps(second)[0];
    EXPECT_TRUE(Contains(steps(second)[1], " WL 0 b.bin")) << steps(second)[1];
    // Drops "SN-" from the serial, which leaves the name the board has in the Bench: "SN-x" gives
    // "x".
    const auto board = [](const zq::JsonValue* result) { return Str(*result, "serial").substr(3); };
    // Compared inside EXPECT_TRUE so that a failure does not print 2 MiB of noise; only the range
    // the recipe wrote is compared.
    EXPECT_TRUE(b.storage(board(first)).substr(0, a.size()) == a) << "the running board finished with the old recipe";
    EXPECT_TRUE(b.storage(board(second)).substr(0, bb.size()) == bb) << "the next board ran the new one";

    // The records name the recipe each run had.
    const std::string report =
        Shell("'" + StationPath() + "' --report --format json --log-dir '" + b.workDir() + "/logs'");
    const auto records = JsonResults(report);
    ASSERT_EQ(2u, records.size()) << report;
    std::map<std::string, std::string> recipeOf;
    for (const auto& record : records)
        recipeOf[Str(record, "serial")] = Str(record, "recipe_sha256");
    EXPECT_EQ(Sha256(b.workDir() + "/old.txt"), recipeOf[Str(*first, "serial")]);
    EXPECT_EQ(Sha256(b.workDir() + "/new.txt"), recipeOf[Str(*second, "serial")]);

    // The manager heard each reload begin and end, then the stop.
    std::vector<std::string> kinds;
    // Cut at the first '=', because a RELOADING message carries a time that differs on every run.
    // The refused reload must end in READY too, hence two pairs after the first READY.
    for (const std::string& text : manager.texts({"READY=1", "RELOADING=1", "STOPPING=1"}))
        kinds.push_back(text.substr(0, text.find('=')));
    EXPECT_EQ((std::vector<std::string> {"READY", "RELOADING", "READY", "RELOADING", "READY", "STOPPING"}), kinds);
    for (const std::string& text : manager.texts({"RELOADING=1"}))
        EXPECT_TRUE(std::regex_match(text, std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"))) << text;
}

TEST(ServiceSlow, AReloadTakesAnImageReplacedMidShift)
{
    Bench b;
    // "first" runs at once; "next" is plugged in 10 s after the start, after the image was replaced
    // and the station reloaded.
    b.addUsb("first", kLoader + "ports=1\nserial=FIRST\n");
    // The 10 s are the room for everything up to the second reload check: first board done, image
    // replaced, change noticed, reload taken.
    b.addUsb("next", kLoader + "ports=2\nserial=NEXT\nplug_at_ms=10000\n");
    const std::string before = zq::noise(256 * 1024, 11);
    const std::string after = zq::noise(256 * 1024, 12);
    b.writeFile("image.bin", before);
    b.writeFile("recipe.txt", "WL 0 image.bin\n");
    b.writeFile("station.conf", "recipe = recipe.txt\njson = yes\n");
    Background station(b, "'" + StationPath() + "' --tool \"$ZQ\" --log-dir logs --config \"$WORK/station.conf\"" +
                              " >out.json 2>err.txt");
    const pid_t pid = station.pid();
    ASSERT_GT(pid, 0);
    const auto err = [&b] { return zq::readFile(b.workDir() + "/err.txt"); };
    const auto results = [&b] { return JsonResults(zq::readFile(b.workDir() + "/out.json")); };
    ASSERT_TRUE(WaitFor([&] { return results().size() == 1; }, std::chrono::seconds(30))) << err();

    // Replaced: no new run would take it, until a reload does.
    Replace(b, "image.bin", after);
    // The station has to notice the new file before the SIGHUP is sent, so this shows that the
    // change alone is reported and that the reload is what accepts it.
    ASSERT_TRUE(WaitFor([&] { return Contains(err(), "image.bin changed since the station started"); },
                        std::chrono::seconds(8)))
        << err();
    ASSERT_EQ(0, kill(pid, SIGHUP));
    ASSERT_TRUE(WaitFor([&] { return Contains(err(), "zqstation: reloaded: "); }, std::chrono::seconds(10))) << err();
    EXPECT_TRUE(results().size() == 1) << "the reload came before the next board";

    ASSERT_TRUE(WaitFor([&] { return results().size() == 2; }, std::chrono::seconds(60))) << err();
    const RunResult& r = station.finish();
    EXPECT_EQ("rc=0\n", r.out) << err();
    const auto json = results();
    EXPECT_EQ("ok", Str(json[1], "result")) << err();
    EXPECT_EQ("NEXT", Str(json[1], "serial"));
    EXPECT_TRUE(b.storage("first").substr(0, before.size()) == before);
    EXPECT_TRUE(b.storage("next").substr(0, after.size()) == after) << "the next board got the new image";
    // Each record names the image its board got.
    const auto records = JsonResults(
        Shell("'" + StationPath() + "' --report --format json --log-dir '" + b.workDir() + "/logs'"));
    ASSERT_EQ(2u, records.size());
    // image.bin now has the new content, so the old bytes are written under another name to be
    // hashed.
    b.writeFile("before.bin", before);
    std::map<std::string, std::string> imageOf;
    for (const auto& record : records) {
        const auto inputs = record.fields.find("inputs");
        // The end check comes first, so a record without inputs fails here and is not
        // dereferenced. The recipe reads one file, hence one input.
        ASSERT_TRUE(inputs != record.fields.end() && inputs->second.items.size() == 1) << Str(record, "serial");
        imageOf[Str(record, "serial")] = Str(inputs->second.items[0], "sha256");
    }
    EXPECT_EQ(Sha256(b.workDir() + "/before.bin"), imageOf["FIRST"]);
    EXPECT_EQ(Sha256(b.workDir() + "/image.bin"), imageOf["NEXT"]);
}

TEST(ServiceSlow, SigtermLetsTheRunningBoardFinishAndStartsNoOther)
{
    Bench b;
    // Two boards write 4 MiB at 150 ms a WRITE_LBA (some 10 s); one job: the one that does not
    // start first waits. "late" is plugged in 5 s after the start, after the SIGTERM.
    b.addUsb("one", kLoader + "ports=1\nserial=ONE\nfault=delay ms=150 opcode=0x15\n");
    b.addUsb("two", kLoader + "ports=2\nserial=TWO\nfault=delay ms=150 opcode=0x15\n");
    b.addUsb("late", kLoader + "ports=3\nserial=LATE\nplug_at_ms=5000\n");
    const std::string image = zq::noise(4 * 1024 * 1024, 5);
    b.writeFile("image.bin", image);
    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\n", "--json --jobs 1");
    // The shell does the timing: it looks for the write every 20 ms, at most 600 times, then sends
    // SIGTERM. term_ms runs from the start to the signal, ms from the signal to the exit.
    RunResult r = b.runScript(
        "cd \"$WORK\"\nt0=$(date +%s%N)\n" + station + " >out.json 2>err.txt &\npid=$!\n"
        "i=0; while ! grep -q 'Write LBA from file' logs/*.log 2>/dev/null && [ $i -lt 600 ]; do sleep 0.02; i=$((i+1)); done\n"
        "t1=$(date +%s%N); kill -TERM $pid; wait $pid; rc=$?; t2=$(date +%s%N)\n"
        "echo \"rc=$rc term_ms=$(( (t1 - t0) / 1000000 )) ms=$(( (t2 - t1) / 1000000 ))\"\n",
        180);
    const auto w = zq::words(r.out);
    ASSERT_TRUE(w.count("rc") && w.count("ms") && w.count("term_ms")) << r.out << r.err;
    // The late board comes at 5000 ms; 4500 keeps a margin, so that it surely arrives during the
    // drain.
    EXPECT_LT(std::stol(w.at("term_ms")), 4500) << "the SIGTERM came before the late board";
    EXPECT_EQ("1", w.at("rc")) << "a board not started";
    const std::string err = zq::readFile(b.workDir() + "/err.txt");
    EXPECT_TRUE(Contains(err, "zqstation: SIGTERM: no new run starts; 1 run going may end within 120.00 s")) << err;
    EXPECT_TRUE(Contains(err, "zqstation: 1 ok, 0 failed, 0 interrupted, 1 not started\n")) << err;

    const auto results = JsonResults(zq::readFile(b.workDir() + "/out.json"));
    ASSERT_EQ(2u, results.size());
    // Either board may start first, so the test learns from the results which one ran and which
    // one waited.
    std::string ran, waited;
    for (const auto& result : results) {
        if (Str(result, "result") == "ok") {
            ran = Str(result, "serial");
        } else {
            waited = Str(result, "serial");
            EXPECT_EQ("not_started", Str(result, "result"));
            EXPECT_EQ("the station stopped before its run", Str(result, "reason"));
        }
    }
    ASSERT_TRUE(ran.size() == 3 && waited.size() == 3 && ran != waited) << "the running board finished its run";
    // Turns a serial into the board's name in the Bench: "ONE" gives "one".
    const auto name = [](std::string serial) {
        for (char& c : serial)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return serial;
    };
    EXPECT_TRUE(image == b.storage(name(ran)).substr(0, image.size()));
    EXPECT_TRUE(r.events("cbw", name(waited)).empty());
    // Shows that the board did appear; otherwise the two empty event lists below would prove
    // nothing.
    ASSERT_EQ(1u, r.events("enumerate", "late").size()) << "the late board came while the station drained";
    EXPECT_TRUE(r.events("cbw", "late").empty());
    EXPECT_TRUE(r.events("control", "late").empty()) << "the station did not even read its serial";
}

TEST(ServiceSlow, TheDrainTimeRunsOutAndASecondSigtermStopsAtOnce)
{
    Bench b;
    // A 4 MiB write at 150 ms a WRITE_LBA: some 10 s, longer than either stop waits.
    b.addUsb("slow", kLoader + "ports=1\nserial=SLOW\nfault=delay ms=150 opcode=0x15\n");
    b.writeFile("image.bin", zq::noise(4 * 1024 * 1024, 6));
    const std::string station = StationCommand(b, "TD\nWL 0 image.bin\n", "--json");
    const auto writing = [](const std::string& logs) {
        return "i=0; while ! grep -q 'Write LBA from file' " + logs +
               "/*.log 2>/dev/null && [ $i -lt 600 ]; do sleep 0.02; i=$((i+1)); done\n";
    };
    // Two stations run one after the other on the same board. Each has its own log folder, so the
    // wait for the second write cannot be met by the first run's log.
    RunResult r = b.runScript(
        "cd \"$WORK\"\n" + station + " --drain-timeout 1 --log-dir one >one.json 2>one.txt &\npid=$!\n" +
            writing("one") +
            "t1=$(date +%s%N); kill -TERM $pid; wait $pid; rc=$?; t2=$(date +%s%N)\n"
            "echo \"rc1=$rc ms1=$(( (t2 - t1) / 1000000 ))\"\n" +
            station + " --drain-timeout 60 --log-dir two >two.json 2>two.txt &\npid=$!\n" + writing("two") +
            "t1=$(date +%s%N); kill -TERM $pid; sleep 0.3; kill -TERM $pid; wait $pid; rc=$?; t2=$(date +%s%N)\n"
            "echo \"rc2=$rc ms2=$(( (t2 - t1) / 1000000 ))\"\n",
        180);
    const auto w = zq::words(r.out);
    ASSERT_TRUE(w.count("ms1") && w.count("ms2")) << r.out << r.err;
    EXPECT_EQ("1", w.at("rc1"));
    EXPECT_GE(std::stol(w.at("ms1")), 1000) << "the run had its drain time";
    EXPECT_LT(std::stol(w.at("ms1")), 5000) << "and was stopped when it ran out";
    EXPECT_EQ("1", w.at("rc2"));
    // The 0.3 s between the two signals is included. With 60 s of drain time and a write of some
    // 10 s, an exit this early can only come from the second signal.
    EXPECT_LT(std::stol(w.at("ms2")), 4000) << "a second SIGTERM stops at once";
    EXPECT_TRUE(Contains(zq::readFile(b.workDir() + "/one.txt"),
                         "zqstation: the runs going did not end within the drain time (1.00 s): they are stopped\n"));
    EXPECT_TRUE(Contains(zq::readFile(b.workDir() + "/two.txt"),
                         "zqstation: a second SIGTERM: the runs going are stopped now\n"));
    for (const char* name : {"one.json", "two.json"}) {
        const auto results = JsonResults(zq::readFile(b.workDir() + "/" + name));
        ASSERT_EQ(1u, results.size()) << name;
        EXPECT_EQ("interrupted", Str(results[0], "result")) << name;
        // Steps count from 1: TD is 1 and the interrupted WL is 2.
        EXPECT_EQ(2, Num(results[0], "failed_step")) << name;
        EXPECT_EQ(128 + SIGINT, Num(results[0], "status")) << "stopped as SIGINT stops it";
    }
}

TEST(ServiceSlow, TheNotifySocketHearsReadinessTheStatusAndTheWatchdog)
{
    Bench b;
    b.addUsb("board", kLoader + "ports=1\nserial=SN1\n");
    NotifySocket manager(b.workDir() + "/notify");
    const std::string station = StationCommand(b, "TD\n", "--json");
    // The interval is 1,000,000 µs, or 1 s. After the result is written the station idles for 3 s,
    // so pings must also come with no board running.
    RunResult r = b.runScript("cd \"$WORK\"\nexport NOTIFY_SOCKET=\"$WORK/notify\" WATCHDOG_USEC=1000000\n" + station +
                                  " >out.json 2>err.txt &\npid=$!\n"
                                  "i=0; while [ ! -s out.json ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                  "sleep 3; kill -TERM $pid; wait $pid; echo rc=$?\n",
                              120);
    EXPECT_EQ("rc=0\n", r.out) << r.err << zq::readFile(b.workDir() + "/err.txt");
    const std::vector<Message> messages = manager.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("READY=1", messages.front().text) << "nothing before readiness";
    EXPECT_EQ("STOPPING=1", messages.back().text);
    const auto statuses = manager.texts({"STATUS="});
    EXPECT_NE(statuses.end(), std::find(statuses.begin(), statuses.end(), "STATUS=0 ok, 0 failed, 1 running"));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ("STATUS=1 ok, 0 failed, 0 running", statuses.back());

    // Pings from the start to the stop, never a second apart (the watchdog's interval).
    std::size_t pings = 0;
    auto last = messages.front().at;
    for (const Message& m : messages) {
        // STOPPING counts as an end point, so the gap between the last ping and the stop is
        // checked as well; the first gap is measured from READY.
        if (m.text != "WATCHDOG=1" && m.text != "STOPPING=1")
            continue;
        pings += m.text == "WATCHDOG=1" ? 1 : 0;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(m.at - last).count(), 1000) << pings;
        last = m.at;
    }
    // A third of 1000 ms is about 333 ms, so 3 s bring some 9 pings; asking for 5 leaves room for
    // a slow machine.
    EXPECT_GE(pings, 5u) << "a ping about every third of the interval, over more than 3 s";
}
