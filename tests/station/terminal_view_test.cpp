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
              view().rows(t0 + std::chrono::hours(2), 80, 24));
    a1.present = true;
    a1.state = PlaceState::SetAside;
    a1.last = "SN1 failed at line 2, 1.00 s";
    EXPECT_EQ("A1  set aside SN1  last: SN1 failed at line 2, 1.00 s", view().rows(t0, 80, 24)[1]);
    a1.state = PlaceState::Ignored;
    EXPECT_EQ("A1  SN1 failed at line 2, 1.00 s", view().rows(t0, 80, 24)[1]);
    EXPECT_EQ("B2  step 2/2  37% SN2 WL 0x8", view().rows(t0, 29, 24)[0]) << "cut to the width, less one column";
}

TEST_F(TerminalViewTest, SlotsThatDoNotFitOneALineGoSeveralToALineInShortForm)
{
    // 28 slots: S01 runs, S02 waits, S15 is done (ok), S16 failed, S27 is set aside, the rest empty.
    for (int i = 1; i <= 28; ++i) {
        const std::string name = (i < 10 ? "S0" : "S") + std::to_string(i);
        opt.slots.push_back({name, {"1-" + std::to_string(i)}, i});
    }
    auto at = [&](const std::string& name, PlaceState state, const std::string& serial) -> Place& {
        Place& p = add(name, state, serial, 1);
        p.paths = {"1-" + std::to_string(std::stoi(name.substr(1)))};
        p.path = p.paths[0];
        return p;
    };
    at("S01", PlaceState::Running, "SN1");
    at("S02", PlaceState::Queued, "SN2");
    at("S15", PlaceState::Done, "SN15").lastOk = true;
    at("S16", PlaceState::Done, "SN16").lastFailed = true;
    at("S27", PlaceState::SetAside, "SN27");
    tally.ok = 1;
    tally.failed = 1;

    // 80 x 24: two columns of 14, 38 columns each and two blanks between; the totals last.
    const Rows rows = view().rows(t0, 80, 24);
    ASSERT_EQ(15u, rows.size());
    auto line = [](const std::string& left, const std::string& right) {
        return left + std::string(38 - left.size(), ' ') + "  " + right;
    };
    EXPECT_EQ(line("S01 2/2 37% SN1", "S15 ok SN15"), rows[0]);
    EXPECT_EQ(line("S02 wait SN2", "S16 failed SN16"), rows[1]);
    EXPECT_EQ(line("S03 empty", "S17 empty"), rows[2]);
    EXPECT_EQ(line("S13 empty", "S27 aside SN27"), rows[12]);
    EXPECT_EQ(line("S14 empty", "S28 empty"), rows[13]);
    EXPECT_EQ("ok 1  failed 1  yield 50.0%  - boards/h", rows[14]);

    // Any size: every slot once, no row wider than the terminal less one column, no more rows
    // than view_lines gives (which leaves the cursor's line and a quarter for the operator).
    struct Size {
        std::size_t columns, lines, rows;
    };
    // (0 lines: a terminal that reports no size, taken as 24; 132 x 50 has room for one a line.)
    for (const Size size : {Size {80, 24, 15}, Size {40, 10, 7}, Size {132, 50, 29}, Size {80, 0, 15}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.lines));
        const Rows shown = view().rows(t0, size.columns, size.lines);
        EXPECT_EQ(size.rows, shown.size());
        EXPECT_LE(shown.size(), view_lines(size.lines));
        std::string all;
        for (const std::string& row : shown) {
            EXPECT_LT(row.size(), size.columns) << row;
            all += row + "\n";
        }
        for (const Slot& slot : opt.slots) {
            const std::size_t at = all.find(slot.name + " ");
            EXPECT_NE(std::string::npos, at) << slot.name << "\n" << all;
            EXPECT_EQ(std::string::npos, all.find(slot.name + " ", at + 1)) << slot.name;
        }
    }
}

TEST_F(TerminalViewTest, WithoutSlotsAStatusLinePerRunningBoardInOrderOfArrival)
{
    add("1-1", PlaceState::Running, "SN1", 2);
    add("1-2", PlaceState::Running, "", 1);
    add("1-3", PlaceState::Queued, "SN3", 3);
    add("1-4", PlaceState::Done, "SN4", 0);
    EXPECT_EQ(Rows({status_line("1-2", "", 2, 2, "WL 0x800 'my image.img'", 37, 80),
                    status_line("1-1", "SN1", 2, 2, "WL 0x800 'my image.img'", 37, 80)}),
              view().rows(t0, 80, 24));

    // More running boards than the view's lines (17 of 24): the last line counts the others.
    for (int i = 10; i < 30; ++i)
        add("1-" + std::to_string(i), PlaceState::Running, "", 10 + i);
    const Rows rows = view().rows(t0, 80, 24);
    ASSERT_EQ(17u, rows.size());
    EXPECT_EQ(status_line("1-2", "", 2, 2, "WL 0x800 'my image.img'", 37, 80), rows[0]);
    EXPECT_EQ("and 6 more boards running", rows[16]);
}

TEST_F(TerminalViewTest, LinesGoAboveTheRowsWhichAreDrawnAgainBelowThem)
{
    add("1-1", PlaceState::Running, "SN1", 1);
    const std::string row = view().rows(t0, 80, 24).at(0) + "\n";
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
    lines.line("A1 S\x1b[2J\nX ok", t0);
    EXPECT_EQ("A1 S\\x1b[2J\\x0aX ok\n", written()) << "a line's control characters as \\xHH";
}
