// The places: slots over port paths, arrivals, boards that come back, the settle rule and the
// check before a step, on boards made up here and a clock set by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "station/Places.h"

using namespace station;

namespace {

// A board of the tool at a port path ("BUS-PORTS"), as Bus::list gives it (without its device).
BusBoard board(const std::string& path, unsigned address, BoardMode mode = BoardMode::MaskRom)
{
    BusBoard b;
    b.path = path;
    b.bus = static_cast<unsigned>(std::stoul(path.substr(0, path.find('-'))));
    b.ports = ports_of(path);
    b.address = address;
    b.mode = mode;
    b.location = b.bus;
    for (std::size_t pos = 0; pos < b.ports.size();) {
        const std::size_t dot = std::min(b.ports.find('.', pos), b.ports.size());
        b.location = (b.location << 8) + static_cast<UINT>(std::stoul(b.ports.substr(pos, dot - pos)));
        pos = dot + 1;
    }
    return b;
}

class PlacesTest : public ::testing::Test {
protected:
    PlacesTest()
    {
        opt.settle = 3.0;
        opt.retries = 1;
        RecipeError error;
        EXPECT_TRUE(parse_recipe("DB loader.bin\nTD\n", steps, error));
    }

    // The places over the options as the test has set them.
    Places& places()
    {
        if (!made) {
            PlaceHooks hooks;
            hooks.readSerial = [this](const BusBoard& b) { return serials[b.path]; };
            hooks.say = [this](const std::string& line, Priority) { said.push_back(line); };
            made = std::make_unique<Places>(opt, steps, hooks);
        }
        return *made;
    }

    // A scan at t seconds from the start of the test.
    bool scan(double t, const std::vector<BusBoard>& boards, bool admit = true)
    {
        return places().scan(boards, at(t), admit);
    }
    Clock::time_point at(double t) const
    {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    }
    Place* place(const std::string& name)
    {
        auto it = places().all().find(name);
        return it == places().all().end() ? nullptr : &it->second;
    }
    // What a run's end leaves at its place.
    void ended(const std::string& name, bool ok, double t)
    {
        Place& p = *place(name);
        p.state = PlaceState::Done;
        p.lastFailed = !ok;
        p.lastOk = ok;
        p.last = p.serial + (ok ? " ok, 1.00 s" : " failed at line 2, 1.00 s");
        p.lastSeen = at(t);
    }

    Options opt;
    std::vector<Step> steps;
    std::map<std::string, std::string> serials;  // by port path
    std::vector<std::string> said;
    std::unique_ptr<Places> made;
    const Clock::time_point t0 = Clock::time_point {} + std::chrono::hours(1);
};

}  // namespace

TEST_F(PlacesTest, SlotsGatherTheirPortsAndUnlistedPortsAreLeftAloneOrPlacesOfTheirOwn)
{
    opt.slots = {{"A1", {"1-1.4", "2-1.4"}, 1}, {"B2", {"1-1.5"}, 2}};
    opt.onlySlots = true;
    serials["1-1.4"] = "SN1";
    EXPECT_TRUE(scan(0, {board("1-1.4", 5), board("1-1.9", 6)}));
    ASSERT_EQ(1u, places().all().size());
    ASSERT_NE(nullptr, place("A1"));
    EXPECT_EQ(PlaceState::Queued, place("A1")->state);
    EXPECT_EQ("SN1", place("A1")->serial);
    EXPECT_EQ(std::vector<std::string>({"1-1.9 Maskrom board at a port no slot lists: left alone (--only-slots)"}), said);
    scan(0.1, {board("1-1.4", 5), board("1-1.9", 6)});
    EXPECT_EQ(1u, said.size()) << "told once while the board stays";

    // The board of A1 seen on its USB 3 port is the same place.
    scan(0.2, {board("2-1.4", 7)});
    ASSERT_EQ(1u, places().all().size());
    EXPECT_EQ("2-1.4", place("A1")->path);
    EXPECT_EQ(PlaceState::Queued, place("A1")->state);
    EXPECT_TRUE(place("A1")->present);
    EXPECT_EQ(nullptr, places().slotFor("1-1.9"));
    EXPECT_EQ("A1", places().slotFor("2-1.4")->name);

    // Without --only-slots a port no slot lists is a place named by its path; no place is made
    // while admit is false (the line has stopped).
    opt.onlySlots = false;
    EXPECT_FALSE(scan(0.3, {board("2-1.4", 7), board("1-1.9", 6)}, false));
    EXPECT_EQ(nullptr, place("1-1.9"));
    scan(0.4, {board("2-1.4", 7), board("1-1.9", 6)});
    ASSERT_NE(nullptr, place("1-1.9"));
    EXPECT_EQ(std::vector<std::string>({"1-1.9"}), place("1-1.9")->paths);
    EXPECT_EQ("A1", places().nextQueued()->name) << "first come, first run";
}

