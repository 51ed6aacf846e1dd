#include "station/StepFailure.h"

#include <algorithm>
#include <cctype>

#include "station/Report.h"

namespace station {

namespace {

// Longer reasons are cut: they go on a tile, a result line and a record.
constexpr std::size_t kLongest = 240;

std::string trimmed(const std::string& text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    std::string out = text.substr(begin, end - begin);
    // Control characters (a terminal's escapes) have no place in a reason.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return out;
}

bool names_failure(const std::string& line)
{
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"fail", "error", "invalid", "quit", "refuse", "not ", "no ", "past "})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

// The lines every run of the tool prints first, whatever it does.
bool startup_line(const std::string& line)
{
    return line.rfind("Program Data in ", 0) == 0 || line.rfind("Not found config.ini", 0) == 0;
}

std::string cut(std::string text)
{
    if (text.size() > kLongest) {
        text.resize(kLongest);
        // Not in the middle of a UTF-8 sequence.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
            text.pop_back();
        if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0xC0)
            text.pop_back();
        text += "...";
    }
    return text;
}

}  // namespace

void StepFailure::consoleLine(const std::string& line)
{
    const std::string text = trimmed(line);
    if (text.empty() || progress_percent(line) >= 0 || startup_line(text))
        return;
    (names_failure(text) ? m_console : m_lastLine) = text;
}

void StepFailure::logLine(const std::string& line)
{
    std::string text = line;
    // "HH:MM:SS \t": the log's own time.
    if (text.size() > 8 && text[2] == ':' && text[5] == ':' &&
        std::all_of(text.begin(), text.begin() + 8, [](char c) { return c == ':' || (c >= '0' && c <= '9'); }))
        text.erase(0, 8);
    text = trimmed(text);
    if (!text.empty())
        m_log = text;
}

std::string StepFailure::reason() const
{
    const std::string& console = m_console.empty() ? m_lastLine : m_console;
    if (console.empty() || m_log.empty() || console == m_log)
        return cut(console.empty() ? m_log : console);
    return cut(console + "; " + m_log);
}

}  // namespace station
