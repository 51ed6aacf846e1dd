/*
 * Formats what the station reports about a run and writes text to descriptors. One RunReport
 * yields both the console line of result_line and the JSON object of json_line, so the two agree
 * on outcome, line and status. In the other direction, progress_percent reads a percentage out of
 * the tool's output, which status_line can show. The functions share no state and can be called in
 * any order.
 */
#include "station/Report.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "station/Utf8.h"
#include "station/records/Record.h"

namespace station {

const char* outcome_name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::Interrupted: return "interrupted";
    case Outcome::NotStarted: return "not_started";
    }
    // Reached only by a value outside the enumeration, which is reported as a failure.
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
        // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
        // quote added and the quoting opened again: it's becomes 'it'\''s'.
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
    // Testing out for the separator works because shell_word turns an empty word into two quotes,
    // so out is empty only before the first word.
    for (std::size_t i = from; i < words.size(); ++i)
        out += (out.empty() ? "" : " ") + shell_word(words[i]);
    return out;
}

void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done. With a descriptor
        // of -1 it fails at once and the text is dropped, which lets callers log without an open
        // file.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string utc_text(std::chrono::system_clock::time_point time) { return records::utc_text(time); }

std::string result_line(const RunReport& r)
{
    std::string line = (r.slot.empty() ? r.location : r.slot) + " " + shown_serial(r.serial) + " " +
                       (r.outcome == Outcome::NotStarted ? "not started" : outcome_name(r.outcome));
    if (r.failedLine > 0) {
        line += " at line " + std::to_string(r.failedLine) + " (" + r.failedStep + ")";
        // A status of 0 is printed too; only a negative one means there is none.
        if (r.status >= 0)
            line += " status " + std::to_string(r.status);
    }
    if (!r.reason.empty())
        line += ": " + r.reason;
    if (r.outcome != Outcome::NotStarted)
        line += ", " + seconds_text(r.seconds) + " s, log " + r.log;
    return line;
}

std::string json_line(const RunReport& r)
{
    using Json = nlohmann::ordered_json;
    // dump() throws on invalid UTF-8, so each text that comes from outside passes through
    // utf8_or_hex first.
    const auto text = [](const std::string& value) { return Json(utf8_or_hex(value)); };
    const bool started = r.startedAt.time_since_epoch().count() != 0;
    // The ordered object prints its keys in the order they are set below.
    Json line = Json::object();
    if (!r.slot.empty())
        line["slot"] = text(r.slot);
    line["location"] = text(r.location);
    line["serial"] = r.serial.empty() ? Json() : text(r.serial);
    line["result"] = outcome_name(r.outcome);
    line["failed_step"] = r.failedLine > 0 ? Json(r.failedLine) : Json();
    line["status"] = r.status >= 0 ? Json(r.status) : Json();
    line["reason"] = r.reason.empty() ? Json() : text(r.reason);
    // Rounds to hundredths: 12.3456 becomes 1234.56, then 1235, then 12.35.
    line["seconds"] = std::round((r.seconds < 0 ? 0 : r.seconds) * 100) / 100;
    line["log"] = text(r.log);
    line["started_at"] = started ? Json(utc_text(r.startedAt)) : Json();
    line["ended_at"] = utc_text(r.endedAt);
    line["attempts"] = r.attempts;
    line["id"] = r.id > 0 ? Json(r.id) : Json();
    line["uid"] = r.uid.empty() ? Json() : text(r.uid);
    return line.dump();
}

int progress_percent(const std::string& line)
{
    std::string text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    // The shortest match is "(5%)", four characters. For "Write (45%)" the loop below reads the 4
    // and the 5 between the bracket and the percent sign.
    if (text.size() < 4 || text.compare(text.size() - 2, 2, "%)") != 0)
        return -1;
    const std::size_t open = text.rfind('(');
    if (open == std::string::npos || open + 1 >= text.size() - 2)
        return -1;
    int value = 0;
    for (std::size_t i = open + 1; i < text.size() - 2; ++i) {
        const char c = text[i];
        // Testing value before it grows keeps it from overflowing on a long row of digits:
        // "(1000%)" reaches 1000 and fails the last test, and a further digit would be refused
        // here.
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
    // Keeps one column free: a width of 80 leaves at most 79 bytes. A width of 0 means no cut, and
    // testing it first keeps width - 1 from wrapping round.
    if (width > 0 && line.size() > width - 1)
        line.resize(width - 1);
    return line;
}

}  // namespace station
