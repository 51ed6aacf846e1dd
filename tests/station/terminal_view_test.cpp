// The terminal view: the rows it draws for places in given states, and how it draws them again
// below each line (read back from a pipe that stands for the terminal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "station/TerminalView.h"

using namespace station;

namespace {

class TerminalViewTest : public ::testing::Test {
protected:
    TerminalViewTest()
    {
        RecipeError error;
        EXPECT_TRUE(parse_recipe("DB loader.bin\nWL 0x800 \"my image.img\"\n", steps, error));
        EXPECT_EQ(0, pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC));
    }
    ~TerminalViewTest() override
    {
        close(pipeFds[0]);
        close(pipeFds[1]);
    }

    // The places, and a view of them on a terminal (the pipe) without colour.
    TerminalView& view()
    {
        if (!places) {
            places = std::make_unique<Places>(opt, steps, PlaceHooks {});
            view_ = std::make_unique<TerminalView>(Terminal {pipeFds[1], true, false}, opt, *places, tally, t0);
        }
        return *view_;
    }
    Place& add(const std::string& name, PlaceState state, const std::string& serial, unsigned long long arrival)
    {
        view();
        Place& p = places->all()[name];
        p.name = name;
        p.path = name;
        p.paths = {name};
        p.state = state;
        p.serial = serial;
        p.arrival = arrival;
        if (state == PlaceState::Running) {
            p.run = std::make_unique<station::Run>();
            p.run->steps = steps;
            p.run->step = 1;
            p.run->percent = 37;
        }
        return p;
    }
    // What the view wrote to the terminal since the last call.
    std::string written()
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    Options opt;
    std::vector<Step> steps;
    Tally tally;
    int pipeFds[2] = {-1, -1};
    const Clock::time_point t0 = Clock::time_point {} + std::chrono::hours(1);
    std::unique_ptr<Places> places;
    std::unique_ptr<TerminalView> view_;
};

using Rows = std::vector<std::string>;

}  // namespace

TEST_F(TerminalViewTest, SlotRowsInTheFilesOrderThenOtherPortsThenTotals)
{
    opt.slots = {{"B2", {"1-2"}, 1}, {"A1", {"1-1"}, 2}, {"C3", {"1-3"}, 3}};
    Place& b2 = add("B2", PlaceState::Running, "SN2", 2);
    b2.paths = {"1-2"};
    b2.path = "1-2";
    Place& a1 = add("A1", PlaceState::Done, "SN1", 1);
    a1.paths = {"1-1"};
    a1.path = "1-1";
    a1.last = "SN1 ok, 12.00 s";
    a1.lastOk = true;
    a1.present = false;
    add("1-9", PlaceState::Queued, "SN9", 3);
    tally.ok = 3;
    tally.failed = 1;
    EXPECT_EQ(Rows({"B2  step 2/2  37% SN2 WL 0x800 'my image.img'", "A1  settling  last: SN1 ok, 12.00 s",
                    "C3  empty", "1-9  waiting for a job SN9", "ok 3  failed 1  yield 75.0%  2.0 boards/h"}),
              view().rows(t0 + std::chrono::hours(2), 80));
    a1.present = true;
    a1.state = PlaceState::SetAside;
    a1.last = "SN1 failed at line 2, 1.00 s";
    EXPECT_EQ("A1  set aside SN1  last: SN1 failed at line 2, 1.00 s", view().rows(t0, 80)[1]);
    a1.state = PlaceState::Ignored;
    EXPECT_EQ("A1  SN1 failed at line 2, 1.00 s", view().rows(t0, 80)[1]);
    EXPECT_EQ("B2  step 2/2  37% SN2 WL 0x8", view().rows(t0, 29)[0]) << "cut to the width, less one column";
}

TEST_F(TerminalViewTest, WithoutSlotsAStatusLinePerRunningBoardInOrderOfArrival)
{
    add("1-1", PlaceState::Running, "SN1", 2);
    add("1-2", PlaceState::Running, "", 1);
    add("1-3", PlaceState::Queued, "SN3", 3);
    add("1-4", PlaceState::Done, "SN4", 0);
    EXPECT_EQ(Rows({status_line("1-2", "", 2, 2, "WL 0x800 'my image.img'", 37, 80),
                    status_line("1-1", "SN1", 2, 2, "WL 0x800 'my image.img'", 37, 80)}),
              view().rows(t0, 80));
}

TEST_F(TerminalViewTest, LinesGoAboveTheRowsWhichAreDrawnAgainBelowThem)
{
    add("1-1", PlaceState::Running, "SN1", 1);
    const std::string row = view().rows(t0, 80).at(0) + "\n";
    view().line("first", t0);
    EXPECT_EQ("first\n" + row, written()) << "nothing drawn yet: nothing to clear";
    view().line("second", t0);
    EXPECT_EQ("\x1b[1F\x1b[Jsecond\n" + row, written()) << "the row is cleared and drawn below the line";

    // A change is drawn once the last drawing is 100 ms old.
    view().changed();
    view().redraw(false, t0 + std::chrono::milliseconds(99));
    EXPECT_EQ("", written());
    view().redraw(false, t0 + std::chrono::milliseconds(100));
    EXPECT_EQ("\x1b[1F\x1b[J" + row, written());
    view().redraw(false, t0 + std::chrono::seconds(1));
    EXPECT_EQ("", written()) << "nothing changed";

    // At the end the status lines go; with slots the rows would stay.
    view().finish(t0 + std::chrono::seconds(2));
    EXPECT_EQ("\x1b[1F\x1b[J", written());
}

TEST_F(TerminalViewTest, OffATerminalOnlyTheLines)
{
    opt.slots = {{"A1", {"1-1"}, 1}};
    places = std::make_unique<Places>(opt, steps, PlaceHooks {});
    TerminalView lines(Terminal {pipeFds[1], false, false}, opt, *places, tally, t0);
    EXPECT_FALSE(lines.slotView());
    lines.line("one", t0);
    lines.changed();
    lines.redraw(true, t0);
    lines.finish(t0);
    EXPECT_EQ("one\n", written());
}