TEST_F(PlacesTest, BoardsOfOneLookArriveInPortOrderThenLaterOnesAfterThem)
{
    // As libusb may list them: newest first. Port numbers compare as numbers, bus first.
    scan(0, {board("2-1", 9), board("1-10", 8), board("1-2.1", 7), board("1-2", 6), board("1-3", 5)});
    scan(0.1, {board("2-1", 9), board("1-10", 8), board("1-2.1", 7), board("1-2", 6), board("1-3", 5), board("1-1", 10)});
    std::vector<std::string> order;
    while (Place* next = places().nextQueued()) {
        order.push_back(next->name);
        next->state = PlaceState::Running;
    }
    EXPECT_EQ(std::vector<std::string>({"1-2", "1-2.1", "1-3", "1-10", "2-1", "1-1"}), order);
}

TEST_F(PlacesTest, ArrivalsThatAreNotRun)
{
    serials["1-2"] = "SN2";
    scan(0, {board("1-1", 3, BoardMode::MassStorage)});
    EXPECT_EQ(PlaceState::Ignored, place("1-1")->state);
    EXPECT_EQ("mass-storage board, not started", place("1-1")->last);

    // A loader board, with a recipe that has nothing after its DB.
    RecipeError error;
    steps.clear();
    ASSERT_TRUE(parse_recipe("DB loader.bin\n", steps, error));
    made.reset();
    said.clear();
    scan(0, {board("1-2", 4, BoardMode::Loader)});
    EXPECT_EQ(PlaceState::Ignored, place("1-2")->state);
    EXPECT_EQ("SN2 loader board, not started", place("1-2")->last);
    EXPECT_EQ(std::vector<std::string>({"1-2 SN2 arrived in loader mode and the recipe has no step after DB: not started"}),
              said);
    EXPECT_EQ(nullptr, places().nextQueued());
}

TEST_F(PlacesTest, SettleRule)
{
    serials["1-1"] = "SN1";
    scan(0, {board("1-1", 3)});
    ended("1-1", true, 1.0);  // the run ends at 1 s; its board stays until 2 s
    scan(2.0, {board("1-1", 3)});
    EXPECT_TRUE(scan(2.1, {}));
    EXPECT_FALSE(place("1-1")->present);
    scan(4.9, {});
    ASSERT_NE(nullptr, place("1-1")) << "empty for less than the settle time";
    // Back within the settle time (enumerated anew): the same board, its run is not repeated.
    scan(4.95, {board("1-1", 9)});
    EXPECT_EQ(PlaceState::Done, place("1-1")->state);
    scan(5.0, {});
    scan(7.9, {});
    ASSERT_NE(nullptr, place("1-1"));
    EXPECT_TRUE(scan(8.0, {})) << "settled: the place goes";
    EXPECT_EQ(nullptr, place("1-1"));
    ASSERT_EQ(1u, places().lastOfEmpty().count("1-1"));
    EXPECT_EQ("SN1 ok, 1.00 s", places().lastOfEmpty().at("1-1").text);
    EXPECT_TRUE(places().lastOfEmpty().at("1-1").ok);
    scan(8.1, {board("1-1", 10)});
    EXPECT_EQ(PlaceState::Queued, place("1-1")->state) << "after the settle time the same board is new";

    // Another board back within the settle time runs at once; a waiting board that leaves is
    // forgotten at once; a running one never.
    ended("1-1", true, 9.0);
    serials["1-1"] = "SN9";
    scan(9.1, {});
    scan(9.2, {board("1-1", 11)});
    EXPECT_EQ(PlaceState::Queued, place("1-1")->state);
    EXPECT_EQ("SN9", place("1-1")->serial);
    scan(9.3, {});
    EXPECT_EQ(nullptr, place("1-1"));
    scan(10, {board("1-1", 12)});
    place("1-1")->state = PlaceState::Running;
    scan(10.1, {});
    scan(100, {});
    EXPECT_NE(nullptr, place("1-1"));
}

