// The terminal view: the operator's lines, and below them fixed rows drawn again as the places
// change. With --slots, one row per slot (several slots to a row when they do not fit one a line)
// and a row of totals (they stay on the screen at the end); without, one status line per running
// board (cleared at the end). Off a terminal, only the lines.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "station/Places.h"
#include "station/Runs.h"

namespace station {

struct Terminal {
    int fd = STDOUT_FILENO;  // where the operator's lines go
    bool tty = false;
    bool colour = false;
};

// The terminal of a descriptor: coloured unless NO_COLOR is set (not empty) or TERM is unset,
// empty or "dumb".
Terminal terminal_of(int fd);

// The lines the rows may take on a terminal of `lines` lines (0: unknown, taken as 24): all but
// the cursor's line below them and a quarter kept for the operator's lines, at least 2. Rows
// past the screen's height would scroll out and never be cleared or drawn again.
std::size_t view_lines(std::size_t lines);

class TerminalView {
public:
    TerminalView(Terminal terminal, const Options& options, const Places& places, const Tally& tally,
                 Clock::time_point begin);

    int fd() const { return m_terminal.fd; }
    bool tty() const { return m_terminal.tty; }
    bool slotView() const { return m_slotView; }
    Clock::time_point lastDraw() const { return m_lastDraw; }

    // A line for the operator, above the rows (drawn again below it); its control characters
    // go out as "\xHH" (console_text).
    void line(const std::string& text, Clock::time_point now);
    // Something the rows show has changed.
    void changed() { m_dirty = true; }
    // The slots may have changed (a reload).
    void reloaded();
    // Draws the rows again when forced, or when something changed and they are 100 ms old.
    void redraw(bool force, Clock::time_point now);
    // At the end: the slot rows as they end stay on the screen, status lines are cleared.
    void finish(Clock::time_point now);

    // The rows at a terminal of this many columns and lines (0: unknown), at most
    // view_lines(lines) of them: the slots (see slot_lines) and the totals, or a status line per
    // running board in order of arrival, the last one counting those that do not fit.
    std::vector<std::string> rows(Clock::time_point now, std::size_t columns, std::size_t lines) const;

private:
    void size(std::size_t& columns, std::size_t& lines) const;
    void clearDrawn(std::string& out);

    Terminal m_terminal;
    const Options& m_opt;
    const Places& m_places;
    const Tally& m_tally;
    Clock::time_point m_begin;
    bool m_slotView = false;
    std::size_t m_nameWidth = 0;
    std::size_t m_drawn = 0;  // rows on the screen below the last line
    Clock::time_point m_lastDraw;
    bool m_dirty = false;
};

}  // namespace station
