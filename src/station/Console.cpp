/*
 * Turns slot states and run counts into lines of text for a terminal and returns them, writing
 * nothing itself. A line starts as a list of text pieces with their colours; render_in cuts the
 * list to a number of columns and adds the colour codes to what is left, so that no code is cut or
 * counted as a column. slot_lines chooses between a full line per slot and a grid of short cells,
 * and fills it through slot_row or slot_cell. No state is kept between calls.
 */
#include "station/Console.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "station/Report.h"

namespace station {

namespace {

// SGR parameters as text: render_in puts one between ESC[ and m and ends the piece with ESC[0m, so
// that no colour runs on into the next piece.
constexpr const char* kGreen = "32";
constexpr const char* kRed = "31";
constexpr const char* kYellow = "33";
constexpr const char* kCyan = "36";
constexpr const char* kDim = "2";

// Pieces of a row, each with its colour (nullptr: none). Bytes that are no printable ASCII (a
// serial may hold any) are shown as '?', so that each byte is one column.
using Pieces = std::vector<std::pair<std::string, const char*>>;

// At most `limit` columns of the pieces; used: the columns taken.
std::string render_in(const Pieces& pieces, std::size_t limit, bool colour, std::size_t& used)
{
    std::string out;
    used = 0;
    for (const auto& [text, sgr] : pieces) {
        // used cannot pass limit, since a piece adds at most limit - used, so the unsigned
        // subtraction does not wrap. With a limit of 10 and pieces of 8, 5 and 4 bytes, the second
        // gives its first 2 and the third is not reached.
        if (used >= limit)
            break;
        std::string shown = text.substr(0, limit - used);
        // Done before the colour codes are added: an ESC (0x1B) inside a text becomes '?', and the
        // only sequences in the result are those added below.
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                c = '?';
        used += shown.size();
        if (colour && sgr && !shown.empty())
            out += std::string("\x1b[") + sgr + "m" + shown + "\x1b[0m";
        else
            out += shown;
    }
    return out;
}

// A row of a terminal of `width` columns: at most width-1 of them, so that it never wraps.
std::string render(const Pieces& pieces, std::size_t width, bool colour)
{
    std::size_t used = 0;
    return render_in(pieces, width > 0 ? width - 1 : 0, colour, used);
}

// Only pads: a text longer than width comes back whole, and the cut is left to render_in.
std::string padded(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string slot_row(const SlotRow& row, std::size_t nameWidth, std::size_t width, bool colour)
{
    Pieces pieces = {{padded(row.name, nameWidth) + "  ", nullptr}};
    // The blanks before an optional text are part of it, so a slot without a serial or a last
    // result leaves no gap in its row.
    const std::string board = row.serial.empty() ? std::string() : " " + row.serial;
    const std::string last = row.last.empty() ? std::string() : "  last: " + row.last;
    switch (row.state) {
    case RowState::Empty:
        pieces.push_back({"empty", kDim});
        pieces.push_back({last, nullptr});
        break;
    case RowState::Waiting:
        pieces.push_back({"waiting for a job", kYellow});
        pieces.push_back({board, nullptr});
        break;
    case RowState::Running: {
        std::string state = "step " + std::to_string(row.step) + "/" + std::to_string(row.steps);
        if (row.percent >= 0) {
            char pct[16];
            // Three places for the number keep the serial and the command in their columns as the
            // percent grows: 7 gives "   7%", 42 gives "  42%".
            std::snprintf(pct, sizeof pct, " %3d%%", row.percent);
            state += pct;
        }
        pieces.push_back({state, kCyan});
        pieces.push_back({board + " " + row.command, nullptr});
        break;
    }
    case RowState::Settling:
        pieces.push_back({"settling", kDim});
        pieces.push_back({last, nullptr});
        break;
    case RowState::Done:
        pieces.push_back({row.last, row.lastOk ? kGreen : kRed});
        break;
    case RowState::SetAside:
        pieces.push_back({"set aside", kRed});
        pieces.push_back({board + last, nullptr});
        break;
    }
    return render(pieces, width, colour);
}

std::string slot_cell(const SlotRow& row, std::size_t nameWidth, std::size_t width, bool colour)
{
    Pieces pieces = {{padded(row.name, nameWidth) + " ", nullptr}};
    const std::string board = row.serial.empty() ? std::string() : " " + row.serial;
    switch (row.state) {
    case RowState::Empty: pieces.push_back({"empty", kDim}); break;
    case RowState::Waiting:
        pieces.push_back({"wait", kYellow});
        pieces.push_back({board, nullptr});
        break;
    case RowState::Running: {
        std::string state = std::to_string(row.step) + "/" + std::to_string(row.steps);
        if (row.percent >= 0)
            state += " " + std::to_string(row.percent) + "%";
        pieces.push_back({state, kCyan});
        pieces.push_back({board, nullptr});
        break;
    }
    case RowState::Settling: pieces.push_back({"settle", kDim}); break;
    case RowState::Done:
        pieces.push_back({row.outcome, row.lastOk ? kGreen : kRed});
        pieces.push_back({board, nullptr});
        break;
    case RowState::SetAside:
        pieces.push_back({"aside", kRed});
        pieces.push_back({board, nullptr});
        break;
    }
    std::size_t used = 0;
    std::string cell = render_in(pieces, width, colour, used);
    // The padding is worked out from used, not cell.size(), which would include the colour codes.
    // render_in takes at most width columns, so the difference is not negative.
    return cell + std::string(width - used, ' ');
}

std::vector<std::string> slot_lines(const std::vector<SlotRow>& rows, std::size_t nameWidth, std::size_t columns,
                                    std::size_t lines, bool colour)
{
    std::vector<std::string> out;
    // lines is a divisor below, so it must not be zero.
    lines = std::max<std::size_t>(lines, 1);
    if (rows.size() <= lines) {
        for (const SlotRow& row : rows)
            out.push_back(slot_row(row, nameWidth, columns, colour));
        return out;
    }
    // Columns of cells two blanks apart, in the columns-1 a row may take; a terminal too narrow for
    // that many columns of one character each gets the most it holds, and more lines.
    constexpr std::size_t kGap = 2;
    const std::size_t usable = columns > 0 ? columns - 1 : 0;
    // Rounded up, so that the slots fit the lines. 10 slots on 4 lines of an 80-column terminal:
    // usable is 79, across (10 + 3) / 4 = 3, down (10 + 2) / 3 = 4, and width 81 / 3 - 2 = 25;
    // three cells and two gaps make 79.
    std::size_t across = (rows.size() + lines - 1) / lines;
    across = std::max<std::size_t>(1, std::min(across, (usable + kGap) / (1 + kGap)));
    const std::size_t down = (rows.size() + across - 1) / across;
    // The last cell has no gap after it, hence one gap added before the division and taken off
    // after it. The bound on across leaves at least one character per cell, or zero when usable is
    // zero.
    const std::size_t width = (usable + kGap) / across - kGap;
    for (std::size_t line = 0; line < down; ++line) {
        std::string text;
        for (std::size_t column = 0; column < across; ++column) {
            const std::size_t index = column * down + line;
            if (index >= rows.size())
                break;
            if (column > 0)
                text += std::string(kGap, ' ');
            text += slot_cell(rows[index], nameWidth, width, colour);
        }
        // No trailing blanks: a line ends with its last cell's text.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out.push_back(std::move(text));
    }
    return out;
}

std::string totals_row(unsigned ok, unsigned failed, double hours, std::size_t width, bool colour)
{
    char yield[32] = "-";
    if (ok + failed > 0)
        std::snprintf(yield, sizeof yield, "%.1f%%", 100.0 * ok / (ok + failed));
    // A rate over less than a minute says nothing yet.
    char rate[32] = "-";
    // 1.0 / 60 is a minute in hours; the test also keeps zero hours from being a divisor. Failed
    // boards count in the rate: 12 ok and 1 failed in half an hour give 26.0.
    if (hours >= 1.0 / 60)
        std::snprintf(rate, sizeof rate, "%.1f", (ok + failed) / hours);
    const Pieces pieces = {{"ok " + std::to_string(ok), kGreen},
                           {"  ", nullptr},
                           {"failed " + std::to_string(failed), failed ? kRed : nullptr},
                           {std::string("  yield ") + yield + "  " + rate + " boards/h", nullptr}};
    return render(pieces, width, colour);
}

}  // namespace station