TEST_F(PlacesTest, FailedBoardBackRunsAgainUntilSetAside)
{
    serials["1-1"] = "SN1";
    scan(0, {board("1-1", 3)});
    unsigned address = 3;
    // --retries 1: a failed board runs twice more in a row after leaving and coming back.
    for (unsigned run = 1; run <= 3; ++run) {
        EXPECT_EQ(run, place("1-1")->attempts);
        EXPECT_EQ(PlaceState::Queued, place("1-1")->state) << run;
        ended("1-1", false, run);
        scan(run + 0.1, {board("1-1", ++address)});
    }
    EXPECT_EQ(PlaceState::SetAside, place("1-1")->state);
    EXPECT_EQ("1-1 SN1 failed 3 runs in a row here: set aside until another board comes or the slot stays empty "
              "for 3.00 s",
              said.back());
    scan(3.2, {board("1-1", ++address)});
    EXPECT_EQ(PlaceState::SetAside, place("1-1")->state) << "the same board stays set aside";

    // A board without a serial back within the settle time is taken as the same one.
    serials["1-1"] = "";
    scan(3.3, {board("1-1", ++address)});
    EXPECT_EQ("1-1 board without a serial back within the settle time: taken as the same board (SN1)", said.back());
    EXPECT_EQ(PlaceState::SetAside, place("1-1")->state);

    serials["1-1"] = "SN2";
    scan(3.4, {board("1-1", ++address)});
    EXPECT_EQ(PlaceState::Queued, place("1-1")->state) << "another board";
    EXPECT_EQ(1u, place("1-1")->attempts);

    // A board that comes up as a disk after its run is no return.
    ended("1-1", false, 4);
    scan(4.1, {board("1-1", ++address, BoardMode::MassStorage)});
    EXPECT_EQ(PlaceState::Done, place("1-1")->state);
}

TEST_F(PlacesTest, CheckBeforeAStep)
{
    opt.slots = {{"A1", {"1-1.4", "2-1.4"}, 1}};
    serials["1-1.4"] = "SN1";
    scan(0, {board("1-1.4", 5)});
    Place& a1 = *place("A1");
    BoardMode mode = BoardMode::MassStorage;
    EXPECT_EQ("", places().check(a1, {board("1-1.4", 5)}, mode));
    EXPECT_EQ(BoardMode::MaskRom, mode);
    EXPECT_EQ("no board at port 1-1.4", places().check(a1, {board("1-1.5", 6)}, mode));
    EXPECT_EQ("2 boards at port 1-1.4", places().check(a1, {board("1-1.4", 5), board("1-1.4", 6)}, mode));

    // Back at the slot's other port: the place moves there.
    EXPECT_EQ("", places().check(a1, {board("2-1.4", 7, BoardMode::Loader)}, mode));
    EXPECT_EQ("2-1.4", a1.path);
    EXPECT_EQ(BoardMode::Loader, mode);

    // A board whose serial is the place's port path would be named by "-s PORTPATH" too.
    serials["1-1.6"] = "2-1.4";
    scan(1, {board("2-1.4", 7), board("1-1.6", 8)});
    EXPECT_NE(std::string::npos,
              places().check(a1, {board("2-1.4", 7), board("1-1.6", 8)}, mode).find("Selector 2-1.4 matches 2"));
}

TEST_F(PlacesTest, DbStepsBoardIsFollowedToAnotherBus)
{
    serials["1-3"] = "SN1";
    scan(0, {board("1-3", 5)});
    Place& p = *place("1-3");
    p.state = PlaceState::Running;
    p.run = std::make_unique<station::Run>();
    // The DB starts with a board at those ports on bus 3 already: only another bus follows.
    places().follow(p, {board("1-3", 5), board("3-3", 6)});
    BoardMode mode = BoardMode::MaskRom;
    EXPECT_EQ("no board at port 1-3", places().check(p, {board("3-3", 6)}, mode));
    EXPECT_EQ("", places().check(p, {board("2-3", 7, BoardMode::Loader)}, mode));
    EXPECT_EQ("2-3", p.path);
    EXPECT_EQ(BoardMode::Loader, mode);
    // A scan finds it there too, and keeps both paths as the place's.
    scan(1, {board("2-3", 7, BoardMode::Loader)});
    EXPECT_TRUE(p.present);
    EXPECT_EQ(std::vector<std::string>({"1-3", "2-3"}), p.paths);

    places().unfollow(p);
    p.path = "1-3";
    EXPECT_EQ("no board at port 1-3", places().check(p, {board("4-3", 8)}, mode)) << "nothing followed after the DB";
}
