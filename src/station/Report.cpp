#include "station/Report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace station {

const char* outcome_name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::Interrupted: return "interrupted";
    case Outcome::NotStarted: return "not_started";
    }
    return "failed";
}

std::string shown_serial(const std::string& serial) { return serial.empty() ? "noserial" : serial; }

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds < 0 ? 0.0 : seconds);
    return text;
}

namespace {

// A word as it would be typed in a shell: quoted when it holds blanks or is empty.
std::string shell_word(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\"'\\$`") == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

std::string join_words(const std::vector<std::string>& words, std::size_t from)
{
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i)
        out += (out.empty() ? "" : " ") + shell_word(words[i]);
    return out;
}

void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string utc_text(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

std::string result_line(const RunReport& r)
{
    std::string line = (r.slot.empty() ? r.location : r.slot) + " " + shown_serial(r.serial) + " " +
                       (r.outcome == Outcome::NotStarted ? "not started" : outcome_name(r.outcome));
    if (r.failedLine > 0) {
        line += " at line " + std::to_string(r.failedLine) + " (" + r.failedStep + ")";
        if (r.status >= 0)
            line += " status " + std::to_string(r.status);
    }
    if (!r.reason.empty())
        line += ": " + r.reason;
    if (r.outcome != Outcome::NotStarted)
        line += ", " + seconds_text(r.seconds) + " s, log " + r.log;
    return line;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F || c >= 0x80) {
                // Serials come from boards and may hold any byte: everything outside printable
                // ASCII is escaped, so each line stays valid JSON whatever the bytes.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string json_line(const RunReport& r)
{
    std::string out = "{";
    if (!r.slot.empty())
        out += "\"slot\":" + json_string(r.slot) + ",";
    out += "\"location\":" + json_string(r.location);
    out += ",\"serial\":" + (r.serial.empty() ? std::string("null") : json_string(r.serial));
    out += ",\"result\":" + json_string(outcome_name(r.outcome));
    out += ",\"failed_step\":" + (r.failedLine > 0 ? std::to_string(r.failedLine) : std::string("null"));
    out += ",\"status\":" + (r.status >= 0 ? std::to_string(r.status) : std::string("null"));
    out += ",\"reason\":" + (r.reason.empty() ? std::string("null") : json_string(r.reason));
    out += ",\"seconds\":" + seconds_text(r.seconds);
    out += ",\"log\":" + json_string(r.log);
    const bool started = r.startedAt.time_since_epoch().count() != 0;
    out += ",\"started_at\":" + (started ? json_string(utc_text(r.startedAt)) : std::string("null"));
    out += ",\"ended_at\":" + json_string(utc_text(r.endedAt));
    out += ",\"attempts\":" + std::to_string(r.attempts);
    out += ",\"id\":" + (r.id > 0 ? std::to_string(r.id) : std::string("null")) + "}";
    return out;
}

int progress_percent(const std::string& line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    if (text.size() < 4 || text.compare(text.size() - 2, 2, "%)") != 0)
        return -1;
    const std::size_t open = text.rfind('(');
    if (open == std::string::npos || open + 1 >= text.size() - 2)
        return -1;
    int value = 0;
    for (std::size_t i = open + 1; i < text.size() - 2; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9' || value > 100)
            return -1;
        value = value * 10 + (c - '0');
    }
    return value <= 100 ? value : -1;
}

std::string status_line(const std::string& location, const std::string& serial, std::size_t stepIndex,
                        std::size_t stepCount, const std::string& command, int percent, std::size_t width)
{
    std::string line = location + " " + shown_serial(serial) + " step " + std::to_string(stepIndex) + "/" +
                       std::to_string(stepCount) + " " + command;
    if (percent >= 0)
        line += " " + std::to_string(percent) + "%";
    // Control characters from a serial would move the cursor: shown as '?'.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    if (width > 0 && line.size() > width - 1)
        line.resize(width - 1);
    return line;
}

}  // namespace station
