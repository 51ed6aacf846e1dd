// The runs' life without children or a bus: the steps a run starts, a failed step tried again,
// the run's end, the line's stop and the station's, on made-up boards whose steps end as the
// test says.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "station/BoardTally.h"
#include "station/PageFeed.h"
#include "station/StepFailure.h"
#include "station/Runs.h"
#include "station/records/Hash.h"
#include "station/records/Records.h"
#include "station/records/Store.h"

using namespace station;

namespace {

// Builds a board from its path alone, so boards in one test differ by port, location and, where
// given, mode. The port number is added to 0x100: for "1-1" the first test expects port 1 and so
// location 101, in hex. std::stoul throws on ports that do not begin with a number.
BusBoard board(const std::string& path, BoardMode mode = BoardMode::MaskRom)
{
    BusBoard b;
    b.path = path;
    b.bus = 1;
    b.ports = ports_of(path);
    b.address = 2;
    b.location = 0x100 + static_cast<UINT>(std::stoul(b.ports));
    b.mode = mode;
    return b;
}

// The fixture is the Runs' own hooks: Runs asks it for the time, the bus and a child, and it notes
// what it is told. No process is started, so a step lasts until the test calls stepEnded() with
// the owner and an exit status. Time moves when a test moves the clock.
class RunsTest : public ::testing::Test, public RunHooks {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/zqrunsXXXXXX";
        dir = mkdtemp(tmpl);
        opt.logDir = dir;
        opt.tool = "/opt/zq/zqflasher";
    }
    // The runs and places are still alive here, because the fixture's members are destroyed after
    // TearDown(). Linux lets the folder go even while a run's log in it is open.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The places and runs of the recipe, and the boards on the bus (each arrives now).
    void start(const std::string& recipe, const std::vector<BusBoard>& onBus)
    {
        RecipeError error;
        // A test may call start() twice, for a second station life, and that one begins with an
        // empty step list.
        steps.clear();
        // ASSERT_TRUE returns from the enclosing function, which is why start() has to return
        // void.
        ASSERT_TRUE(parse_recipe(recipe, steps, error)) << error.reason;
        PlaceHooks hooks;
        // Looking up with [] gives an empty serial for a board the test did not name, which is how
        // a board without a serial is made.
        hooks.readSerial = [this](const BusBoard& b) { return serials[b.path]; };
        hooks.say = [this](const std::string& line, Priority) { said.push_back(line); };
        places = std::make_unique<Places>(opt, steps, hooks);
        runs = std::make_unique<Runs>(opt, steps, context, *places, *this, true);
        bus = onBus;
        places->scan(bus, clock, true);
        // This has to come between the scan and the first start: after a kill it marks boards
        // whose run stands as done, and startQueued() would otherwise run them too.
        runs->boardsAtStart();
        runs->startQueued();
    }
    // The station's records in the test's folder, the recipe written where they read it.
    records::Settings recordSettings(const std::string& recipe, const std::string& db = "station.db")
    {
        records::Settings settings;
        settings.db = dir + "/" + db;
        settings.logDir = dir;
        settings.recipePath = dir + "/recipe.txt";
        // The temporary stream is closed at the end of the statement, so the whole recipe is on
        // disk before a Records object reads it.
        std::ofstream(settings.recipePath) << recipe;
        return settings;
    }
    std::string writeFile(const std::string& name, const std::string& text)
    {
        // Opening truncates, so writing the same name again replaces the content; the
        // changed-input test relies on this.
        std::ofstream(dir + "/" + name, std::ios::binary) << text;
        return dir + "/" + name;
    }
    // Takes the slot's name, which is the port path while opt.slots is empty and the configured
    // name, such as A1, otherwise. at() throws for a place that is not there, so a wrong name
    // fails the test.
    Place& place(const std::string& name) { return places->all().at(name); }
    // The board log of the place's current run.
    std::string log(const std::string& name)
    {
        const Place& p = place(name);
        // A place lets go of its run when the run ends, so this gives an empty text from then on.
        // Read a log before the last stepEnded(), or from the folder.
        if (!p.run)
            return "";
        std::ifstream in(p.run->logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    // RunHooks
    Clock::time_point now() override { return clock; }
    // Hands over the bus as the test last set it. A test that changes bus without calling
    // places->scan() lets Runs find a change that Places has not seen yet.
    bool listBus(std::vector<BusBoard>& boards) override
    {
        boards = bus;
        return true;
    }
    std::string startChild(const std::string& owner, std::vector<std::string> argv) override
    {
        // A non-empty return is the reason the child could not start. Such a call is not added to
        // children, so that list holds the started steps.
        if (!startError.empty())
            return startError;
        children.push_back({owner, argv});
        return {};
    }
    void say(const std::string& line, Priority) override { said.push_back(line); }
    void changed() override { ++changes; }
    void ended(const Place& place, const RunReport& report) override
    {
        if (feed)
            feed->runEnded(place, report);
    }
    // The two lists grow together, so results[i] is the line for reports[i].
    void result(const std::string& line, const RunReport& report) override
    {
        results.push_back(line);
        reports.push_back(report);
    }
    // Runs calls this when the whole station stops and the running children are to be interrupted;
    // a stopped line does not lead here.
    void stopping() override { ++stops; }

    std::string dir;
    Options opt;
    CheckContext context;
    std::vector<Step> steps;
    std::map<std::string, std::string> serials;
    std::vector<BusBoard> bus;
    // One hour past the clock's epoch, so the page test can set a station start one hour back
    // without going below the epoch.
    Clock::time_point clock = Clock::time_point {} + std::chrono::hours(1);
    std::string startError;
    std::vector<std::pair<std::string, std::vector<std::string>>> children;  // owner, argv
    std::vector<std::string> said;
    std::vector<std::string> results;
    std::vector<RunReport> reports;
    unsigned changes = 0;
    unsigned stops = 0;
    // The order of these three matters: members are destroyed last to first, so the feed goes
    // before the runs and places it was given, and the runs go before the places.
    std::unique_ptr<Places> places;
    std::unique_ptr<Runs> runs;
    std::unique_ptr<PageFeed> feed;  // fed by ended() once made
};

using Argv = std::vector<std::string>;

}  // namespace

TEST_F(RunsTest, StepsRunInOrderAndAFailedStepIsTriedAgainWhileTheBoardIsThere)
{
    // One retry means two attempts in total at a step.
    opt.retries = 1;
    serials["1-1"] = "SN1";
    start("TD\nRL 0x800 1 \"out {location}.img\"\n", {board("1-1")});
    ASSERT_EQ(1u, children.size());
    EXPECT_EQ(Argv({"/opt/zq/zqflasher", "-s", "1-1", "TD"}), children[0].second);
    EXPECT_EQ(PlaceState::Running, place("1-1").state);

    // Status 0 moves the run on to the next step within this call; no startQueued() is needed for
    // a run already going.
    runs->stepEnded("1-1", 0);
    ASSERT_EQ(2u, children.size());
    EXPECT_EQ(Argv({"/opt/zq/zqflasher", "-s", "1-1", "RL", "0x800", "1", "out 101.img"}), children[1].second);

    // This is the one time the clock moves in the run, so both the failed attempt and the whole
    // run come out as 2.00 s.
    clock += std::chrono::seconds(2);
    runs->stepEnded("1-1", 1);
    ASSERT_EQ(3u, children.size()) << "--retries 1: once more";
    EXPECT_EQ(children[1].second, children[2].second);
    const std::string text = log("1-1");
    EXPECT_TRUE(has(text, "zqstation: slot 1-1, board at port 1-1, location 101, serial SN1, Maskrom mode\n")) << text;
    EXPECT_TRUE(has(text, "zqstation: step 2/2 (line 2): /opt/zq/zqflasher -s 1-1 RL 0x800 1 'out 101.img'\n"));
    EXPECT_TRUE(has(text, "zqstation: step 2/2 ended with exit status 1 after 2.00 s\n"));
    EXPECT_TRUE(has(text, "zqstation: step 2/2 failed; attempt 2 of 2\n"));
    EXPECT_TRUE(has(text, "zqstation: step 2/2 (line 2), attempt 2: /opt/zq/zqflasher"));
    EXPECT_TRUE(has(said.back(), "1-1 SN1 step 2/2 started: RL 0x800 1 'out 101.img'")) << said.back();

    // The second attempt used up the retry, so this failure ends the run instead of starting a
    // fourth child.
    runs->stepEnded("1-1", 1);
    EXPECT_EQ(3u, children.size());
    ASSERT_EQ(1u, results.size());
    // The result quotes the step as the recipe writes it, with {location} left in, while the log
    // and the start message show the filled-in 101.
    EXPECT_TRUE(has(results[0], "1-1 SN1 failed at line 2 (RL 0x800 1 'out {location}.img') status 1, 2.00 s, log "))
        << results[0];
    EXPECT_EQ(PlaceState::Done, place("1-1").state);
    EXPECT_TRUE(place("1-1").lastFailed);
    EXPECT_EQ("SN1 failed at line 2, 2.00 s", place("1-1").last);
    EXPECT_EQ(nullptr, place("1-1").run);
    EXPECT_EQ(1u, runs->tally().failed);
    EXPECT_EQ(1, runs->exitStatus());
}

TEST_F(RunsTest, NoFurtherAttemptWhenTheBoardIsGoneOrPastItsDb)
{
    // Three retries would allow four attempts, so it is the look at the bus after the failure, and
    // not the count, that ends both runs here.
    opt.retries = 3;
    start("DB loader.bin\nTD\n", {board("1-1"), board("1-2")});
    ASSERT_EQ(2u, children.size());
    bus = {board("1-1", BoardMode::Loader)};  // 1-1 took the loader, 1-2 is gone
    runs->stepEnded("1-1", 1);
    runs->stepEnded("1-2", 1);
    EXPECT_EQ(2u, children.size());
    ASSERT_EQ(2u, reports.size());
    // The report keeps the step's own line and exit status; why no further attempt was made is
    // told in the log.
    for (const RunReport& report : reports) {
        EXPECT_EQ(Outcome::Failed, report.outcome);
        EXPECT_EQ(1, report.failedLine);
        EXPECT_EQ(1, report.status);
    }
    // The logs are closed with their runs: read them from the directory.
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        logs += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_TRUE(has(logs, "zqstation: no further attempt: the board is no longer in mask-ROM mode\n")) << logs;
    EXPECT_TRUE(has(logs, "zqstation: no further attempt: no board at port 1-2\n")) << logs;
}

TEST_F(RunsTest, WhatEndsARunBeforeItsChild)
{
    // A loader board skips the leading DB; a board that is gone when its step would start fails
    // at that step; a child that cannot start fails the run; a {serial} step needs a serial, and
    // one serial on two slots refuses the later board.
    const std::string recipe = "DB loader.bin\nRL 0 1 " + std::string("/tmp") + "/zqruns-{serial}.img\n";
    serials["1-1"] = "SN1";
    serials["1-2"] = "SN1";
    serials["1-4"] = "SN4";
    // With one job, 1-1 runs and the other three wait, so the changes made below take effect
    // before their turns.
    opt.jobs = 1;
    start(recipe, {board("1-1", BoardMode::Loader), board("1-2"), board("1-3"), board("1-4")});
    ASSERT_EQ(1u, children.size());
    EXPECT_EQ(Argv({"/opt/zq/zqflasher", "-s", "1-1", "RL", "0", "1", "/tmp/zqruns-SN1.img"}), children[0].second);
    EXPECT_TRUE(has(log("1-1"), "zqstation: the board runs a loader already: the recipe's leading DB step is skipped\n"));

    bus.erase(bus.begin() + 3);  // 1-4 leaves before its turn, without a scan
    // From here a child would be refused. The three waiting runs show other reasons, which proves
    // that they end before a child is asked for.
    startError = "Resource temporarily unavailable";
    runs->stepEnded("1-1", 0);
    runs->startQueued();  // 1-2, 1-3 and 1-4 each end without a child
    ASSERT_EQ(4u, results.size());
    EXPECT_EQ(Outcome::Ok, reports[0].outcome);
    EXPECT_EQ("serial SN1 is also on slot 1-1", reports[1].reason) << "1-1 is still there after its run";
    EXPECT_EQ(0, reports[1].failedLine);
    EXPECT_EQ("the board has no serial, which {serial} needs", reports[2].reason);
    EXPECT_EQ(2, reports[2].failedLine);
    EXPECT_EQ("no board at port 1-4", reports[3].reason);
    EXPECT_EQ(1, reports[3].failedLine);

    serials["1-5"] = "SN5";
    bus = {board("1-5")};
    // Unlike the departure of 1-4, an arrival needs a scan: it gives the new board a place and a
    // turn.
    places->scan(bus, clock, true);
    runs->startQueued();
    ASSERT_EQ(5u, reports.size());
    EXPECT_EQ("can't start the step: Resource temporarily unavailable", reports[4].reason);
    EXPECT_EQ(1, reports[4].failedLine);
    // There was no child and so no exit status; -1 marks that.
    EXPECT_EQ(-1, reports[4].status);
}

TEST_F(RunsTest, StopAfterStopsTheLine)
{
    opt.stopAfter = 2;
    opt.jobs = 1;
    start("TD\nRD\n", {board("1-1"), board("1-2"), board("1-3"), board("1-4")});
    runs->stepEnded("1-1", 3);  // line 1
    runs->startQueued();
    runs->stepEnded("1-2", 0);
    runs->stepEnded("1-2", 4);  // line 2: another line, the count starts again
    runs->startQueued();
    EXPECT_FALSE(runs->lineStopped());
    runs->stepEnded("1-3", 0);
    runs->stepEnded("1-3", 5);  // line 2 again: the line stops
    EXPECT_TRUE(runs->lineStopped());
    EXPECT_TRUE(std::find(said.begin(), said.end(),
                          "zqstation: 2 boards in a row failed at line 2 (RD): the line stops (--stop-after 2)") !=
                said.end());
    // Three failures and the waiting 1-4, which is reported as soon as the line stops and not at
    // its turn.
    ASSERT_EQ(4u, reports.size());
    EXPECT_EQ(Outcome::NotStarted, reports[3].outcome);
    EXPECT_EQ("the line stopped before its run", reports[3].reason);
    runs->startQueued();
    // One child for 1-1, which failed at its first step, and two each for 1-2 and 1-3 make five.
    EXPECT_EQ(5u, children.size()) << "no run starts after the stop";
    // Failed boards alone give 1, as in the first test; a stopped line is told by its own status.
    EXPECT_EQ(kLineStopped, runs->exitStatus());
    EXPECT_EQ(0u, stops) << "the runs going end as they would";
}

TEST_F(RunsTest, CountAndSignalsStopTheStation)
{
    // Two jobs and a count of one: when 1-1 is done, 1-2 is in the middle of its run and 1-3 still
    // waits, so one stop meets both kinds.
    opt.count = 1;
    opt.jobs = 2;
    start("TD\nRD\n", {board("1-1"), board("1-2"), board("1-3")});
    runs->stepEnded("1-1", 0);
    runs->stepEnded("1-2", 0);
    runs->stepEnded("1-1", 0);  // the first run ends: --count 1 stops the station
    EXPECT_TRUE(runs->stopping());
    EXPECT_EQ(1u, stops) << "the children are interrupted";
    // The waiting 1-3 is reported at once, ahead of 1-2, whose run stays open until its child has
    // ended.
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(Outcome::NotStarted, reports[1].outcome);
    EXPECT_EQ("the station stopped before its run", reports[1].reason);
    // A non-zero status while the station stops counts as an interruption and not as a failure of
    // the board; the status itself is still passed on.
    runs->stepEnded("1-2", 130);
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(Outcome::Interrupted, reports[2].outcome);
    EXPECT_EQ(2, reports[2].failedLine);
    EXPECT_EQ(130, reports[2].status);
    // Stopping again is harmless to the count: stopping() is not called a second time, so children
    // are not interrupted twice.
    runs->stop();
    EXPECT_EQ(1u, stops);
    // No board failed, but one run was interrupted and one not started, and that is enough for
    // status 1.
    EXPECT_EQ(1, runs->exitStatus());

    // A run whose step ends well while the station stops ends before its next step; a run still
    // open at the end is interrupted at its step.
    start("TD\nRD\n", {board("1-4"), board("1-5")});
    // start() has made a new Runs, so this is the first stop of a new station life, with both
    // boards at their first step.
    runs->stop();
    runs->stepEnded("1-4", 0);
    EXPECT_EQ("stopped before this step", reports.back().reason);
    EXPECT_EQ(Outcome::Interrupted, reports.back().outcome);
    runs->endOpenRuns();
    EXPECT_EQ("stopped", reports.back().reason);
    EXPECT_EQ(1, reports.back().failedLine);
    EXPECT_EQ(nullptr, place("1-5").run);
}

TEST_F(RunsTest, ChildOutputGoesToTheBoardsLog)
{
    start("TD\n", {board("1-1")});
    const unsigned before = changes;
    // console() takes the output in whatever pieces it arrives and logs them as they are: the two
    // parts join to "Writing (42%)" in the log.
    runs->console("1-1", "Writing (4");
    runs->console("1-1", "2%)\nno newline");
    // consoleLine() gets the same output cut into whole lines and reads the percent from it. It
    // writes nothing to the log, otherwise the text would stand there twice.
    runs->consoleLine("1-1", "Writing (42%)");
    EXPECT_EQ(42, place("1-1").run->percent);
    EXPECT_EQ(before + 1, changes);
    runs->consoleLine("1-1", "Writing (42%)");
    EXPECT_EQ(before + 1, changes) << "the same percent changes nothing";
    // Ends the open "no newline" line in the log, so that the tool's log line after it begins on a
    // line of its own.
    runs->consoleUnterminated("1-1");
    runs->toolLogLine("1-1", "opened 1-1");
    EXPECT_TRUE(has(log("1-1"), "Writing (42%)\nno newline\nzqflasher log: opened 1-1\n")) << log("1-1");
}

TEST_F(RunsTest, LogDirectoryIsMadeWithItsParents)
{
    // Three missing levels are made in one call, and the trailing slash does no harm.
    EXPECT_TRUE(prepare_log_dir(dir + "/a/b/c/"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/a/b/c"));
    EXPECT_TRUE(prepare_log_dir(dir + "/a/b")) << "one that exists";
    std::ofstream(dir + "/file") << "x";
    struct Case {
        std::string path;
        int error;  // errno, which the refusal shows
    };
    // A plain file where the folder should be, a plain file where a parent should be, and an empty
    // path: each is refused with a different errno.
    for (const Case& c : std::vector<Case> {{dir + "/file", EEXIST}, {dir + "/file/logs", ENOTDIR}, {"", ENOENT}}) {
        // Calls that succeed need not touch errno, so it is cleared to keep an earlier case's
        // value from passing for this one.
        errno = 0;
        EXPECT_FALSE(prepare_log_dir(c.path)) << c.path;
        EXPECT_EQ(c.error, errno) << c.path;
    }
}

TEST_F(RunsTest, PageFeedShowsEachSlotAndTheResults)
{
    // With slots configured, places go by the slot's name, so stepEnded() below takes "A1" and not
    // the port path.
    opt.slots = {{"A1", {"1-1"}, 1}, {"B2", {"1-2"}, 2}, {"C3", {"1-3"}, 3}};
    opt.jobs = 1;
    opt.stopAfter = 1;
    serials["1-1"] = "SN1";
    start("TD\n", {board("1-1"), board("1-2")});
    page::Board published;
    // The feed is told that the station started an hour before the clock. Together with the three
    // seconds below that is 1.00083 hours, within the 0.001 allowed further down.
    feed = std::make_unique<PageFeed>(published, opt, *places, *runs, clock - std::chrono::hours(1));
    clock += std::chrono::seconds(3);
    page::Snapshot now = feed->snapshot(clock);
    // One tile for each configured slot, in their order, though C3 has no board.
    ASSERT_EQ(3u, now.tiles.size());
    const page::Tile& a1 = now.tiles[0];
    EXPECT_EQ("running", a1.state);
    EXPECT_EQ("SN1", a1.serial);
    EXPECT_EQ(1u, a1.step);
    EXPECT_EQ(1u, a1.steps);
    EXPECT_EQ("TD", a1.words);
    EXPECT_DOUBLE_EQ(3.0, a1.elapsed);
    EXPECT_EQ(page::base_name(place("A1").run->logPath), a1.log);
    EXPECT_EQ("waiting", now.tiles[1].state);
    EXPECT_EQ("C3", now.tiles[2].slot);
    EXPECT_EQ("empty", now.tiles[2].state);
    EXPECT_NEAR(1.0, now.hours, 0.001);

    // With a limit of one, a single failure stops the line.
    runs->stepEnded("A1", 2);  // the line stops: B2 is not started
    now = feed->snapshot(clock);
    EXPECT_EQ("failed", now.tiles[0].state);
    EXPECT_EQ(1, now.tiles[0].failedLine);
    // The tool said nothing in this run, so the reason falls back to the step's words and the exit
    // status.
    EXPECT_EQ("TD: exit status 2", now.tiles[0].reason);
    EXPECT_EQ("not_started", now.tiles[1].state);
    EXPECT_EQ("the line stopped before its run", now.tiles[1].reason);
    EXPECT_EQ("1 boards in a row failed at line 1 (--stop-after 1)", now.stopped);
    // Every tile says the line is stopped; none asks for a board that would not be run.
    EXPECT_EQ("stopped", now.tiles[2].state);
    for (const page::Tile& tile : now.tiles)
        EXPECT_EQ("line stopped: no board runs until the station is started again", tile.note) << tile.slot;
    EXPECT_EQ(1u, now.failed);
    ASSERT_EQ(2u, now.results.size());
    EXPECT_EQ("B2", now.results[0].slot) << "newest first";
    EXPECT_EQ("not_started", now.results[0].result);
    // B2's run has a result but did not start, so there is no start time to show.
    EXPECT_EQ("", now.results[0].startedAt);
    EXPECT_EQ("A1", now.results[1].slot);

    // A set-aside board's tile says why; published copies are what the page reads.
    place("A1").state = PlaceState::SetAside;
    // State and count are set by hand to show the tile's wording without going through two failed
    // runs; the reason after the colon is that of the failure above.
    place("A1").attempts = 2;
    feed->publish(false, clock);
    const auto [copy, version] = published.current();
    ASSERT_TRUE(copy);
    EXPECT_EQ(1u, version);
    EXPECT_EQ("set_aside", copy->tiles[0].state);
    EXPECT_EQ("failed 2 runs in a row here: TD: exit status 2", copy->tiles[0].reason);
    // One millisecond short of the interval, so nothing is published and the version stays at 1.
    feed->publish(false, clock + std::chrono::milliseconds(99));
    EXPECT_EQ(1u, published.current().second) << "at most every 100 ms";
}

// A station killed, then started again: a board still there whose latest record here is ok, with
// this recipe and these inputs, is done and not run; every other board runs, its log saying why.
TEST_F(RunsTest, AfterAKillABoardWhoseRunStandsIsDoneAndEveryOtherRunsSayingWhy)
{
    const std::string image = writeFile("image.bin", "IMAGE");
    const std::string recipe = "WL 0 " + image + "\n";
    const records::Settings settings = recordSettings(recipe);
    // Identity of the station's earlier life, kept so that the records made below count as its
    // own.
    records::Identity who;
    {
        // The block closes the records without endedCleanly(), which is what a later start takes
        // for a kill, and it is done with the database before the store below opens it.
        records::Records killed(settings);
        killed.started();  // and never ended
        who = killed.identity();
    }
    struct Case {
        std::string slot, serial;
        std::vector<std::string> records;  // "SLOT RESULT [recipe|image]": oldest first; recipe, image: made with another
        std::string why;                   // empty: done
    };
    // The latest record decides: SN1 failed and then passed, so it is done; SN2 passed and then
    // failed, so it runs. The next three have an ok as their latest record, but at another slot,
    // with another recipe or with another image. The last two have no record to go by.
    const std::vector<Case> cases = {
        {"1-1", "SN1", {"1-1 failed", "1-1 ok"}, ""},
        {"1-2", "SN2", {"1-2 ok", "1-2 failed"}, ") is failed"},
        {"1-3", "SN3", {"1-9 ok"}, ") is at slot 1-9"},
        {"1-4", "SN4", {"1-4 ok recipe"}, "the recipe changed since its latest record ("},
        {"1-5", "SN5", {"1-5 ok image"}, image + " changed since its latest record ("},
        {"1-6", "", {}, "the board has no serial"},
        {"1-7", "SN7", {}, "its serial has no record at this station"},
    };
    std::vector<BusBoard> onBus;
    {
        records::Store store(settings.db);
        for (const Case& c : cases) {
            serials[c.slot] = c.serial;
            onBus.push_back(board(c.slot));
            for (const std::string& text : c.records) {
                std::istringstream words(text);
                std::string slot, result, other;
                words >> slot >> result >> other;
                records::Identity made = who;
                // Just the recipe's digest is swapped, so nothing else in the identity can be why
                // the board runs.
                if (other == "recipe")
                    made.recipeSha256 = records::sha256_hex("another recipe");
                records::RunStart run;
                run.slot = slot;
                run.serial = c.serial;
                run.startedAt = records::utc_now();
                const auto id = store.beginRun(made, run);
                // OTHER and IMAGE are both five bytes long, so the digest alone tells the two
                // inputs apart.
                store.addInput(who.stationId, id, image, 5, records::sha256_hex(other == "image" ? "OTHER" : "IMAGE"));
                store.endRun(id, {result, std::nullopt, std::nullopt, "", 1, ""});
            }
        }
    }
    records::Records restarted(settings);
    opt.records = &restarted;
    start(recipe, onBus);

    EXPECT_TRUE(has(said.at(0), "the station's previous start did not end cleanly")) << said.at(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        if (c.why.empty()) {
            EXPECT_EQ(PlaceState::Done, place(c.slot).state);
            EXPECT_EQ("SN1 ok: pull the board", place(c.slot).last);
            EXPECT_TRUE(place(c.slot).lastOk);
            // The line is matched by its beginning, since the record's id follows and is not known
            // here.
            EXPECT_NE(said.end(), std::find_if(said.begin(), said.end(), [](const std::string& line) {
                          return line.rfind("1-1 SN1 ok: pull the board (record ", 0) == 0;
                      }));
            continue;
        }
        EXPECT_EQ(PlaceState::Running, place(c.slot).state);
        EXPECT_TRUE(has(log(c.slot), "zqstation: the board was here when the station started; it runs because ")) << log(c.slot);
        EXPECT_TRUE(has(log(c.slot), c.why)) << log(c.slot);
    }
    // Six of the seven boards run, all at once, as no job limit was set by this test.
    EXPECT_EQ(cases.size() - 1, children.size());
    for (const auto& [owner, argv] : children)
        EXPECT_NE("1-1", owner);
    EXPECT_TRUE(results.empty()) << "a board whose run stands has no new result";
}

// After a clean end, or with --rerun-done, every board runs, its log saying why.
TEST_F(RunsTest, AfterACleanEndOrWithRerunDoneEveryBoardRuns)
{
    const std::string recipe = "TD\n";
    for (const bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "clean end" : "--rerun-done");
        // Each pass has a database of its own; with a shared one the second pass would see the
        // records of the first.
        const records::Settings settings = recordSettings(recipe, clean ? "clean.db" : "killed.db");
        {
            records::Records before(settings);
            before.started();
            // The record is an ok one for the same serial, slot and recipe, so after a kill the
            // board would be left as done. What makes it run is the clean end or the option.
            const auto run = before.runStarted({"1-1", "1-1", "101", std::string("SN1"), "", records::utc_now(), {}});
            before.stepEnded(before.stepStarted(run, 1, "TD", 1), 0);
            before.runEnded(run, {"ok", std::nullopt, std::nullopt, "", 1, ""});
            if (clean)
                before.endedCleanly();
        }
        records::Records restarted(settings);
        opt.records = &restarted;
        opt.rerunDone = !clean;
        serials["1-1"] = "SN1";
        // The fixture lives through both passes, so what the first one noted has to go before the
        // second is counted.
        children.clear();
        said.clear();
        start(recipe, {board("1-1")});
        EXPECT_EQ(1u, children.size());
        EXPECT_TRUE(has(log("1-1"), clean ? "it runs because the station's previous start ended cleanly"
                                           : "it runs because of --rerun-done"))
            << log("1-1");
        // This holds for the killed station as well: with --rerun-done its unclean end is not
        // announced.
        for (const std::string& line : said)
            EXPECT_FALSE(has(line, "did not end cleanly")) << line;
    }
}

// A file the station started with, changed: no run starts (each waiting board is reported not
// started, with the file named), a run going on starts no step that would read the file, the
// page says it, and the records keep the digest the boards were given.
TEST_F(RunsTest, AnInputChangedSinceTheStartStopsNewRunsAndIsNamed)
{
    const std::string image = writeFile("image.bin", "IMAGE");
    const std::string recipe = "WL 0 " + image + "\nWL 0x800 " + image + "\n";
    records::Records records(recordSettings(recipe));
    // Done while the file still holds IMAGE; later checks compare against this content, and the
    // records keep its digest.
    records.prepareInputs({image});
    opt.records = &records;
    opt.jobs = 1;
    serials["1-1"] = "SN1";
    serials["1-2"] = "SN2";
    start(recipe, {board("1-1"), board("1-2")});
    page::Board published;
    feed = std::make_unique<PageFeed>(published, opt, *places, *runs, clock);
    ASSERT_EQ(1u, children.size());
    // Which of the two boards starts first is left open, so the names are taken from the child
    // that was started.
    const std::string first = children[0].first, second = first == "1-1" ? "1-2" : "1-1";

    runs->checkInputs();
    EXPECT_EQ("", runs->inputsChanged());
    // The new text is as long as the old one, so the change cannot be seen from the file's size.
    writeFile("image.bin", "OTHER");
    const std::string message = image + " changed since the station started: restart or reload the station to use it";
    runs->stepEnded(first, 0);
    EXPECT_EQ(1u, children.size()) << "the second WL reads the changed file";
    runs->startQueued();
    // A further check with the change already known; the message must not be said again.
    runs->checkInputs();
    EXPECT_EQ(1u, children.size()) << "no run starts";
    EXPECT_EQ(message, runs->inputsChanged());
    EXPECT_EQ(1, std::count(said.begin(), said.end(), "zqstation: " + message)) << "said once";
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(Outcome::Failed, reports[0].outcome);
    EXPECT_EQ(2, reports[0].failedLine);
    EXPECT_EQ(message, reports[0].reason);
    EXPECT_EQ(Outcome::NotStarted, reports[1].outcome);
    EXPECT_EQ(second, reports[1].slot);
    EXPECT_EQ(message, reports[1].reason);
    EXPECT_EQ(message, feed->snapshot(clock).stopped);

    // The board that was not started is recorded too, with the message as its reason.
    const auto kept = records::Store(records.localPath()).runs("");
    ASSERT_EQ(2u, kept.size());
    // Both steps read the image, but the run lists it once.
    ASSERT_EQ(1u, kept[0].inputs.size());
    EXPECT_EQ(records::sha256_hex("IMAGE"), kept[0].inputs[0].sha256) << "the digest of what the board got";
    EXPECT_EQ(message, kept[1].reason);
}

TEST_F(RunsTest, AFailedStepsReasonIsTheToolsOwnWords)
{
    opt.retries = 1;
    start("TD\nWL 0 image.bin\n", {board("1-1")});
    runs->stepEnded("1-1", 0);
    // The first attempt says what failed; the second is the one the result keeps.
    runs->consoleLine("1-1", "Write LBA failed!\r");
    runs->toolLogLine("1-1", "06:09:12 \tError: ZQU_WriteLBA failed, err=-8");
    // This failure starts the second attempt and drops the words gathered so far, so err=-8 does
    // not turn up in the result.
    runs->stepEnded("1-1", 255);
    // Of these lines the one naming a failure is kept, without its carriage return.
    for (const char* line : {"Program Data in /opt/zq", "Write LBA from file (25%)\r", "Write LBA failed!\r"})
        runs->consoleLine("1-1", line);
    runs->toolLogLine("1-1", "06:09:13 \tError:ZQU_Write failed,err=-4");
    // The log's last line replaces the one before it. Its time and tab are cut off, and it is
    // joined to the console's line with a semicolon.
    runs->toolLogLine("1-1", "06:09:13 \tError: ZQU_WriteLBA failed, err=-3");
    runs->stepEnded("1-1", 255);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("Write LBA failed!; Error: ZQU_WriteLBA failed, err=-3", reports[0].reason);
    EXPECT_TRUE(has(results[0], "failed at line 2 (WL 0 image.bin) status 255: Write LBA failed!; Error: ZQU_WriteLBA "
                                "failed, err=-3, ")) << results[0];
}

TEST(StepFailure, TheConsolesFailureLineAndTheLastLogLine)
{
    struct Case {
        std::vector<std::string> console;
        std::vector<std::string> log;
        std::string reason;
    };
    // The rows also show that start-up and percent lines give no reason, that an empty log line
    // does not replace the one before it, that the same words from both sources appear once, that
    // an escape character becomes a space, and that a reason is cut to 240 characters followed by
    // three dots.
    for (const Case& c : std::vector<Case> {
             {{}, {}, ""},
             {{"Program Data in /x", "Not found config.ini", "Test Device (50%)"}, {}, ""},
             {{"Download boot...", "Download boot failed!"}, {"12:00:01 \tboot: no answer"},
              "Download boot failed!; boot: no answer"},
             // A failure line is kept over a later line that names none.
             {{"Write LBA failed!", "done"}, {}, "Write LBA failed!"},
             // Without a failure line, the last line says what the tool was doing.
             {{"Download boot..."}, {}, "Download boot..."},
             {{}, {"12:00:01 \tError: x", "12:00:02 \t", "12:00:03 \tError: y\r"}, "Error: y"},
             {{"File has 9 bytes, partition boot has 8 bytes"}, {"File has 9 bytes, partition boot has 8 bytes"},
              "File has 9 bytes, partition boot has 8 bytes"},
             {{"Bad \x1b[2Jescape failed"}, {}, "Bad  [2Jescape failed"},
             {{std::string(300, 'x') + " failed"}, {}, std::string(240, 'x') + "..."},
         }) {
        StepFailure failure;
        failure.consoleLine("Write LBA failed!");  // an earlier step's words
        // Without the reset the first row, which feeds nothing, would still show the earlier
        // step's failure.
        failure.reset();
        for (const std::string& line : c.console)
            failure.consoleLine(line);
        for (const std::string& line : c.log)
            failure.logLine(line);
        EXPECT_EQ(c.reason, failure.reason()) << (c.console.empty() ? std::string() : c.console.back());
    }
}

TEST(BoardTally, EachBoardCountsOnceByItsLastRun)
{
    BoardTally tally;
    tally.add("SN1", Outcome::Failed);
    tally.add("SN1", Outcome::Failed);
    tally.add("SN1", Outcome::Failed);
    EXPECT_EQ(0u, tally.ok());
    EXPECT_EQ(1u, tally.failed()) << "one board that failed three times";
    // SN1 moves from failed to ok instead of being added. With SN2 that makes two ok, and the two
    // failures at the end are the runs without a serial.
    tally.add("SN1", Outcome::Ok);
    tally.add("SN2", Outcome::Ok);
    tally.add("SN2", Outcome::Interrupted);  // leaves it as it was
    tally.add("", Outcome::Failed);          // no serial: each run is a board
    tally.add("", Outcome::Failed);
    EXPECT_EQ(2u, tally.ok());
    EXPECT_EQ(2u, tally.failed());
}

TEST_F(RunsTest, PageFeedKeepsAFailedBoardRedAfterItLeftUntilAnotherComes)
{
    opt.slots = {{"A1", {"1-1"}, 1}};
    opt.settle = 3;
    serials["1-1"] = "SN1";
    start("TD\n", {board("1-1")});
    page::Board published;
    feed = std::make_unique<PageFeed>(published, opt, *places, *runs, clock);
    runs->consoleLine("A1", "Test Device failed!");
    runs->stepEnded("A1", 255);
    // Takes a new snapshot at each call, so it shows the tile as it is at that moment.
    const auto a1 = [&] { return feed->snapshot(clock).tiles.at(0); };
    EXPECT_EQ("failed", a1().state);
    EXPECT_EQ("Test Device failed!", a1().reason);
    EXPECT_FALSE(a1().gone);
    // It leaves: red, "gone", through the settle time and after its place is forgotten.
    bus.clear();
    // Five scans a second apart outlast the settle time of 3, so the place is dropped within the
    // loop. The tile stays red because the feed keeps what ended() told it and does not need the
    // place.
    for (int second = 0; second < 5; ++second) {
        places->scan(bus, clock, true);
        EXPECT_EQ("failed", a1().state) << second;
        EXPECT_TRUE(a1().gone) << second;
        EXPECT_EQ("Test Device failed!", a1().reason);
        clock += std::chrono::seconds(1);
    }
    EXPECT_TRUE(places->all().empty());
    // Another board comes: its run; once it is gone without a failure, the slot is empty.
    serials["1-1"] = "SN2";
    bus = {board("1-1")};
    places->scan(bus, clock, true);
    runs->startQueued();
    EXPECT_EQ("running", a1().state);
    // The new board ends well, so its leaving has no failure to hold on to and the tile can go
    // empty.
    runs->stepEnded("A1", 0);
    bus.clear();
    for (int second = 0; second < 5; ++second, clock += std::chrono::seconds(1))
        places->scan(bus, clock, true);
    EXPECT_EQ("empty", a1().state);
    EXPECT_EQ(0.0, a1().elapsed) << "an empty slot shows no run's time";
    // The two boards in this one slot are told apart by serial: SN2 is the ok one and SN1 the
    // failed one.
    EXPECT_EQ(1u, feed->snapshot(clock).boardsOk);
    EXPECT_EQ(1u, feed->snapshot(clock).boardsFailed);
}
