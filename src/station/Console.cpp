#include "station/Console.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "station/Report.h"

namespace station {

namespace {

constexpr const char* kGreen = "32";
constexpr const char* kRed = "31";
constexpr const char* kYellow = "33";
constexpr const char* kCyan = "36";
constexpr const char* kDim = "2";

// Pieces of a row, each with its colour (nullptr: none). Bytes that are no printable ASCII (a
// serial may hold any) are shown as '?', so that each byte is one column.
using Pieces = std::vector<std::pair<std::string, const char*>>;

std::string render(const Pieces& pieces, std::size_t width, bool colour)
{
    const std::size_t limit = width > 0 ? width - 1 : 0;
    std::string out;
    std::size_t used = 0;
    for (const auto& [text, sgr] : pieces) {
        if (used >= limit)
            break;
        std::string shown = text.substr(0, limit - used);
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

std::string padded(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string slot_row(const SlotRow& row, std::size_t nameWidth, std::size_t width, bool colour)
{
    Pieces pieces = {{padded(row.name, nameWidth) + "  ", nullptr}};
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

std::string totals_row(unsigned ok, unsigned failed, double hours, std::size_t width, bool colour)
{
    char yield[32] = "-";
    if (ok + failed > 0)
        std::snprintf(yield, sizeof yield, "%.1f%%", 100.0 * ok / (ok + failed));
    // A rate over less than a minute says nothing yet.
    char rate[32] = "-";
    if (hours >= 1.0 / 60)
        std::snprintf(rate, sizeof rate, "%.1f", (ok + failed) / hours);
    const Pieces pieces = {{"ok " + std::to_string(ok), kGreen},
                           {"  ", nullptr},
                           {"failed " + std::to_string(failed), failed ? kRed : nullptr},
                           {std::string("  yield ") + yield + "  " + rate + " boards/h", nullptr}};
    return render(pieces, width, colour);
}

}  // namespace station
