/*
 * Keeps a block of live rows under the lines that scroll by on a terminal. Each draw erases the
 * block by climbing over the number of rows the last one left in m_drawn, so that count has to
 * match what is on the screen. line() takes the block away, writes its text and has redraw() put
 * the block back; redraw() gets its rows from rows(), which reads the places and the tally afresh.
 * Where the output is no terminal, only the lines are written.
 */
#include "station/TerminalView.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "station/Console.h"
#include "station/Utf8.h"

namespace station {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

Terminal terminal_of(int fd)
{
    Terminal terminal;
    terminal.fd = fd;
    terminal.tty = isatty(fd) == 1;
    const char* noColor = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // An empty NO_COLOR counts as unset. getenv gives null for an unset name, so each pointer is
    // tested before it is read.
    terminal.colour = terminal.tty && (!noColor || !*noColor) && term && *term && std::strcmp(term, "dumb") != 0;
    return terminal;
}

TerminalView::TerminalView(Terminal terminal, const Options& options, const Places& places, const Tally& tally,
                           Clock::time_point begin)
    : m_terminal(terminal), m_opt(options), m_places(places), m_tally(tally), m_begin(begin)
{
    reloaded();
}

// The constructor and a reload both come through here. The width restarts from 0 so that shorter
// new names narrow the column. m_drawn stays as it is: the old rows are still on the screen and
// the next draw has to erase them.
void TerminalView::reloaded()
{
    m_slotView = m_terminal.tty && !m_opt.slots.empty();
    m_nameWidth = 0;
    for (const Slot& slot : m_opt.slots)
        m_nameWidth = std::max(m_nameWidth, slot.name.size());
    m_dirty = true;
}

void TerminalView::size(std::size_t& columns, std::size_t& lines) const
{
    winsize size {};
    const bool known = ioctl(m_terminal.fd, TIOCGWINSZ, &size) == 0;
    // A terminal that reports no size (a pseudo-terminal of script(1), a serial line): 80 columns,
    // and lines as view_lines takes an unknown height.
    columns = known && size.ws_col > 0 ? size.ws_col : 80;
    lines = known ? size.ws_row : 0;
}

void TerminalView::clearDrawn(std::string& out)
{
    // The cursor rests on the line below the last row. With 0 rows nothing may be sent: terminals
    // take a count of 0 as 1, which would erase a line of the output above.
    if (m_drawn > 0)
        out += "\x1b[" + std::to_string(m_drawn) + "F\x1b[J";
    m_drawn = 0;
}

void TerminalView::line(const std::string& text, Clock::time_point now)
{
    // A line may quote serials, file names and the tool's or the records' messages as they came.
    const std::string shown = console_text(text) + "\n";
    if (!m_terminal.tty) {
        write_all(m_terminal.fd, shown);
        return;
    }
    std::string out;
    clearDrawn(out);
    out += shown;
    write_all(m_terminal.fd, out);
    // Forced, because the block is gone from the screen now and the redraw interval could
    // otherwise hold it back.
    redraw(true, now);
}

std::size_t view_lines(std::size_t lines)
{
    if (lines == 0)
        lines = 24;  // a terminal that reports no size
    // 24 lines give 24 - 1 - 6 = 17. The floor of 2 keeps the callers' room - 1 at 1 or more.
    return std::max<std::size_t>(2, lines - 1 - lines / 4);
}

std::vector<std::string> TerminalView::rows(Clock::time_point now, std::size_t columns, std::size_t lines) const
{
    std::vector<std::string> rows;
    const std::size_t room = view_lines(lines);
    if (m_slotView) {
        // One row per slot of the file, in its order, then the unlisted ports that have a board.
        std::vector<SlotRow> slots;
        auto row = [&](const std::string& name, const Place* place) {
            SlotRow r;
            r.name = name;
            if (!place) {
                auto last = m_places.lastOfEmpty().find(name);
                if (last != m_places.lastOfEmpty().end()) {
                    r.last = last->second.text;
                    r.lastOk = last->second.ok;
                }
                slots.push_back(std::move(r));
                return;
            }
            r.serial = place->serial;
            r.last = place->last;
            r.lastOk = place->lastOk;
            r.outcome = place->state == PlaceState::Ignored ? "not run"
                        : place->lastOk                     ? "ok"
                        : place->lastFailed                 ? "failed"
                                                            : "stopped";
            switch (place->state) {
            case PlaceState::Queued: r.state = RowState::Waiting; break;
            // A Running place must have its run set, as it is dereferenced here. Steps count from
            // 0: step 0 of 5 shows as 1 of 5.
            case PlaceState::Running:
                r.state = RowState::Running;
                r.step = place->run->step + 1;
                r.steps = place->run->steps.size();
                r.percent = place->run->percent;
                r.command = step_words(place->run->steps, place->run->step);
                break;
            case PlaceState::Done:
            case PlaceState::Ignored: r.state = place->present ? RowState::Done : RowState::Settling; break;
            case PlaceState::SetAside: r.state = RowState::SetAside; break;
            }
            slots.push_back(std::move(r));
        };
        const auto& places = m_places.all();
        for (const Slot& slot : m_opt.slots) {
            auto it = places.find(slot.name);
            row(slot.name, it == places.end() ? nullptr : &it->second);
        }
        // Places of listed slots have their row from the loop above; without the test they would
        // show twice.
        for (const auto& [name, place] : places)
            if (!m_places.slotFor(place.path))
                row(name, &place);
        // One line of the room is kept for the totals row: of 17, the slots get 16.
        rows = slot_lines(slots, m_nameWidth, columns, room - 1, m_terminal.colour);
        const double hours = std::chrono::duration<double>(now - m_begin).count() / 3600.0;
        rows.push_back(totals_row(m_tally.ok, m_tally.failed, hours, columns, m_terminal.colour));
    } else {
        std::vector<const Place*> active;
        for (const auto& [name, place] : m_places.all())
            if (place.state == PlaceState::Running && place.run)
                active.push_back(&place);
        std::sort(active.begin(), active.end(),
                  [](const Place* a, const Place* b) { return a->arrival < b->arrival; });
        // More boards than the view's lines: the last line counts the others.
        const std::size_t shown = active.size() <= room ? active.size() : room - 1;
        // With room for 17 and 20 boards running, 16 get a row and the last line says "and 4 more
        // boards running".
        for (std::size_t i = 0; i < shown; ++i) {
            const Place& place = *active[i];
            const Run& run = *place.run;
            rows.push_back(status_line(place.name, place.serial, run.step + 1, run.steps.size(),
                                       step_words(run.steps, run.step), run.percent, columns));
        }
        if (shown < active.size())
            rows.push_back(("and " + std::to_string(active.size() - shown) + " more boards running")
                               .substr(0, columns > 0 ? columns - 1 : 0));
    }
    return rows;
}

void TerminalView::redraw(bool force, Clock::time_point now)
{
    if (!m_terminal.tty)
        return;
    // A change skipped here leaves m_dirty set, so a later call draws it once the interval has
    // passed.
    if (!force && (!m_dirty || now - m_lastDraw < kRedrawInterval))
        return;
    std::string out;
    clearDrawn(out);
    std::size_t columns = 0;
    std::size_t lines = 0;
    size(columns, lines);
    const std::vector<std::string> drawn = rows(now, columns, lines);
    for (const std::string& row : drawn)
        out += row + "\n";
    m_drawn = drawn.size();
    write_all(m_terminal.fd, out);
    m_lastDraw = now;
    m_dirty = false;
}

void TerminalView::finish(Clock::time_point now)
{
    // The slot table stays on the screen in its last state, while the rows of running boards are
    // erased.
    if (m_slotView) {
        redraw(true, now);
    } else if (m_terminal.tty && m_drawn > 0) {
        std::string out;
        clearDrawn(out);
        write_all(m_terminal.fd, out);
    }
    // Forgets the table left standing, so that no later clear climbs into it.
    m_drawn = 0;
}

}  // namespace station
